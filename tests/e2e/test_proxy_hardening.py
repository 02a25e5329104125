"""Attacks on the proxy's access path, each refused while the normal path
stays as it was: a header block with a bare CR or another control byte (VT,
FF, SOH, ESC, DEL) gets 400 and nothing reaches the origin (a spoofed
identity header and a hidden Content-Length), while HTAB and bytes 0x80 to
0xFF pass; a chunked
body with trailer lines completes and the trailer is dropped; one client
address that opens connections and sends half a header line is refused
beyond its share while another client gets its page; a flood beyond the
connection cap (lowered by the process's RLIMIT_NPROC) is refused at once
and the proxy serves again afterwards; and a client on a non-loopback
address (added to lo inside this test's own network namespace) gets 403 for
destinations on the gateway's host (127.0.0.1, 0.0.0.0, its own address,
localhost, the resolver's numeric forms of 127.0.0.1, directly, through
CONNECT and as a phone's WAP request) while a
127.0.0.1 client still reaches its loopback origin."""
# ctest-timeout: 120
# ctest-tsan: yes
import os
import resource
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, own_namespace, wait_for  # noqa: E402

OUTSIDE = "10.200.0.1"  # a test address on lo, inside this test's namespace only
WAITING_MAX = 100       # connections of one address waiting for a request


def ok(body=b"page"):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def start_gateway(port):
    gw = Gateway(settings={"TOLVA": {"Debug": "Yes", "HttpProxyPort": str(port)}})
    gw.start_proxy(port)
    return gw


def half_header(port, source):
    """A connection from source that has sent half a header line."""
    s = pc.connect(port, source=source)
    s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: ")
    return s


class ProxyHardeningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({"/page": ok(), "/post": ok(b"posted"), "/never": ok(b"never")})
        cls.port = pc.free_tcp_port()
        cls.gw = start_gateway(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.close()

    def debug(self):
        return self.gw.read("WAPDEBUG.LOG") or ""

    def url(self, path="/page", host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.origin.port, path)

    def get(self, url=None, source=None, extra=b""):
        url = url or self.url()
        return pc.request_once(self.port, b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (url.encode(), extra),
                               source=source)

    def origin_count(self):
        with self.origin.lock:
            return len(self.origin.requests)

    def test_bare_cr_in_a_header_block(self):
        before = self.origin_count()
        attacks = [
            b"X-Note: a\rX-MSISDN: 999\r\n",
            b"X-Note: a\rContent-Length: 0\r\n",
            # No control byte but HTAB in a field value.
            b"X-A: a\x0bX-MSISDN: 999\r\n",
            b"X-A: a\x0c\x01\x1b\x7f\r\n",
        ]
        for extra in attacks:
            answer = pc.exchange(self.port, b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (self.url("/never").encode(), extra))
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:80])
        self.assertEqual(self.origin_count(), before, "nothing reaches the origin")
        # The same request with proper line ends is forwarded, HTAB and
        # bytes 0x80 to 0xFF in a value included.
        r = self.get(extra=b"X-Note: a\r\nX-Text: a\tb \xe4\xff\r\n")
        self.assertEqual((r.status, r.body), (200, b"page"))
        self.assertIn(b"X-Text: a\tb \xe4\xff\r\n", self.origin.last()[1])

    def test_chunked_body_with_trailer_completes(self):
        request = (b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"5\r\nhello\r\n0\r\nX-Trailer: smuggled\r\nContent-Length: 0\r\n\r\n" % self.url("/post").encode())
        r = pc.request_once(self.port, request, timeout=10.0)
        self.assertEqual((r.status, r.body), (200, b"posted"))
        _, head, body = self.origin.last()
        self.assertEqual(body, b"hello")
        self.assertNotIn(b"smuggled", head)
        self.assertIn("Chunked request trailer of 40 bytes dropped", self.debug())

    def test_one_address_cannot_hold_the_proxy(self):
        flood = []
        try:
            for _ in range(WAITING_MAX):
                flood.append(half_header(self.port, "127.0.0.9"))
            wait_for(lambda: self.debug().count("Processing connection from 127.0.0.9") >= WAITING_MAX,
                     what="the flood's connections taken")
            # Beyond its share the address is refused at once.
            for _ in range(5):
                with pc.connect(self.port, source="127.0.0.9") as extra:
                    extra.sendall(b"GET ")
                    self.assertTrue(pc.closed_by_peer(extra, timeout=5.0), "the connection stayed open")
            self.assertIn("HTTP Proxy:  Connection from 127.0.0.9 refused -- %d connections of this address "
                          "wait for a request" % WAITING_MAX, self.debug())
            # Another client is served meanwhile.
            r = self.get(source="127.0.0.1")
            self.assertEqual((r.status, r.body), (200, b"page"))
        finally:
            for s in flood:
                s.close()

    def test_destinations_on_this_host(self):
        if os.geteuid() != 0 or not own_namespace():
            self.skipTest("needs root in the test's own network namespace to add a test address")
        subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], check=True)
        try:
            before = self.origin_count()
            for url in (self.url(), self.url(host=OUTSIDE), self.url(host="0.0.0.0"), self.url(host="localhost"),
                        "http://127.0.0.1:%d/" % self.port, self.url(host="2130706433"), self.url(host="0x7f.1"),
                        self.url(host="127.1"), self.url(host="017700000001")):
                r = self.get(url, source=OUTSIDE)
                self.assertEqual(r.status, 403, url)
                self.assertIn(b"-- Destination on this host", r.body, url)
            for target in (b"127.0.0.1:443", OUTSIDE.encode() + b":443", b"2130706433:443", b"0x7f.1:443"):
                with pc.connect(self.port, source=OUTSIDE) as s:
                    s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target))
                    r = pc.Reader(s).response()
                self.assertEqual(r.status, 403, target)
                self.assertIn(b"-- Destination on this host", r.body, target)
            # The WAP road: a phone at that address gets 403 (0x43) too.
            with w.Phone(OUTSIDE) as phone:
                for tid, host in enumerate(("127.0.0.1", "127.1", "2130706433"), start=1):
                    reply = phone.connectionless(tid, w.wsp_get(self.url(host=host).encode()))
                    self.assertIsNotNone(reply, host)
                    self.assertEqual(reply.status, 0x43, host)
            self.assertEqual(self.origin_count(), before, "nothing reached the loopback origin")
            # A client on the loopback range keeps today's behaviour.
            r = self.get(source="127.0.0.1")
            self.assertEqual((r.status, r.body), (200, b"page"))
            with w.Phone("127.0.0.1") as phone:
                reply = phone.connectionless(2, w.wsp_get(self.url().encode()))
                self.assertIsNotNone(reply)
                self.assertEqual((reply.status, reply.body), (0x20, b"page"))
        finally:
            subprocess.run(["ip", "addr", "del", OUTSIDE + "/32", "dev", "lo"], check=False)


