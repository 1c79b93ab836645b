#!/usr/bin/python3
"""HTTPS server for the blocklist update tests: serves the files of a directory over TLS and
appends one line per request ("GET <path> <user agent>") to a log file. Prints "ready" once
it listens. Runs only inside the test sandbox's network namespace."""

import http.server
import ssl
import sys


def main():
    directory, cert, key, port, log = sys.argv[1:6]

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=directory, **kwargs)

        def do_GET(self):
            with open(log, "a") as f:
                f.write("GET %s %s\n" % (self.path, self.headers.get("User-Agent", "-")))
            super().do_GET()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
