"""Names whose only address is an IPv6 address of this host. A small name
server in this test (127.0.0.1:53, named by a private /etc/resolv.conf in the
test's own namespaces) answers AAAA queries only: MAPPED has ::ffff:127.0.0.1,
LOOPBACK6 has ::1, ELSEWHERE has 2001:db8::1. The upstream proxy resolves
names for both families, as real proxies do. A client at a non-loopback
address (added to lo inside the namespace) gets 403 "-- Destination on this
host" for GET and CONNECT (port 443) to MAPPED and LOOPBACK6, and a phone
there gets 403 (0x43) for its WAP request, with HTTPProxy and without;
nothing reaches the upstream, the origins on 127.0.0.1 and [::1] or the
servers on port 443 of both. A client on 127.0.0.1 keeps every destination:
through the upstream it reaches both names. ELSEWHERE, not this host, is
still sent up (and, without an upstream, cannot be resolved for IPv4)."""
# ctest-timeout: 90
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import tunnelpeers as tp  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, own_namespace, wait_for  # noqa: E402

OUTSIDE = "10.200.0.1"  # a test address on lo, inside this test's namespace only
MAPPED = "mapped.kavrix.test"
LOOPBACK6 = "loopback6.kavrix.test"
ELSEWHERE = "elsewhere6.kavrix.test"
THIS_HOST_NAMES = (MAPPED, LOOPBACK6)
PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"
TYPE_AAAA = 28
CLASS_IN = 1


class AAAAOnlyNameServer:
    """A name server on 127.0.0.1:53 (UDP) for names with IPv6 addresses
    only: an AAAA query for one of them gets its address, any other query
    for it an empty answer, a query for any other name NXDOMAIN."""

    def __init__(self, names):
        self.names = {name: socket.inet_pton(socket.AF_INET6, address) for name, address in names.items()}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self.sock.close()

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            reply = self.answer(query)
            if reply:
                self.sock.sendto(reply, peer)

    def answer(self, query):
        """The reply to one query; None for anything but one plain question."""
        if len(query) < 12:
            return None
        ident, flags, questions = struct.unpack("!HHH", query[:6])
        if flags & 0xF800 or questions != 1:  # a reply, or not a standard query
            return None
        labels, pos = [], 12
        while pos < len(query) and query[pos] != 0:
            length = query[pos]
            if length & 0xC0:
                return None
            labels.append(query[pos + 1:pos + 1 + length])
            pos += 1 + length
        if pos + 5 > len(query):
            return None
        qtype, qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
        question = query[12:pos + 5]
        address = self.names.get(b".".join(labels).decode("latin-1").lower())
        rcode = 3 if address is None else 0
        records = [address] if address is not None and (qtype, qclass) == (TYPE_AAAA, CLASS_IN) else []
        # Answer, authoritative, recursion desired (as asked) and available.
        head = struct.pack("!HHHHHH", ident, 0x8480 | (flags & 0x0100) | rcode, 1, len(records), 0, 0)
        # Each record names the question's name by a pointer to it (offset 12).
        return head + question + b"".join(struct.pack("!HHHIH", 0xC00C, TYPE_AAAA, CLASS_IN, 0, 16) + a
                                          for a in records)


