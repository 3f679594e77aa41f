#!/usr/bin/env python3
"""Stand-in for the model repository and other download hosts, on 127.0.0.1.

Usage: model_server.py [--cert C --key K]. Paths:
  /resolve/main/ggml-{name}.bin  behaviour chosen by the model name:
    ok-{n}          n pattern bytes with a content-length
    empty           status 200, no body
    nolen-{n}       n bytes, no content-length (end of body = connection close)
    clen.{kind}-{n} n bytes with an odd content-length value (plus: "+n", minus: "-5",
                    alpha: "12a", hex: "0x10", space: "10 00", blank: ""), connection close
    cut-{n}         announces n bytes, sends half of them and closes
    redirect-{k}-{n} a chain of k redirects, then ok-{n}
    slow-{n}        n bytes with a content-length, in 4 KiB pieces 20 ms apart
    trickle-{n}-{ms} n bytes with a content-length, in 100-byte pieces ms milliseconds apart
    stall-{n}       announces n bytes, sends the first third and then nothing (two minutes at most)
    mute            sends nothing at all, not even a status line (two minutes at most)
    stream-{n}      n bytes with a content-length, generated on the fly (large sizes)
    status-{code}   that status with a short body
  /echo-headers   the request's headers as JSON
  /status/{code}  that status
  /redirect/{k}   a chain of k redirects ending at /echo-headers
"""
import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import test_servers  # noqa: E402
from test_servers import PATTERN, pattern_bytes as body_bytes  # noqa: E402


class Handler(test_servers.Handler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/echo-headers":
            body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
            return self.send_body(200, body, {"Content-Length": str(len(body)), "Content-Type": "application/json"})
        m = re.fullmatch(r"/status/(\d+)", path)
        if m:
            body = b"nope"
            return self.send_body(int(m.group(1)), body, {"Content-Length": str(len(body))})
        m = re.fullmatch(r"/redirect/(\d+)", path)
        if m:
            k = int(m.group(1))
            target = "/echo-headers" if k <= 1 else "/redirect/%d" % (k - 1)
            return self.send_body(302, b"moved", {"Location": target, "Content-Length": "5"})
        m = re.fullmatch(r"/resolve/main/ggml-(.+)\.bin", path)
        if not m:
            return self.send_body(404, b"", {"Content-Length": "0"})
        self.model(m.group(1))

    def model(self, name):
        m = re.fullmatch(r"ok-(\d+)", name)
        if m:
            body = body_bytes(int(m.group(1)))
            return self.send_body(200, body, {"Content-Length": str(len(body))})
        if name == "empty":
            return self.send_body(200, b"", {"Content-Length": "0"})
        m = re.fullmatch(r"nolen-(\d+)", name)
        if m:
            return self.send_body(200, body_bytes(int(m.group(1))), close=True)
        m = re.fullmatch(r"clen\.(plus|minus|alpha|hex|space|blank)-(\d+)", name)
        if m:
            n = int(m.group(2))
            value = {"plus": "+%d" % n, "minus": "-5", "alpha": "12a", "hex": "0x10", "space": "10 00",
                     "blank": ""}[m.group(1)]
            return self.send_body(200, body_bytes(n), {"Content-Length": value}, close=True)
        m = re.fullmatch(r"cut-(\d+)", name)
        if m:
            n = int(m.group(1))
            return self.send_body(200, body_bytes(n // 2), {"Content-Length": str(n)}, close=True)
        m = re.fullmatch(r"redirect-(\d+)-(\d+)", name)
        if m:
            k, n = int(m.group(1)), int(m.group(2))
            target = "/resolve/main/ggml-%s.bin" % ("ok-%d" % n if k <= 1 else "redirect-%d-%d" % (k - 1, n))
            return self.send_body(302, b"moved", {"Location": target, "Content-Length": "5"})
        m = re.fullmatch(r"slow-(\d+)", name)
        if m:
            body = body_bytes(int(m.group(1)))
            self.send_body(200, b"", {"Content-Length": str(len(body))})
            for i in range(0, len(body), 4096):
                self.wfile.write(body[i:i + 4096])
                self.wfile.flush()
                time.sleep(0.02)
            return
        m = re.fullmatch(r"trickle-(\d+)-(\d+)", name)
        if m:
            body, pause = body_bytes(int(m.group(1))), int(m.group(2)) / 1000.0
            self.send_body(200, b"", {"Content-Length": str(len(body))})
            for i in range(0, len(body), 100):
                self.wfile.write(body[i:i + 100])
                self.wfile.flush()
                time.sleep(pause)
            return
        m = re.fullmatch(r"stall-(\d+)", name)
        if m:
            n = int(m.group(1))
            self.send_body(200, body_bytes(n // 3), {"Content-Length": str(n)})
            self.wfile.flush()
            time.sleep(120)
            self.close_connection = True
            return
        if name == "mute":
            time.sleep(120)
            self.close_connection = True
            return
        m = re.fullmatch(r"stream-(\d+)", name)
        if m:
            n = int(m.group(1))
            self.send_body(200, b"", {"Content-Length": str(n)})
            while n > 0:
                piece = PATTERN if n >= len(PATTERN) else PATTERN[:n]
                self.wfile.write(piece)
                n -= len(piece)
            return
        m = re.fullmatch(r"status-(\d+)", name)
        if m:
            return self.send_body(int(m.group(1)), b"nope", {"Content-Length": "4"})
        self.send_body(404, b"not here", {"Content-Length": "8"})


if __name__ == "__main__":
    test_servers.main(Handler)
