#!/usr/bin/env python3
"""A small HTTPS server for the HTTP client's tests and benchmark. Loopback only.

Each --listen PORT:CERT:KEY serves the routes below with that certificate (port 0 picks a free
one); --silent PORT:CERT:KEY completes the TLS handshake and then never answers. When all are
listening, "name port" lines are written to --ready (first to a temporary name, then renamed).

Routes:
  /chain/N        N > 0: 302 to /chain/N-1 (a relative Location); N = 0: 200 "end of chain"
  /to?TARGET      302 with Location TARGET (percent-decoded)
  /echo           200, the request's header fields, one "name: value" line each
  /auth           200, the Authorization field or "none"
  /bytes/N        200 with N bytes of body
  /connections    200, the number of connections accepted so far on this port
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = b"z" * (1 << 20)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        self.server.connections += 1
        super().setup()

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        parts = path.strip("/").split("/")
        if parts[0] == "chain" and len(parts) == 2:
            n = int(parts[1])
            if n > 0:
                self.reply(302, b"moved\n", [("Location", "/chain/%d" % (n - 1))])
            else:
                self.reply(200, b"end of chain")
        elif parts[0] == "to":
            self.reply(302, b"moved\n", [("Location", urllib.parse.unquote(query))])
        elif parts[0] == "echo":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.reply(200, lines.encode())
        elif parts[0] == "auth":
            self.reply(200, (self.headers.get("Authorization") or "none").encode())
        elif parts[0] == "bytes" and len(parts) == 2:
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            if self.command == "HEAD":
                return
            view = memoryview(CHUNK)
            while n > 0:
                k = min(n, len(CHUNK))
                self.wfile.write(view[:k])
                n -= k
        elif parts[0] == "connections":
            self.reply(200, str(self.server.connections).encode())
        else:
            self.reply(404, b"not found\n")


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def serve(port, cert, key):
    httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    httpd.daemon_threads = True
    httpd.connections = 0
    # The handshake runs in the connection's own thread, not in the accept loop.
    httpd.socket = tls_context(cert, key).wrap_socket(
        httpd.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd.server_address[1]


def silent(port, cert, key):
    ctx = tls_context(cert, key)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(16)
    held = []

    def loop():
        while True:
            conn, _ = sock.accept()
            try:
                tls = ctx.wrap_socket(conn, server_side=True)
                held.append(tls)  # handshake done; never read, never answer
            except (ssl.SSLError, OSError):
                conn.close()

    threading.Thread(target=loop, daemon=True).start()
    return sock.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", default=[])
    ap.add_argument("--silent", action="append", default=[])
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    lines = []
    for spec in args.listen:
        port, cert, key = spec.split(":")
        lines.append("listen %d\n" % serve(int(port), cert, key))
    for spec in args.silent:
        port, cert, key = spec.split(":")
        lines.append("silent %d\n" % silent(int(port), cert, key))
    with open(args.ready + ".tmp", "w") as f:
        f.write("".join(lines))
    os.rename(args.ready + ".tmp", args.ready)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
