"""The server keep-alive pool, seen from scripted origins that report the
connection each request came on: requests of different clients share one
server connection, an HTTP/1.0 origin and a response whose end is in doubt
(surplus bytes, two framings) are never pooled, a restarted origin is
reached on a fresh connection after the pooled one proved dead,
KeepAliveQMax=0 stops the pooling, and the 15-second sweep closes a
connection idle longer than KeepAliveToServer. The settings change live; the
checks run in the order of their names."""
# ctest-timeout: 120
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, ini_text, main, wait_for  # noqa: E402

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
# An HTTP/1.0 answer without "Connection: Keep-Alive"; the word in another
# header only keeps the scripted origin from closing, so that the gateway's
# own decision is what is seen.
OLD = b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nX-Note: keep-alive\r\n\r\nold"
# Answers whose end the gateway cannot be sure of: bytes beyond the declared
# length, and both framings at once.
SURPLUS = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"
BOTH = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\nok\r\n0\r\n\r\n"


class ProxyKeepAliveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({"/a": OK, "/b": OK, "/old": OLD, "/surplus": SURPLUS, "/both": BOTH})
        cls.port = pc.free_tcp_port()
        cls.settings = {"Debug": "Yes", "HttpProxyPort": str(cls.port)}
        cls.gw = Gateway(settings={"TOLVA": cls.settings})
        cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.close()

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def fetch(self, path, origin=None):
        """One request on a new client connection -> the origin connection
        number it arrived on."""
        origin = origin or self.origin
        before = len(origin.requests)
        r = pc.request_once(self.port, b"GET http://127.0.0.1:%d%s HTTP/1.1\r\n\r\n" % (origin.port, path.encode()))
        self.assertEqual(r.status, 200, path)
        with origin.lock:
            return [n for n, head, _ in origin.requests[before:] if head.split(b" ")[1] == path.encode()][-1]

    def configure(self, **changes):
        settings = dict(self.settings)
        settings.update(changes)
        self.gw.write("TOLVA.INI", ini_text({"TOLVA": settings}))

    def test_1_two_clients_share_one_server_connection(self):
        first = self.fetch("/a")
        self.assertEqual(self.fetch("/b"), first)
        self.assertEqual(self.fetch("/a"), first)
        self.assertIn("ThreadProcessHttpConnection:  Adding socket to HTTP keep-alive list...", self.debug())
        self.assertIn("ThreadProcessHttpConnection:  Re-using HTTP keep-alive socket...", self.debug())

    def test_2_unsure_ends_and_http10_origins_are_never_pooled(self):
        for path in ("/old", "/surplus", "/both"):
            first = self.fetch(path)
            wait_for(lambda: first in self.origin.closed, what="the gateway closing the connection of " + path)
            self.assertNotEqual(self.fetch(path), first, path)
        self.assertIn("HttpResponseProxy:  Do not keep-alive connection to HTTP 1.0 server", self.debug())

    def test_3_restarted_origin_is_reached_on_a_fresh_connection(self):
        retry = "ThreadProcessHttpConnection:  HTTP keep-alive socket re-use failed, retry..."
        retries = self.debug().count(retry)
        origin = pc.Origin({"/r": OK})
        try:
            self.fetch("/r", origin)
            port = origin.port
            origin.close()
            origin = pc.Origin({"/r": OK}, port)  # the same server again, with no connection of before
            self.assertEqual(self.fetch("/r", origin), 1)
            self.assertEqual(self.debug().count(retry), retries + 1)
        finally:
            origin.close()

    def test_4_keepaliveqmax_0_stops_pooling(self):
        self.configure(KeepAliveQMax="0")
        try:
            def unpooled():
                first = self.fetch("/a")
                return self.fetch("/a") != first
            wait_for(unpooled, timeout=10, what="KeepAliveQMax=0 in force")
            seen = {self.fetch("/a") for _ in range(3)}
            self.assertEqual(len(seen), 3)
        finally:
            self.configure()
            wait_for(lambda: self.fetch("/a") == self.fetch("/a"), timeout=10, what="pooling again")

    def test_5_sweep_closes_expired_connections(self):
        self.configure(KeepAliveToServer="1")
        try:
            # Idle for more than a second, the pooled connection is closed by
            # the sweep, every 15 seconds, with no lookup for its server.
            number = self.fetch("/a")
            wait_for(lambda: number in self.origin.closed, timeout=25, what="the sweep closing the connection")
        finally:
            self.configure()


if __name__ == "__main__":
    main()