class ProxyConnectionCapTest(unittest.TestCase):
    """Runs after ProxyHardeningTest has stopped its gateway (one gateway at a
    time per machine)."""

    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({"/page": ok()})

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()

    def test_connection_cap(self):
        if os.geteuid() != 0:
            self.skipTest("a lowered RLIMIT_NPROC must not limit the gateway's own threads (root only)")
        port = pc.free_tcp_port()
        gw = start_gateway(port)
        flood = []
        try:
            # Half of 100 allowed threads: at most 50 connections served.
            _, hard = resource.prlimit(gw.proc.pid, resource.RLIMIT_NPROC)
            resource.prlimit(gw.proc.pid, resource.RLIMIT_NPROC, (100, hard))
            cap = 50
            for i in range(cap):
                flood.append(half_header(port, "127.0.1.%d" % (i % 5 + 1)))
            wait_for(lambda: (gw.read("WAPDEBUG.LOG") or "").count("Processing connection from 127.0.1.") >= cap,
                     what="the flood's connections taken")
            with pc.connect(port, source="127.0.0.1") as extra:
                self.assertTrue(pc.closed_by_peer(extra, timeout=5.0), "refused at once beyond the cap")
            self.assertIn("HTTP Proxy:  Connection from 127.0.0.1 refused -- %d connections served" % cap,
                          gw.read("WAPDEBUG.LOG"))
            for s in flood:
                s.close()
            flood = []

            def served():
                try:
                    r = pc.request_once(port, b"GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: x\r\n\r\n" % self.origin.port)
                    return r.status == 200
                except (OSError, EOFError):
                    return False
            wait_for(served, what="the proxy serving again once the flood has gone")
        finally:
            for s in flood:
                s.close()
            gw.stop_cleanly()


if __name__ == "__main__":
    main()
