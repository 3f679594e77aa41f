#!/usr/bin/env python3
"""Stand-in for the web application during the shell tests.

Serves pages from a directory on 127.0.0.1, over TLS and plain HTTP on the same port (the first
byte of a connection tells which), so one host:port can be reached as https:// and http://.
GET /<name> serves <dir>/<name>. POST /report appends the request body as one line to the report
file. Every response allows any origin, so pages of other origins can report too.
Prints the port on stdout once it listens.
"""
import http.server
import os
import socket
import ssl
import sys
import threading
import time


def main():
    page_dir, cert, key, report_path = sys.argv[1:5]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _headers(self, code, ctype, length):
            self.send_response(code)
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
                with open(f"{page_dir}/{name}", "rb") as f:
                    body = f.read()
            except OSError:
                self._headers(404, "text/plain", 0)
                return
            self._headers(200, "text/html; charset=utf-8", len(body))
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace").replace("\n", " ")
            if self.path.startswith("/report"):
                with lock, open(report_path, "a", encoding="utf-8") as f:
                    f.write(body + "\n")
            self._headers(204, "text/plain", 0)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            sock, addr = super().get_request()
            sock.settimeout(10)
            try:
                first = sock.recv(1, socket.MSG_PEEK)
            except OSError:
                first = b""
            if first == b"\x16":
                try:
                    sock = context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError):
                    pass
            return sock, addr

        def handle_error(self, request, client_address):
            pass

    # Ends with the test process that started it, however that one ends.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
