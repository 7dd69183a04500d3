#!/usr/bin/env python3
"""A small HTTPS server on loopback for the updater's tests.

Answers from a routes file that is read again on every request, so a test can change what the
server says between requests, and appends one JSON line per request (path and headers) to a log.

routes.json: {"/path": {"status": 200, "headers": [["Name", "value"]], "body": "text" |
"body_file": "path", "mode": "length" | "chunked" | "endless" | "stall" | "lie_length"}}
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps({"path": self.path, "client": self.client_address[0], "headers": dict(self.headers.items())}) + "\n")
            with open(args.routes) as f:
                routes = json.load(f)
            route = routes.get(self.path, {"status": 404, "body": "not here"})
            mode = route.get("mode", "length")
            if mode == "stall":
                time.sleep(route.get("seconds", 30))
                return
            status = route.get("status", 200)
            if "body_file" in route:
                body_file = route["body_file"]
                size = os.path.getsize(body_file)
            else:
                body_file = None
                body = route.get("body", "").encode()
                size = len(body)
            self.send_response(status)
            headers = route.get("headers", [])
            for k, v in (headers.items() if isinstance(headers, dict) else headers):
                self.send_header(k, v)
            if mode in ("chunked", "endless"):
                self.send_header("Transfer-Encoding", "chunked")
            elif mode == "lie_length":
                self.send_header("Content-Length", str(route["length"]))
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                if mode == "endless":
                    block = b"MZ" + b"\0" * 65534
                    while True:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                elif mode == "lie_length":
                    self.close_connection = True  # announce a size, send nothing, hang up
                    return
                else:
                    f = open(body_file, "rb") if body_file else None
                    while True:
                        piece = f.read(1 << 20) if f else body
                        body = b""
                        if not piece:
                            break
                        if mode == "chunked":
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        else:
                            self.wfile.write(piece)
                    if mode == "chunked":
                        self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
