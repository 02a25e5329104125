"""Scripted HTTP peers on loopback for the end-to-end tests of WAP browsing
(python3 standard library only).

An Origin listens on 127.0.0.1 at a port of the kernel's choosing, records
every request it gets byte for byte (header block and the body its
Content-Length announces) and answers each by a function of the request, or
by the routes set by the test (path -> raw response bytes). A response may be
None: the connection is then held open without an answer until the origin
stops. A ScriptedProxy is an upstream HTTP proxy: it records what it gets
and passes absolute-URI requests on to the host they name (and CONNECT
requests into a tunnel), relaying the answers unchanged. TlsOrigin is an
Origin behind TLS with a certificate made for the test.
"""
import os
import socket
import ssl
import subprocess
import threading
import time

HOST = "127.0.0.1"


def response(status="200 OK", headers=(), body=b"", version="HTTP/1.0"):
    """Raw response bytes: status line, header lines, empty line, body."""
    if isinstance(body, str):
        body = body.encode("latin-1")
    head = "%s %s\r\n" % (version, status) + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode("latin-1") + body


def read_request(conn, limit=1 << 20):
    """One request from conn: (header block bytes, body bytes), or None when
    the peer closed before a whole header block came."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > limit:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head, rest


class Request:
    """One recorded request."""

    def __init__(self, head, body):
        self.raw = head + body
        self.head = head
        self.body = body
        text = head.decode("latin-1")
        self.lines = text.split("\r\n")[:-2]  # without the empty line
        self.request_line = self.lines[0] if self.lines else ""
        parts = self.request_line.split(" ")
        self.method = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        # The path of an absolute-URI target (as a proxy passes it on) too.
        self.path = self.target
        for scheme in ("http://", "https://"):
            if self.target.startswith(scheme):
                rest = self.target[len(scheme):]
                self.path = "/" + rest.partition("/")[2]

    def header(self, name):
        """Values of the header lines called name (any case)."""
        out = []
        for line in self.lines[1:]:
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                out.append(value.strip())
        return out

    def __repr__(self):
        return "Request(%r)" % self.raw


class Server:
    """A threaded TCP server on a loopback address (127.0.0.1 unless told
    otherwise) and a free port (or port); handle(conn) serves one connection."""

    def __init__(self, host=HOST, port=0):
        self.host = host
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.open = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handle(conn)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def record(self, request):
        with self.lock:
            self.requests.append(request)

    def wait_requests(self, count, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.requests) >= count:
                    return list(self.requests)
            time.sleep(0.02)
        raise AssertionError("timed out waiting for %d requests (got %d)" % (count, len(self.requests)))

    def last(self):
        with self.lock:
            return self.requests[-1] if self.requests else None

    def count(self):
        with self.lock:
            return len(self.requests)

    def stop(self):
        self.stopping.set()
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            for conn in self.open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class Origin(Server):
    """Answers each request by routes (path -> bytes) or by answer(request)."""

    def __init__(self, routes=None, answer=None, host=HOST, port=0):
        self.routes = dict(routes or {})
        self.answer = answer
        super().__init__(host, port)

    def url(self, path="/", host=None):
        return "http://%s:%d%s" % (host or self.host, self.port, path)

    def wrap(self, conn):
        return conn

    def handle(self, conn):
        conn = self.wrap(conn)
        try:
            self.serve_one(conn)
        finally:
            conn.close()

    def serve_one(self, conn):
        got = read_request(conn)
        if got is None:
            return
        request = Request(*got)
        self.record(request)
        if self.answer:
            reply = self.answer(request)
        else:
            reply = self.routes.get(request.path, response("404 Not Found", ["Content-Length: 0"]))
        if reply is None:
            self.stopping.wait()
            return
        conn.sendall(reply)


class TlsOrigin(Origin):
    """An Origin behind TLS, with a self-signed certificate for host names
    and 127.0.0.1 made in directory; cafile is the certificate to trust."""

    def __init__(self, directory, names=("localhost",), routes=None, answer=None):
        self.cafile = os.path.join(directory, "origin.crt")
        keyfile = os.path.join(directory, "origin.key")
        san = ",".join(["DNS:%s" % n for n in names] + ["IP:127.0.0.1"])
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyfile,
                        "-out", self.cafile, "-days", "2", "-subj", "/CN=%s" % names[0],
                        "-addext", "subjectAltName=%s" % san],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.cafile, keyfile)
        super().__init__(routes, answer)

    def url(self, path="/", host="localhost"):
        return "https://%s:%d%s" % (host, self.port, path)

    def wrap(self, conn):
        return self.context.wrap_socket(conn, server_side=True)


def relay(a, b):
    """Copies bytes from a to b until a ends, then ends b's sending side."""
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class ScriptedProxy(Server):
    """An upstream proxy: records each request, passes an absolute-URI
    request to the host it names and a CONNECT into a tunnel."""

    def handle(self, conn):
        got = read_request(conn)
        if got is None:
            return
        request = Request(*got)
        self.record(request)
        if request.method == "CONNECT":
            host, _, port = request.target.rpartition(":")
            upstream = socket.create_connection((host, int(port)), timeout=30)
            conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
            t = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
            t.start()
            relay(conn, upstream)
            t.join(30)
            upstream.close()
            return
        target = request.target
        if not target.startswith("http://"):
            conn.sendall(response("400 Bad Request", ["Content-Length: 0"]))
            return
        hostport, _, _ = target[len("http://"):].partition("/")
        host, _, port = hostport.partition(":")
        upstream = socket.create_connection((host, int(port or 80)), timeout=30)
        upstream.sendall(request.raw)
        relay(upstream, conn)
        upstream.close()
