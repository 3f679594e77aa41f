#!/usr/bin/env python3
"""Static HTTPS server for the webview tests: serves DIR on 127.0.0.1 on two ports (two origins).

"/redirect-local" redirects to the packaged page scheme.
Usage: https_server.py --cert C --key K --ports 2 DIR; prints the two port numbers on one line.
"""
import functools
import os
import sys
from http.server import SimpleHTTPRequestHandler

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import test_servers  # noqa: E402


class Handler(test_servers.Handler, SimpleHTTPRequestHandler):
    def do_GET(self):
        # A redirect from the web origin to the packaged page scheme.
        if self.path == "/redirect-local":
            self.send_response(302)
            self.send_header("Location", "quillmar://localhost/index.html")
            self.end_headers()
            return
        super().do_GET()


def add_arguments(parser):
    parser.add_argument("root")


if __name__ == "__main__":
    test_servers.main(Handler, add_arguments, lambda options: functools.partial(Handler, directory=options.root))
