"""Helpers of the end-to-end tests of the HTTP proxy (standard library only).

Raw-socket clients that send exact bytes and read answers by their framing,
free TCP ports found by bind-probe, and a scripted origin server on loopback
that records every request it gets and answers from a table of paths.
"""
import gzip
import socket
import threading
import time


def free_tcp_port():
    """A TCP port of 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_socket(host):
    """A TCP socket for a listener on host: IPv6 (and IPv6 only) when host
    has a colon, IPv4 otherwise; SO_REUSEADDR set."""
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    if ":" in host:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return s


def connect(port, timeout=10.0, source=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_close(sock, timeout=10.0, limit=1 << 26):
    """Everything the peer sends until it closes (or timeout without data)."""
    sock.settimeout(timeout)
    out = b""
    while len(out) < limit:
        try:
            block = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not block:
            break
        out += block
    return out


def read_until_end(sock, end):
    """What the peer sends up to and including end, or until it closes."""
    out = b""
    while not out.endswith(end):
        block = sock.recv(4096)
        if not block:
            break
        out += block
    return out


def exchange(port, data, timeout=10.0, source=None):
    """Sends data on a new connection and returns all bytes until close."""
    with connect(port, timeout, source) as s:
        s.sendall(data)
        return read_until_close(s, timeout)


def closed_by_peer(sock, timeout=5.0):
    """True when the peer closes the connection within timeout."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class Response:
    def __init__(self, head, body, raw_body):
        self.head = head                  # the header block as received (bytes)
        self.body = body                  # the body, de-chunked
        self.raw_body = raw_body          # the body as received
        lines = head.split(b"\r\n")
        self.status_line = lines[0].decode("latin-1")
        self.status = int(self.status_line.split()[1])
        self.headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.decode("latin-1").partition(":")
            self.headers.append((name, value.strip()))

    def header(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def gunzipped(self):
        return gzip.decompress(self.body)


class Reader:
    """Reads HTTP responses one by one from a connection, by their framing."""

    def __init__(self, sock, timeout=10.0):
        self.sock = sock
        self.buf = b""
        sock.settimeout(timeout)

    def _fill(self):
        block = self.sock.recv(65536)
        if not block:
            raise EOFError("connection closed")
        self.buf += block

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def response(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        r = Response(head, b"", b"")
        if head_request or r.status in (204, 304) or 100 <= r.status < 200:
            return r
        if (r.header("Transfer-Encoding") or "").lower() == "chunked":
            raw = b""
            body = b""
            while True:
                line = self._line()
                raw += line + b"\r\n"
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    raw += self._take(2)
                    break
                data = self._take(size + 2)
                raw += data
                body += data[:-2]
            r.body, r.raw_body = body, raw
        elif r.header("Content-Length") is not None:
            r.body = r.raw_body = self._take(int(r.header("Content-Length")))
        else:
            while True:
                try:
                    self._fill()
                except EOFError:
                    break
            r.body = r.raw_body = self.buf
            self.buf = b""
        return r


def request_once(port, data, timeout=10.0, head_request=False, source=None):
    """Sends data on a new connection and reads one response."""
    with connect(port, timeout, source) as s:
        s.sendall(data)
        return Reader(s, timeout).response(head_request)


class Origin:
    """A scripted origin server on 127.0.0.1 (or host, "::1" say): each
    accepted connection is served by its own thread, which reads requests
    (Content-Length and chunked bodies) and answers each with routes[path] --
    raw bytes, or a function of the request that returns them (None: close
    without answer). Every request is recorded with the connection number it
    came on, and every connection that has ended with its number. port 0
    takes a free port."""

    def __init__(self, routes=None, port=0, host="127.0.0.1"):
        self.routes = routes or {}
        self.requests = []      # (connection number, raw head bytes, body bytes)
        self.closed = []        # numbers of the connections that have ended
        self.lock = threading.Lock()
        self.sock = listening_socket(host)
        self.sock.bind((host, port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.open = []
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.running = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in list(self.open):
            try:
                c.shutdown(socket.SHUT_RDWR)  # the peer sees the end even while a thread reads
                c.close()
            except OSError:
                pass

    def heads(self):
        with self.lock:
            return [h for _, h, _ in self.requests]

    def last(self):
        with self.lock:
            return self.requests[-1]

    def _accept(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
                self.open.append(c)
            threading.Thread(target=self._serve, args=(c, number), daemon=True).start()

    def _serve(self, c, number):
        buf = b""
        c.settimeout(30)
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    block = c.recv(65536)
                    if not block:
                        return
                    buf += block
                head, _, buf = buf.partition(b"\r\n\r\n")
                head += b"\r\n\r\n"
                lower = head.lower()
                body = b""
                if b"\r\ntransfer-encoding: chunked" in lower:
                    while True:
                        while b"\r\n" not in buf:
                            buf += c.recv(65536)
                        line, _, buf = buf.partition(b"\r\n")
                        size = int(line.split(b";")[0], 16)
                        while len(buf) < size + 2:
                            buf += c.recv(65536)
                        body += buf[:size]
                        buf = buf[size + 2:]
                        if size == 0:
                            break
                elif b"\r\ncontent-length:" in lower:
                    start = lower.index(b"\r\ncontent-length:") + 17
                    length = int(lower[start:lower.index(b"\r\n", start)])
                    while len(buf) < length:
                        buf += c.recv(65536)
                    body, buf = buf[:length], buf[length:]
                with self.lock:
                    self.requests.append((number, head, body))
                path = head.split(b" ")[1].decode("latin-1")
                answer = self.routes.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                if callable(answer):
                    answer = answer(head, body)
                if answer is None:
                    return
                if isinstance(answer, list):  # pieces sent apart, with a pause between
                    for piece in answer:
                        if isinstance(piece, (int, float)):
                            time.sleep(piece)
                        else:
                            c.sendall(piece)
                else:
                    c.sendall(answer)
                if closes_after(answer_head(answer)):
                    return
        except OSError:
            return
        finally:
            try:
                c.close()
            except OSError:
                pass
            with self.lock:
                self.closed.append(number)


def closes_after(head):
    """True when an answer with this (lower-case) head ends its connection:
    it says so, it is HTTP/1.0 without keep-alive, or its body ends only with
    the close."""
    if b"connection: close" in head:
        return True
    if head.startswith(b"http/1.0") and b"keep-alive" not in head:
        return True
    status = int(head.split(b" ")[1]) if head.startswith(b"http/") else 200
    framed = b"\r\ncontent-length:" in head or b"\r\ntransfer-encoding: chunked" in head
    return not framed and not (100 <= status < 200 or status in (204, 304))


def answer_head(answer):
    if isinstance(answer, list):
        answer = b"".join(p for p in answer if isinstance(p, bytes))
    return answer.partition(b"\r\n\r\n")[0].lower()


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
