#!/usr/bin/env python3
"""HTTP(S) stand-in for the release API, the driver download and the model repository.

Reads its routes from a JSON file on every request, so a test can change the answers while the
server runs:  {"/path": {"status": 200, "body": "text" | "body_hex": "..", "headers": {..},
"length": true, "chunk": 65536, "delay": 0.0, "hold": "/path"}}; with "hold" the server stops
after the first chunk until that file exists (at most two minutes), as a stalled server does.
Logs each request as one JSON line: path, headers and the number of requests being served at once.
Usage: local_server.py --routes FILE --log FILE [--cert C --key K]
"""
import json
import os
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import test_servers  # noqa: E402

lock = threading.Lock()
active = 0


class Handler(test_servers.Handler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        global active
        with lock:
            active += 1
            self.log_request_entry({"path": self.path, "headers": dict(self.headers.items()), "active": active})
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            with lock:
                active -= 1

    def answer(self):
        with open(self.options.routes) as f:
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
            if i == 0 and "hold" in route:
                until = time.monotonic() + 120
                while not os.path.exists(route["hold"]):
                    if time.monotonic() > until:
                        # A hold that outlives the hang guard fails the transfer, never completes it.
                        self.close_connection = True
                        return
                    time.sleep(0.05)
            time.sleep(route.get("delay", 0.0))


def add_arguments(parser):
    parser.add_argument("--routes", required=True)


if __name__ == "__main__":
    test_servers.main(Handler, add_arguments)