class IPv6NamesOfThisHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not own_namespace():
            raise unittest.SkipTest("needs root in the test's own namespaces: a name server on port 53, "
                                    "a private /etc/resolv.conf and a test address")
        # This namespace's resolver asks only the test's name server.
        cls.dir = tempfile.mkdtemp(prefix="ipv6names.")
        resolv = os.path.join(cls.dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        cls.names = AAAAOnlyNameServer({MAPPED: "::ffff:127.0.0.1", LOOPBACK6: "::1", ELSEWHERE: "2001:db8::1"})
        # This host's services on both loopback addresses: origins on one
        # port, echo servers on the https port.
        cls.origin = pc.Origin({"/page": PAGE})
        cls.origin6 = pc.Origin({"/page": PAGE}, port=cls.origin.port, host="::1")
        cls.https = tp.Server(tp.echo, 443)
        cls.https6 = tp.Server(tp.echo, 443, host="::1")
        cls.upstream = tp.ResolvingUpstream(socket.AF_UNSPEC)
        subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["ip", "addr", "del", OUTSIDE + "/32", "dev", "lo"], check=False)
        for peer in (cls.upstream, cls.https6, cls.https, cls.origin6, cls.origin, cls.names):
            peer.close()
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start_gateway(self, upstream):
        port = pc.free_tcp_port()
        settings = {"Debug": "Yes", "HttpProxyPort": str(port)}
        if upstream:
            settings["HTTPProxy"] = "127.0.0.1:%d" % self.upstream.port
        gw = Gateway(settings={"TOLVA": settings})
        self.addCleanup(gw.cleanup)
        self.addCleanup(lambda: gw.running() and gw.stop_cleanly())
        gw.start_proxy(port)
        return port

    def url(self, host):
        return "http://%s:%d/page" % (host, self.origin.port)

    def get(self, port, host, source):
        return pc.request_once(port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url(host).encode(), source=source)

    def connect(self, port, host, source):
        """CONNECT host:443 -> (response, the first bytes through the tunnel)."""
        return tp.connect_through_resolving(port, b"%s:443" % host.encode(), source)

    def connections(self):
        """Connections seen so far by the upstream and by this host's services."""
        return {"upstream": self.upstream.accepted, "origin": self.origin.connections,
                "origin [::1]": self.origin6.connections, "443": self.https.accepted,
                "[::1]:443": self.https6.accepted}

    def assert_refused_from_outside(self, port):
        before = self.connections()
        for host in THIS_HOST_NAMES:
            r = self.get(port, host, OUTSIDE)
            self.assertEqual(r.status, 403, (host, r.head, r.body))
            self.assertIn(b"Error:  Connection not allowed to server %s -- Destination on this host"
                          % host.encode(), r.body, host)
            r, _ = self.connect(port, host, OUTSIDE)
            self.assertEqual(r.status, 403, (host, r.head))
        with w.Phone(OUTSIDE) as phone:
            for tid, host in enumerate(THIS_HOST_NAMES, start=1):
                reply = phone.connectionless(tid, w.wsp_get(self.url(host)))
                self.assertIsNotNone(reply, host)
                self.assertEqual(reply.status, 0x43, host)
        self.assertEqual(self.connections(), before, "no connection went up or to a service of this host")

    def test_through_upstream(self):
        port = self.start_gateway(upstream=True)
        # A client of this host reaches both names through the upstream, which
        # looks them up for both families.
        for host, origin in ((MAPPED, self.origin), (LOOPBACK6, self.origin6)):
            served = origin.connections
            r = self.get(port, host, "127.0.0.1")
            self.assertEqual((r.status, r.body), (200, b"page"), host)
            self.assertEqual(origin.connections, served + 1, host)
        for host, server in ((MAPPED, self.https), (LOOPBACK6, self.https6)):
            served = server.accepted
            r, tunnelled = self.connect(port, host, "127.0.0.1")
            self.assertEqual((r.status, tunnelled), (200, tp.ResolvingUpstream.LINE), host)
            # The upstream opens the tunnel as soon as it is connected, maybe
            # before the server's accept has returned.
            wait_for(lambda: server.accepted == served + 1, what="the tunnel at %s" % host)

        self.assert_refused_from_outside(port)
        # A name whose IPv6 address is elsewhere still goes up (and the
        # upstream, which sends nothing off this host, answers 502).
        seen = len(self.upstream.seen())
        r = self.get(port, ELSEWHERE, OUTSIDE)
        self.assertEqual(r.status, 502, (r.head, r.body))
        self.assertEqual(self.upstream.seen()[seen:], [self.url(ELSEWHERE)])

    def test_without_upstream(self):
        port = self.start_gateway(upstream=False)
        self.assert_refused_from_outside(port)
        # The gateway connects over IPv4 only: a name with an IPv6 address
        # elsewhere cannot be resolved, and is not taken for this host.
        r = self.get(port, ELSEWHERE, OUTSIDE)
        self.assertNotEqual(r.status, 403, (r.head, r.body))
        self.assertIn(b"cannot resolve host name", r.body)


if __name__ == "__main__":
    main()
