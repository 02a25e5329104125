"""Peers of the end-to-end tests of CONNECT tunnels (standard library and the
openssl command only): an `openssl s_server -www` origin with a throw-away
certificate, an echo server, a server that greets and closes, a scripted
upstream proxy that answers CONNECT requests and then echoes, and an upstream
proxy that resolves hosts as a real one does."""
import ipaddress
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import urllib.parse

import proxyclient as pc
from gwfixture import wait_for


class TlsOrigin:
    """`openssl s_server -www` on a free port of 127.0.0.1 (or on port, when
    given) with a self-signed certificate for CN=localhost."""

    def __init__(self, port=None):
        self.dir = tempfile.mkdtemp(prefix="tlsorigin.")
        self.cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=localhost", "-days", "2", "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True, timeout=30)
        self.port = port or pc.free_tcp_port()
        self.proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-www",
                                      "-cert", self.cert, "-key", key, "-quiet"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

        def ready():
            try:
                pc.connect(self.port, timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(ready, what="s_server listening on %d" % self.port)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """A TCP server on 127.0.0.1 (or host, "::1" say; a free port, or port)
    that serves each connection with handler(sock) on a thread of its own,
    and counts the connections it accepted."""

    def __init__(self, handler, port=0, host="127.0.0.1"):
        self.handler = handler
        self.accepted = 0
        self.sock = pc.listening_socket(host)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            c.settimeout(30)
            self.handler(c)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def echo(c):
    """Sends back everything until the peer closes."""
    while True:
        block = c.recv(65536)
        if not block:
            return
        c.sendall(block)


def greet_and_close(c):
    c.sendall(b"bye")


def read_head(c):
    """The header block of a request (through its empty line) and the bytes
    that came behind it in the same reads."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        block = c.recv(65536)
        if not block:
            return buf, b""
        buf += block
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


class ConnectUpstream(Server):
    """A scripted upstream proxy: records each CONNECT head with the bytes
    that arrived behind it, answers answers.get(target, the default) and,
    for a 2xx answer, echoes; otherwise it records whatever still arrives
    until the gateway closes."""

    OPEN = b"HTTP/1.1 200 Connection established\r\n\r\n"

    def __init__(self, answers=None, port=0):
        self.answers = answers or {}
        self.lock = threading.Lock()
        self.records = []   # [head, bytes behind the head before the answer, bytes after a refusal]
        super().__init__(self._connect, port)

    def _connect(self, c):
        head, rest = read_head(c)
        record = [head, rest, b""]
        with self.lock:
            self.records.append(record)
        target = head.split(b" ")[1].decode("latin-1") if b" " in head else ""
        answer = self.answers.get(target, self.OPEN)
        c.sendall(answer)
        if answer.split(b" ")[1].startswith(b"2"):
            if rest:
                c.sendall(rest)
            echo(c)
            return
        while True:
            block = c.recv(65536)
            if not block:
                return
            record[2] += block

    def last(self):
        with self.lock:
            return self.records[-1]


def on_loopback(address):
    """True when address (IPv4 or IPv6 text) is on loopback: 127.0.0.0/8,
    ::1 or 127.0.0.0/8 mapped into IPv6."""
    ip = ipaddress.ip_address(address.partition("%")[0])
    return ip.is_loopback or bool(getattr(ip, "ipv4_mapped", None) and ip.ipv4_mapped.is_loopback)


class ResolvingUpstream(Server):
    """An upstream proxy that resolves every host with the system resolver,
    for family (AF_INET, or AF_UNSPEC for both), and goes to its first
    address when that is on loopback (the tests send nothing anywhere else):
    CONNECT opens an echoing tunnel through the origin's socket whose first
    bytes are LINE, GET is sent on as one HTTP/1.0 request; any other address
    gets 502. Records each target."""

    LINE = b"tunnel open"

    def __init__(self, family=socket.AF_INET):
        self.family = family
        self.lock = threading.Lock()
        self.targets = []
        super().__init__(self._serve)

    def seen(self):
        with self.lock:
            return list(self.targets)

    def _serve(self, c):
        head, rest = read_head(c)
        if b" " not in head:
            return
        method, target = head.split(b" ")[:2]
        with self.lock:
            self.targets.append(target.decode("latin-1"))
        if method == b"CONNECT":
            host, _, port = target.decode("latin-1").rpartition(":")
            path = None
        else:
            url = urllib.parse.urlsplit(target.decode("latin-1"))
            host, port = url.hostname, url.port or 80
            path = (url.path or "/") + ("?" + url.query if url.query else "")
        try:
            address = socket.getaddrinfo(host, int(port), self.family, socket.SOCK_STREAM)[0][4]
            if not on_loopback(address[0]):
                raise OSError("not on loopback")
            server = socket.create_connection(address[:2], timeout=10)
        except (OSError, ValueError):
            c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with server:
            if path is None:
                c.sendall(ConnectUpstream.OPEN)
                c.sendall(self.LINE)
                echo(c)
                return
            server.sendall(b"GET %s HTTP/1.0\r\nHost: x\r\n\r\n" % path.encode())
            r = pc.Reader(server).response()
            c.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                      % (r.status, len(r.body), r.body))


def connect_through_resolving(proxy_port, target, source=None):
    """CONNECT target (bytes, host:port) through the proxy on proxy_port, from
    source, when the proxy's upstream is a ResolvingUpstream -> (response, the
    first bytes through the tunnel: up to the upstream's LINE when it opened,
    b"" when the CONNECT was refused)."""
    with pc.connect(proxy_port, source=source) as s:
        s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target))
        reader = pc.Reader(s)
        r = reader.response(head_request=True)
        if r.status != 200:
            return r, b""
        tunnelled = reader.buf
        while ResolvingUpstream.LINE not in tunnelled:
            block = s.recv(65536)
            if not block:
                break
            tunnelled += block
    return r, tunnelled


def can_bind(port):
    """True when this process may listen on 127.0.0.1:port (a privileged port
    needs root, which the tests have inside their own network namespace)."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
