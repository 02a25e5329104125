"""The three gateway programs, each run as delivered: KAVRIXS and KAVRIXS64
link no OpenSSL and KAVRIXS-WTLS does; KAVRIXS64 disconnects a proxied
HTTP/1.0 client between its "Before DisconnectEx" and "After DisconnectEx"
lines and the client still gets the whole response; the proxy listen backlog
is 5 for KAVRIXS64 and SOMAXCONN for KAVRIXS; a 101 MiB response is refused
by KAVRIXS (100 MB default limit) and relayed whole by KAVRIXS64 (500 MB);
KAVRIXS without TLS answers an https Get of a phone with the error card and
"SSL/TLS Error", and started with -WTLSONLY binds no WAP port. One gateway at
a time (they share the statistics area and the WAP ports)."""
# ctest-timeout: 180
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import BIN_DIR, Gateway, main, wait_for  # noqa: E402

MIB = 1 << 20
BIG_SIZE = 101 * MIB
BLOCK = bytes(range(256)) * 4096  # 1 MiB
BIG = [b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % BIG_SIZE] \
    + [BLOCK] * 101
PAGE = b"0123456789" * 3000
ROUTES = {
    "/page": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(PAGE) + PAGE,
    "/big": BIG,
}


def listen_backlog(port):
    """Send-Q of the TCP listener on port in `ss -ltn`: its backlog."""
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in out.splitlines() if line.strip()]
    if not rows:
        return None
    return int(rows[0][2])


def somaxconn():
    """The backlog a listen(SOMAXCONN) gets: the kernel caps it."""
    with open("/proc/sys/net/core/somaxconn") as f:
        return min(socket.SOMAXCONN, int(f.read()))


def fetch_big(port, url):
    """GET of url through the proxy on port -> (head bytes, body byte count,
    whether every body byte matched the origin's pattern: byte i is i % 256)."""
    pattern = bytes(range(256)) * (len(BLOCK) // 256 + 2)
    with pc.connect(port, timeout=30) as s:
        s.sendall(b"GET %s HTTP/1.1\r\n\r\n" % url.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            block = s.recv(65536)
            if not block:
                return data, 0, False
            data += block
        head, _, pending = data.partition(b"\r\n\r\n")
        count = 0
        intact = True
        while True:
            offset = count % 256
            if pending != pattern[offset:offset + len(pending)]:
                intact = False
            count += len(pending)
            if count >= BIG_SIZE:
                break
            pending = s.recv(len(BLOCK))
            if not pending:
                break
        return head, count, intact


class LinkTest(unittest.TestCase):
    def linked(self, program):
        out = subprocess.run(["ldd", os.path.join(BIN_DIR, program)], capture_output=True, text=True).stdout
        return "libssl" in out or "libcrypto" in out

    def test_only_the_program_with_tls_links_openssl(self):
        for program, expected in (("KAVRIXS", False), ("KAVRIXS64", False), ("KAVRIXS-WTLS", True),
                                  ("KAVRIXS-RADIUS", False), ("KAVRIXS64-RADIUS", False)):
            if program == "KAVRIXS-WTLS" and not os.path.exists(os.path.join(BIN_DIR, program)):
                continue  # left out of this build
            with self.subTest(program=program):
                self.assertEqual(self.linked(program), expected)


class ProxyVariantCase(unittest.TestCase):
    program = None
    extra = {}

    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin(ROUTES)
        cls.port = pc.free_tcp_port()
        keys = {"Debug": "Yes", "HttpProxyPort": str(cls.port), "IPAddress": "127.0.0.1"}
        keys.update(cls.extra)
        cls.gw = Gateway(program=cls.program, settings={"TOLVA": keys})
        cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.gw.cleanup()
            cls.origin.close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def debug(self):
        return self.gw.read("WAPDEBUG.LOG") or ""


class Kavrixs64Test(ProxyVariantCase):
    program = "KAVRIXS64"

    def test_http10_request_is_disconnected_after_the_whole_response(self):
        got = pc.exchange(self.port, ("GET %s HTTP/1.0\r\n\r\n" % self.url("/page")).encode())
        self.assertTrue(got.startswith(b"HTTP/1.0 200"), got[:40])
        self.assertTrue(got.endswith(b"\r\n\r\n" + PAGE), len(got))
        wait_for(lambda: "After DisconnectEx" in self.debug(), what="After DisconnectEx")
        log = self.debug()
        self.assertLess(log.index("Before DisconnectEx"), log.index("After DisconnectEx"))

    def test_listen_backlog_is_5(self):
        self.assertEqual(listen_backlog(self.port), 5)

    def test_101_mib_response_is_relayed_whole(self):
        head, count, intact = fetch_big(self.port, self.url("/big"))
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:200])
        self.assertEqual(count, BIG_SIZE)
        self.assertTrue(intact, "the relayed body (%d bytes) differs from what the origin sent" % count)


class KavrixsTest(ProxyVariantCase):
    program = "KAVRIXS"
    extra = {"AllowHttpsWithoutWtls": "Yes"}

    def test_listen_backlog_is_somaxconn(self):
        self.assertEqual(listen_backlog(self.port), somaxconn())

    def test_101_mib_response_is_refused(self):
        got = pc.exchange(self.port, ("GET %s HTTP/1.1\r\n\r\n" % self.url("/big")).encode(), timeout=30)
        self.assertEqual(got, b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-type: text/plain\r\n"
                              b"Content-length: 35\r\n\r\nResponse exceeds maximum size limit")
        self.assertNotIn("DisconnectEx", self.debug())

    def test_https_get_of_a_phone_gets_the_error_card(self):
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in self.debug(), what="WAP sockets")
        phone = w.Phone()
        try:
            phone.connect(1)
            reply = phone.get(2, "https://127.0.0.1:%d/page" % self.origin.port)
        finally:
            phone.close()
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual(reply.content_type, b"\x94")
        self.assertTrue(reply.body.startswith(b"\x01\x04\x6a"), reply.body[:8])  # a compiled deck
        self.assertIn(b"SSL/TLS Error", reply.body)
        self.assertIn("SSL/TLS Error", self.debug())
        error_log = self.gw.access_log_name("ERROR-")
        wait_for(lambda: "SSL/TLS Error" in (self.gw.read(error_log) or ""), what="SSL/TLS Error in " + error_log)


class WtlsOnlyTest(unittest.TestCase):
    def test_kavrixs_wtls_only_binds_no_wap_port(self):
        gw = Gateway(settings={"TOLVA": {"Debug": "Yes", "IPAddress": "127.0.0.1"}}, args=["-WTLSONLY"])
        try:
            gw.start()
            gw.wait_started("TDLVA-")
            wait_for(lambda: "ThreadWTPSarIna" in gw.thread_names(), what="the WDP side started")
            with open("/proc/net/udp") as f:
                ports = [int(line.split()[1].split(":")[1], 16) for line in list(f)[1:]]
            self.assertEqual([p for p in ports if 9200 <= p <= 9203], [])
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    main()
