#!/usr/bin/env python3
"""Stand-in for the web application during the shell tests.

Serves pages from a directory on 127.0.0.1, over TLS and plain HTTP on the same port (run with
--tls-and-plain), so one host:port can be reached as https:// and http://.
GET /<name> serves <dir>/<name>, with the Content-Security-Policy held in <dir>/<name>.csp when that
file exists. POST /report appends the request body as one line to the report
file. Every response allows any origin, so pages of other origins can report too.
Usage: web_server.py --cert C --key K --tls-and-plain PAGE_DIR REPORT_FILE
"""
import os
import sys
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import test_servers  # noqa: E402

report_lock = threading.Lock()


class Handler(test_servers.Handler):
    def _headers(self, code, ctype, length, policy=None):
        self.send_response(code)
        if policy:
            self.send_header("Content-Security-Policy", policy)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(length))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()

    def do_OPTIONS(self):
        self._headers(204, "text/plain", 0)

    def do_GET(self):
        name = self.path.split("?", 1)[0].split("#", 1)[0].lstrip("/") or "index.html"
        if "/" in name or name.startswith("."):
            self._headers(404, "text/plain", 0)
            return
        try:
            with open(f"{self.options.page_dir}/{name}", "rb") as f:
                body = f.read()
        except OSError:
            self._headers(404, "text/plain", 0)
            return
        try:
            with open(f"{self.options.page_dir}/{name}.csp", encoding="utf-8") as f:
                policy = f.read().strip()
        except OSError:
            policy = None
        self._headers(200, "text/html; charset=utf-8", len(body), policy)
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace").replace("\n", " ")
        if self.path.startswith("/report"):
            with report_lock, open(self.options.report_path, "a", encoding="utf-8") as f:
                f.write(body + "\n")
        self._headers(204, "text/plain", 0)


def add_arguments(parser):
    parser.add_argument("page_dir")
    parser.add_argument("report_path")


if __name__ == "__main__":
    test_servers.main(Handler, add_arguments)
