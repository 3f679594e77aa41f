#!/usr/bin/env python3
"""HTTP(S) stand-in for the release API, the driver download and the model repository.

Reads its routes from a JSON file on every request, so a test can change the answers while the
server runs:  {"/path": {"status": 200, "body": "text" | "body_hex": "..", "headers": {..},
"length": true, "chunk": 65536, "delay": 0.0}}
Logs each request as one JSON line: path, headers and the number of requests being served at once.
Prints the port on its first line of standard output.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--routes", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
opts = parser.parse_args()

lock = threading.Lock()
active = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global active
        with lock:
            active += 1
            with open(opts.log, "a") as log:
                log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                      "active": active}) + "\n")
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            with lock:
                active -= 1

    def answer(self):
        with open(opts.routes) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "body": "not found"}
        body = bytes.fromhex(route["body_hex"]) if "body_hex" in route else route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if route.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        chunk = route.get("chunk", 65536)
        for i in range(0, len(body), chunk):
            self.wfile.write(body[i:i + chunk])
            self.wfile.flush()
            time.sleep(route.get("delay", 0.0))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if opts.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(opts.cert, opts.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
