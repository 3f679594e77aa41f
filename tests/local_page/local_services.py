#!/usr/bin/env python3
"""Stand-ins for the hosted services the local page talks to, on one https port of 127.0.0.1.

  web app:      GET /auth/desktop (the hand-over), GET /register
  auth backend: POST /auth/v1/token?grant_type=password|refresh_token, GET /auth/v1/user
                (every request needs the apikey header; access tokens are JWTs with exp)
  models:       GET /resolve/main/ggml-{name}.bin, as the config's "models" entry says
  releases:     GET /repos/{owner}/{repo}/releases/latest from the config's "release"
  driver:       GET the loopback driver package (the config's "package", like a model entry)
  test only:    GET /test/mint?email=..&expired=0|1 issues a session as the backend would;
                GET /test/package-sha256?size=n the digest of the package of that size

The config file (JSON, read on every request): {"apikey": "...", "users": {"email": "password"},
"models": {"base": {"size": n, "chunk": n, "delay": s} | {"status": 500}}, "release": {...} | null,
"hold_sign_in": true (a password sign-in is answered once it is false again),
"hold_downloads": true (a model or package download sends its first chunk, then the rest once it
is false again; held for more than 120 s, the connection is dropped),
"web_app_cache": the Cache-Control of the web app's pages (default "no-store"),
"hand_over_redirect": true (the hand-over answers 302 to /auth/desktop/session with the same query)}.
The web app's pages load a script, a style sheet and an image (/static/..., all cacheable for an
hour, as a real web app's assets are); the script keeps a session record of the web app's own in
its local storage and a cookie. GET /app/home?marker=m is a further cacheable page holding m.
Further pages: GET /frame-probe and /mic-probe (frames that try the bridge or the microphone and
tell their parent), GET /test/cacheable?marker=m (a cacheable answer holding m).
Every request is appended to the log file as one JSON line (method, raw path, headers, body).
Usage: local_services.py --cert C --key K --log FILE CONFIG
"""
import base64
import hashlib
import hmac
import json
import os
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import test_servers  # noqa: E402
from test_servers import PATTERN, pattern_bytes as body_of  # noqa: E402

SECRET = os.urandom(16)
lock = threading.Lock()
refresh_tokens = {}  # refresh token -> e-mail
counter = [0]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(email, exp):
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"sub": email, "email": email, "exp": exp, "role": "authenticated"}).encode())
    sig = b64url(hmac.new(SECRET, f"{header}.{payload}".encode(), hashlib.sha256).digest())
    return f"{header}.{payload}.{sig}"


def check_jwt(token):
    try:
        header, payload, sig = token.split(".")
        want = b64url(hmac.new(SECRET, f"{header}.{payload}".encode(), hashlib.sha256).digest())
        if not hmac.compare_digest(sig, want):
            return None
        claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        return claims if claims["exp"] > time.time() else None
    except (ValueError, KeyError):
        return None


def user(email):
    return {"id": hashlib.sha1(email.encode()).hexdigest(), "aud": "authenticated", "role": "authenticated",
            "email": email, "app_metadata": {}, "user_metadata": {}, "created_at": "2026-01-01T00:00:00Z"}


def issue(email, expired=False):
    with lock:
        counter[0] += 1
        n = counter[0]
        # Refresh tokens carry the characters a URL query must encode.
        refresh = f"rt+{n}/{base64.b64encode(os.urandom(7)).decode()}="
        refresh_tokens[refresh] = email
    now = int(time.time())
    exp = now - 60 if expired else now + 3600
    return {"access_token": make_jwt(email, exp), "token_type": "bearer", "expires_in": exp - now,
            "expires_at": exp, "refresh_token": refresh, "user": user(email)}


