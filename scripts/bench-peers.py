#!/usr/bin/env python3
"""Peers of the daemon benchmark's soak run, on loopback.

  bench-peers.py central ADDR PORT COUNTFILE CERT KEY   TLS listener (the central server)
  bench-peers.py web     ADDR PORT COUNTFILE            HTTP listener (the web service)
  bench-peers.py broker  ADDR PORT COUNTFILE            UDP listener (the broker)

Each counts what it receives (TLS handshakes, HTTP requests, datagrams) by
appending one line per event to COUNTFILE, and runs until it is killed.
"""
import http.server
import socket
import ssl
import sys
import threading


def count(path):
    with open(path, "a") as f:
        f.write("1\n")


def central(addr, port, counts, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server((addr, port), reuse_port=False)

    def serve(conn):
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                count(counts)
                while tls.recv(65536):
                    pass
        except (OSError, ssl.SSLError):
            pass

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def web(addr, port, counts):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            count(counts)
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        do_POST = do_GET

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer((addr, port), Handler).serve_forever()


def broker(addr, port, counts):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, port))
    while True:
        sock.recvfrom(65536)
        count(counts)


if __name__ == "__main__":
    mode, addr, port, counts = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "central":
        central(addr, port, counts, sys.argv[5], sys.argv[6])
    elif mode == "web":
        web(addr, port, counts)
    else:
        broker(addr, port, counts)
