"""Numeric host forms through an upstream proxy (HTTPProxy). The upstream in
this test resolves hosts with the system resolver, as a real proxy does, so
"2130706433", "0x7f.1", "127.1" and "017700000001" all reach 127.0.0.1 there
(a client on the loopback range shows it: its GET and CONNECT get through).
A client on a non-loopback address (added to lo inside this test's own
network namespace) gets 403 "-- Destination on this host" for each of these
forms, for GET, CONNECT and a phone's WAP request, and nothing reaches the
upstream or the loopback origin."""
# ctest-timeout: 90
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import tunnelpeers as tp  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, own_namespace  # noqa: E402

OUTSIDE = "10.200.0.1"  # a test address on lo, inside this test's namespace only
LOOPBACK_FORMS = ("2130706433", "0x7f.1", "127.1", "017700000001", "0x7F000001", "0177.0.0.1")
TUNNEL_LINE = tp.ResolvingUpstream.LINE  # the first bytes through a tunnel of the upstream
PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"


class NumericHostsThroughUpstreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({"/page": PAGE})
        cls.upstream = tp.ResolvingUpstream()
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "HTTPProxy": "127.0.0.1:%d" % cls.upstream.port,
            "TunnelNonStandardPorts": "Yes",
        }})
        cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.upstream.close()
            cls.origin.close()

    def url(self, host):
        return "http://%s:%d/page" % (host, self.origin.port)

    def get(self, host, source):
        return pc.request_once(self.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url(host).encode(),
                               source=source)

    def connect(self, host, source):
        return tp.connect_through_resolving(self.port, b"%s:%d" % (host.encode(), self.origin.port), source)

    def origin_count(self):
        with self.origin.lock:
            return len(self.origin.requests)

    def test_numeric_loopback_forms(self):
        if os.geteuid() != 0 or not own_namespace():
            self.skipTest("needs root in the test's own network namespace to add a test address")
        # The upstream resolves every form to loopback: a client of this host
        # (which keeps every destination) gets through.
        for host in LOOPBACK_FORMS:
            r = self.get(host, "127.0.0.1")
            self.assertEqual((r.status, r.body), (200, b"page"), host)
            r, tunnelled = self.connect(host, "127.0.0.1")
            self.assertEqual((r.status, tunnelled), (200, TUNNEL_LINE), host)

        subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], check=True)
        try:
            seen = len(self.upstream.seen())
            before = self.origin_count()
            for host in LOOPBACK_FORMS + (OUTSIDE,):
                r = self.get(host, OUTSIDE)
                self.assertEqual(r.status, 403, (host, r.head, r.body))
                self.assertIn(b"Error:  Connection not allowed to server %s -- Destination on this host"
                              % host.encode(), r.body, host)
                r, _ = self.connect(host, OUTSIDE)
                self.assertEqual(r.status, 403, (host, r.head))
            # The WAP road: a phone at that address gets 403 (0x43) too.
            with w.Phone(OUTSIDE) as phone:
                for tid, host in enumerate(LOOPBACK_FORMS, start=1):
                    reply = phone.connectionless(tid, w.wsp_get(self.url(host).encode()))
                    self.assertIsNotNone(reply, host)
                    self.assertEqual(reply.status, 0x43, host)
            self.assertEqual(self.upstream.seen()[seen:], [], "nothing went up")
            self.assertEqual(self.origin_count(), before, "nothing reached the loopback origin")
            # Another numeric host that is not this host still goes up.
            r = self.get("0x0a000001", OUTSIDE)  # 10.0.0.1: the upstream refuses it, 502
            self.assertEqual(r.status, 502, (r.head, r.body))
            self.assertEqual(self.upstream.seen()[seen:], ["http://0x0a000001:%d/page" % self.origin.port])
        finally:
            subprocess.run(["ip", "addr", "del", OUTSIDE + "/32", "dev", "lo"], check=False)


if __name__ == "__main__":
    main()
