#!/usr/bin/env python3
"""Static HTTPS server for the webview tests: serves DIR on 127.0.0.1 on two ports (two origins).

"/redirect-local" redirects to the packaged page scheme.
Usage: https_server.py CERT KEY DIR; prints the two port numbers on one line, then serves.
"""
import functools
import http.server
import ssl
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        # A redirect from the web origin to the packaged page scheme.
        if self.path == "/redirect-local":
            self.send_response(302)
            self.send_header("Location", "quillmar://localhost/index.html")
            self.end_headers()
            return
        super().do_GET()


def main():
    cert, key, root = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    handler = functools.partial(Handler, directory=root)
    servers = []
    for _ in range(2):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
