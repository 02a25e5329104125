#!/usr/bin/env python3
"""Scripted HTTP origin for the HTTP client tests.

Listens on 127.0.0.1 (or the address given as its argument) at a port of the
kernel's choosing, prints that port on one line of standard output and
answers each request by its path (see answer() below). Connections stay open for further requests unless the answer
closes them. Ends when standard input closes, so it never outlives the test.
"""
import socket
import sys
import threading

PORT = 0


def head(status, *lines):
    return ("HTTP/1.1 %s\r\n" % status + "".join(l + "\r\n" for l in lines) + "\r\n").encode()


def answer(path, request, conn_id, req_no):
    """Returns (list of byte pieces to send, close afterwards)."""
    base = "http://127.0.0.1:%d" % PORT
    if path == "/length":
        return [head("200 OK", "Content-Type: text/vnd.wap.wml", "Content-Length: 11"), b"hello world"], False
    if path == "/empty":
        return [head("200 OK", "Content-Length: 0")], False
    if path == "/chunked":
        return [head("200 OK", "Content-Type: text/plain", "Transfer-Encoding: chunked"),
                b"5;name=value\r\nhel", b"lo\r\n6\r", b"\n world\r\n", b"0\r\n", b"\r\n"], False
    if path == "/trailers":
        return [head("200 OK", "Transfer-Encoding: chunked"), b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"], True
    if path == "/badchunk":
        return [head("200 OK", "Transfer-Encoding: chunked"), b"5\r\nhello\r\nzz\r\nmore"], False
    if path == "/hugechunk":
        return [head("200 OK", "Transfer-Encoding: chunked"), b"FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc"], False
    if path == "/close":
        return [b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the close"], True
    if path == "/continue":
        return [head("100 Continue"), head("102 Processing"),
                head("200 OK", "Content-Length: 2"), b"ok"], False
    if path.startswith("/redirect/"):
        n = int(path.rsplit("/", 1)[1])
        if n == 0:
            return [head("200 OK", "Content-Length: 6"), b"landed"], False
        return [head("302 Found", "Location:  %s/redirect/%d" % (base, n - 1), "Content-Length: 0")], False
    if path.startswith("/loop/"):
        n = int(path.rsplit("/", 1)[1])
        return [head("301 Moved", "Location: %s/loop/%d" % (base, n + 1), "Content-Length: 0")], False
    if path.startswith("/to/"):
        # /to/<host> redirects to /echo on that host name (same server).
        target = "http://%s:%d/echo" % (path.split("/")[2], PORT)
        return [head("302 Found", "Location: " + target, "Content-Length: 0")], False
    if path.startswith("/go/"):
        # /go/<host:port>/<rest> redirects to http://<host:port>/<rest>.
        return [head("302 Found", "Location: http://" + path[len("/go/"):], "Content-Length: 0")], False
    if path == "/nolocation":
        return [head("302 Found", "Content-Length: 0")], False
    if path == "/echo":
        return [head("200 OK", "Content-Length: %d" % len(request), "Connection: close"), request], True
    if path == "/big":
        return [head("200 OK", "Content-Length: 100000"), b"x" * 100000], False
    if path == "/bigclose":
        return [b"HTTP/1.0 200 OK\r\n\r\n", b"x" * 100000], True
    if path == "/stall":
        return [head("200 OK", "Content-Length: 100"), b"only ten b"], False
    if path == "/stallnolength":
        return [b"HTTP/1.0 200 OK\r\n\r\nthe start of a body"], False
    if path == "/noend":
        return [b"HTTP/1.1 200 OK\r\n" + b"X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n" * 3000], False
    if path.startswith("/status/"):
        code = path.rsplit("/", 1)[1]
        return [head(code + " Whatever", "Content-Type: text/plain", "Content-Length: 4"), b"err!"], False
    if path == "/nostatus":
        return [b"garbage\r\n\r\n"], True
    if path == "/keep":
        body = ("conn %d req %d" % (conn_id, req_no)).encode()
        return [head("200 OK", "Content-Length: %d" % len(body)), body], False
    if path == "/keepclose":
        return [head("200 OK", "Content-Length: 2", "Connection: close"), b"ok"], True
    return [head("404 Not Found", "Content-Length: 0")], False


def serve(conn, conn_id):
    with conn:
        pending = b""
        req_no = 0
        while True:
            while b"\r\n\r\n" not in pending:
                data = conn.recv(65536)
                if not data:
                    return
                pending += data
            end = pending.index(b"\r\n\r\n") + 4
            request, pending = pending[:end], pending[end:]
            req_no += 1
            path = request.split(b" ")[1].decode("latin-1")
            pieces, close = answer(path, request, conn_id, req_no)
            try:
                for piece in pieces:
                    conn.sendall(piece)
            except OSError:
                return
            if close:
                return


def accept_loop(listener):
    conn_id = 0
    while True:
        conn, _ = listener.accept()
        conn_id += 1
        threading.Thread(target=serve, args=(conn, conn_id), daemon=True).start()


def main():
    global PORT
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1", 0))
    listener.listen(64)
    PORT = listener.getsockname()[1]
    threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()
    sys.stdout.write("%d\n" % PORT)
    sys.stdout.flush()
    sys.stdin.read()


if __name__ == "__main__":
    main()
