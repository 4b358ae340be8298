#!/usr/bin/python3
"""HTTP(S) server for the C++ tests of the HTTP client and the updater.

Prints the bound port on the first line of standard output. Serves files from
--root and a few scripted paths under /__ (sizes, redirects, stalls, cuts).
With --log every request is appended as one line "METHOD path auth=<value>".
"""
import argparse
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

PIECE = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zv-test"

    def log_message(self, *args):
        pass

    def _log(self):
        path = self.server.request_log
        if not path:
            return
        with self.server.log_lock, open(path, "a", encoding="utf-8") as f:
            f.write("%s %s auth=%s\n" % (self.command, self.path, self.headers.get("Authorization", "")))

    def _send_bytes(self, n, declare=True, chunked=False, cut_at=None, stall_at=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif declare:
            self.send_header("Content-Length", str(n))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        sent = 0
        block = b"a" * PIECE
        while sent < n:
            k = min(PIECE, n - sent)
            if cut_at is not None and sent + k > cut_at:
                k = cut_at - sent
            if stall_at is not None and sent + k > stall_at:
                k = stall_at - sent
            if k > 0:
                data = block[:k]
                if chunked:
                    self.wfile.write(b"%x\r\n" % k + data + b"\r\n")
                else:
                    self.wfile.write(data)
                sent += k
            self.wfile.flush()
            if cut_at is not None and sent >= cut_at:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if stall_at is not None and sent >= stall_at:
                time.sleep(30)
                return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def _plain(self, code, text, extra=()):
        body = text.encode()
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        data = self.rfile.read(n)
        self._log()
        self._plain(200, "%s %s" % (self.command, data.decode("utf-8", "replace")))

    def do_GET(self):
        self._log()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.split("/")
        if url.path.startswith("/__"):
            name = parts[1]
            arg = parts[2] if len(parts) > 2 else ""
            if name == "__len":
                return self._send_bytes(int(arg))
            if name == "__chunked":
                return self._send_bytes(int(arg), chunked=True)
            if name == "__close":
                return self._send_bytes(int(arg), declare=False)
            if name == "__cut":
                return self._send_bytes(int(arg), cut_at=int(arg) // 2)
            if name == "__stall":
                return self._send_bytes(int(arg), stall_at=int(arg) // 2)
            if name == "__hang":
                time.sleep(30)
                return self._plain(200, "late")
            if name == "__status":
                return self._plain(int(arg), query.get("body", ["status %s" % arg])[0])
            if name == "__redirect":
                code = int(query.get("code", ["302"])[0])
                return self._plain(code, "moved", [("Location", query["to"][0])])
            if name == "__loop":
                return self._plain(302, "loop", [("Location", "/__loop")])
            if name == "__echo":
                text = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
                return self._plain(200, text)
            return self._plain(404, "404 page not found\n")
        root = self.server.root
        rel = urllib.parse.unquote(url.path).lstrip("/")
        path = os.path.realpath(os.path.join(root, rel)) if root else ""
        if not root or not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
            return self._plain(404, "404 page not found\n")
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            while True:
                data = f.read(1024 * 1024)
                if not data:
                    break
                self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--log", default="")
    args = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.root = args.root
    srv.request_log = args.log
    srv.log_lock = threading.Lock()
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    sys.stdout.write("%d\n" % srv.server_address[1])
    sys.stdout.flush()
    srv.serve_forever()


if __name__ == "__main__":
    main()