STATIC_CACHE = "public, max-age=3600"
STATIC = {
    "/static/app.js": ("text/javascript", (
        "localStorage.setItem('web_app_session', 'angemeldet');\n"
        "document.cookie = 'web_app_cookie=1; path=/; max-age=3600; secure';\n"
        "window.__webAppScript = true;\n").encode()),
    "/static/app.css": ("text/css", b"body { border-top: 6px solid rgb(250, 204, 21); }\n"),
    # A 2x2 PNG (opaque white).
    "/static/logo.png": ("image/png", base64.b64decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAADklEQVR4nGP4DwYMEAoAU7oL9ZisIGcAAAAASUVORK5CYII=")),
}


def web_app_page(title, extra=""):
    return ("<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\">"
            f"<title>{title}</title><link rel=\"stylesheet\" href=\"/static/app.css\">"
            "<script src=\"/static/app.js\"></script></head>"
            "<body style=\"margin:0;background:#0f766e;color:#fff;font:28px sans-serif;padding:60px\">"
            f"Quillmar Web-App: {title}{extra} <img id=\"logo\" src=\"/static/logo.png\" width=\"32\" height=\"32\" alt=\"\">"
            "</body></html>")


class Handler(test_servers.Handler):
    protocol_version = "HTTP/1.1"

    def config(self):
        with open(self.options.config, encoding="utf-8") as f:
            return json.load(f)

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        self.log_request_entry(entry)

    def cors(self):
        origin = self.headers.get("Origin")
        self.send_header("Access-Control-Allow-Origin", origin or "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS")
        asked = self.headers.get("Access-Control-Request-Headers")
        if asked:
            self.send_header("Access-Control-Allow-Headers", asked)
        self.send_header("Vary", "Origin")

    def send(self, status, body, ctype="application/json", cache="no-store"):
        data = body if isinstance(body, bytes) else (json.dumps(body) if ctype == "application/json" else body).encode()
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", cache)
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.record(b"")
        self.send_response(204)
        self.cors()
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        raw = self.read_body()
        self.record(raw)
        url = urlsplit(self.path)
        if url.path != "/auth/v1/token":
            return self.send(404, {"msg": "not found"})
        if not self.apikey_ok():
            return
        grant = parse_qs(url.query).get("grant_type", [""])[0]
        try:
            data = json.loads(raw or b"{}")
        except ValueError:
            return self.send(400, {"code": 400, "error_code": "bad_json", "msg": "Invalid JSON"})
        if grant == "password":
            while self.config().get("hold_sign_in"):
                time.sleep(0.02)
            users = self.config().get("users", {})
            email = data.get("email", "")
            if email in users and users[email] == data.get("password"):
                return self.send(200, issue(email))
            return self.send(400, {"code": 400, "error_code": "invalid_credentials", "msg": "Invalid login credentials"})
        if grant == "refresh_token":
            with lock:
                email = refresh_tokens.pop(data.get("refresh_token", ""), None)
            if email is None:
                return self.send(400, {"code": 400, "error_code": "refresh_token_not_found",
                                       "msg": "Invalid Refresh Token: Refresh Token Not Found"})
            return self.send(200, issue(email))
        return self.send(400, {"code": 400, "error_code": "unsupported_grant_type", "msg": "unsupported grant"})

    def apikey_ok(self):
        if self.headers.get("apikey") != self.config().get("apikey"):
            self.send(401, {"message": "Invalid API key"})
            return False
        return True

    def do_GET(self):
        self.record(b"")
        url = urlsplit(self.path)
        path = url.path
        if path == "/auth/v1/user":
            if not self.apikey_ok():
                return
            token = self.headers.get("Authorization", "").removeprefix("Bearer ")
            claims = check_jwt(token)
            if not claims:
                return self.send(403, {"code": 403, "error_code": "bad_jwt", "msg": "invalid JWT"})
            return self.send(200, user(claims["email"]))
        if path == "/test/mint":
            q = parse_qs(url.query)
            return self.send(200, issue(q.get("email", ["anna@example.com"])[0], q.get("expired", ["0"])[0] == "1"))
        if path == "/frame-probe":
            # A frame of another origin that tries the host bridge without the top frame's token.
            page = ("<!doctype html><html><body><script>\n"
                    "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__quillmar_ipc;\n"
                    "const tell = (v) => parent.postMessage(JSON.stringify(v), '*');\n"
                    "if (window.__HOST__) tell({host: true});\n"
                    "else if (!h) tell({channel: false});\n"
                    "else h.postMessage(JSON.stringify({token: '', kind: 'op', name: 'credentials:get',"
                    " args: {key: 'qm_desktop_session'}})).then(r => tell({reply: r}), e => tell({rejected: String(e)}));\n"
                    "</script></body></html>")
            return self.send(200, page, "text/html; charset=utf-8")
        if path == "/mic-probe":
            page = ("<!doctype html><html><body><script>\n"
                    "navigator.mediaDevices.getUserMedia({audio: true}).then("
                    "s => { s.getTracks().forEach(t => t.stop()); parent.postMessage('granted', '*'); },"
                    " e => parent.postMessage('refused: ' + e.name, '*'));\n"
                    "</script></body></html>")
            return self.send(200, page, "text/html; charset=utf-8")
        if path == "/test/cacheable":
            marker = parse_qs(url.query).get("marker", [""])[0]
            return self.send(200, f"cacheable {marker}", "text/plain", "max-age=3600")
        if path in STATIC:
            ctype, data = STATIC[path]
            return self.send(200, data, ctype, STATIC_CACHE)
        if path == "/auth/desktop" and self.config().get("hand_over_redirect"):
            self.send_response(302)
            self.send_header("Location", "/auth/desktop/session" + (f"?{url.query}" if url.query else ""))
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", self.config().get("web_app_cache", "no-store"))
            self.end_headers()
            return None
        if path in ("/auth/desktop", "/auth/desktop/session", "/register"):
            title = "Registrierung" if path == "/register" else "Angemeldet"
            return self.send(200, web_app_page(title), "text/html; charset=utf-8",
                             self.config().get("web_app_cache", "no-store"))
        if path == "/app/home":
            marker = parse_qs(url.query).get("marker", [""])[0]
            return self.send(200, web_app_page("Start", f" ({marker})"), "text/html; charset=utf-8", STATIC_CACHE)
        if path == "/test/package-sha256":
            size = int(parse_qs(url.query).get("size", ["0"])[0])
            return self.send(200, hashlib.sha256(body_of(size)).hexdigest().encode(), "text/plain")
        if path == "/ExistentialAudio/BlackHole/releases/download/v0.6.0/BlackHole2ch.v0.6.0.pkg":
            spec = self.config().get("package")
            return self.model_bytes(spec) if spec else self.send(404, b"not here", "text/plain")
        if path.startswith("/resolve/main/ggml-") and path.endswith(".bin"):
            return self.model(path[len("/resolve/main/ggml-"):-len(".bin")])
        if path.startswith("/repos/") and path.endswith("/releases/latest"):
            release = self.config().get("release")
            if not release:
                return self.send(404, {"message": "Not Found"})
            return self.send(200, release)
        self.send(404, {"msg": "not found"})

    def model(self, name):
        spec = self.config().get("models", {}).get(name)
        if not spec:
            return self.send(404, b"not here", "text/plain")
        self.model_bytes(spec)

    def model_bytes(self, spec):
        if "status" in spec:
            return self.send(spec["status"], b"nope", "text/plain")
        size, chunk, delay = spec["size"], spec.get("chunk", 65536), spec.get("delay", 0.0)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        while sent < size:
            piece = PATTERN[: min(chunk, size - sent)]
            self.wfile.write(piece)
            self.wfile.flush()
            if sent == 0 and not self.wait_while_held("hold_downloads"):
                self.close_connection = True
                return
            sent += len(piece)
            time.sleep(delay)

    def wait_while_held(self, flag):
        """False when the flag stayed set for longer than the hang guard."""
        until = time.monotonic() + 120
        while self.config().get(flag):
            if time.monotonic() > until:
                return False
            time.sleep(0.02)
        return True


def add_arguments(parser):
    parser.add_argument("config")


if __name__ == "__main__":
    test_servers.main(Handler, add_arguments)
