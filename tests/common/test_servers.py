"""What the Python test servers share: a threaded server on 127.0.0.1 that prints its port(s) on the
first line of standard output and ends with the test that started it, TLS from a certificate and
key, answers and request logs written the same way. Each area's script keeps only its own routes:

    import test_servers
    class Handler(test_servers.Handler):
        def do_GET(self): ...
    test_servers.main(Handler)

Command line of every such script: [--cert FILE --key FILE] [--tls-and-plain] [--ports N]
[--log FILE] followed by the script's own arguments (see its add_arguments).
"""
import argparse
import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 256  # 64 KiB


def pattern_bytes(n):
    """n bytes of the repeating 0..255 pattern (what the download tests check a file against)."""
    full, rest = divmod(n, len(PATTERN))
    return PATTERN * full + PATTERN[:rest]


_log_lock = threading.Lock()


def append_json_line(path, entry):
    """Appends entry as one JSON line; lines of concurrent requests never mix."""
    with _log_lock, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    """Base of the areas' handlers: quiet, with the parsed command line in self.options."""

    options = None

    def log_message(self, *args):
        pass

    def send_body(self, status, body=b"", headers=None, close=False):
        """One answer: status, the given headers (Content-Length is the caller's), body."""
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body:
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def log_request_entry(self, entry):
        if self.options.log:
            append_json_line(self.options.log, entry)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # With a context here, a connection whose first byte opens a TLS handshake is wrapped, and any
    # other is served as plain HTTP: one host:port answers both https:// and http://.
    sniff_context = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.sniff_context is None:
            return sock, addr
        sock.settimeout(10)
        try:
            first = sock.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        if first == b"\x16":
            try:
                sock = self.sniff_context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                pass
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # clients that stop reading (refused statuses, aborted downloads) are expected


def exit_with_parent():
    """Ends the server once the test that started it is gone, however it ended."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main(handler, add_arguments=None, handler_factory=None):
    """Parses the command line, starts the server(s), prints the port(s) and serves until ended.

    add_arguments(parser) adds the script's own arguments; handler_factory(options) may build the
    handler class or factory from them (the default is handler itself)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls-and-plain", action="store_true")
    parser.add_argument("--ports", type=int, default=1)
    parser.add_argument("--log")
    if add_arguments:
        add_arguments(parser)
    options = parser.parse_args()
    handler.options = options
    exit_with_parent()

    context = tls_context(options.cert, options.key) if options.cert else None
    factory = handler_factory(options) if handler_factory else handler
    servers = []
    for _ in range(options.ports):
        server = Server(("127.0.0.1", 0), factory)
        if context and options.tls_and_plain:
            server.sniff_context = context
        elif context:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()
