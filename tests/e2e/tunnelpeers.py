"""Peers of the end-to-end tests of CONNECT tunnels (standard library and the
openssl command only): an `openssl s_server -www` origin with a throw-away
certificate, an echo server, a server that greets and closes, and a scripted
upstream proxy that answers CONNECT requests and then echoes."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading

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
    """A TCP server on 127.0.0.1 (a free port, or port) that serves each
    connection with handler(sock) on a thread of its own."""

    def __init__(self, handler, port=0):
        self.handler = handler
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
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
