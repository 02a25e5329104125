"""Tunnels to an identity host's server, in this test's own namespaces with a
private /etc/hosts: content.example (IncludeMSISDNForDomain1) has its server
on 127.0.0.1:80, which the names cdn.test and localhost and the bare number
(dotted, with leading zeros, as one decimal or hexadecimal number, short)
reach as well. A client on 127.0.0.1, whose subscriber is known by RADIUS
accounting, asks for a tunnel on port 80 to each of those forms with a forged
X-MSISDN behind the head: every one gets the gateway's 403, and the server
gets no connection. A port-80 tunnel to another host (other.test on
127.0.0.6) still opens, and content.example is still served on the proxy
road with the subscriber's real number, the forged one removed. A blocked
host given by number (BlockedHost1=127.0.0.9) is refused in its other
numeric forms as well, and its server gets nothing.

Servers known by the addresses identity is sent to: portal.operator.test, a
subdomain of the entry operator.test, has its server on 127.0.0.2, named
alias.test as well; once the proxy road has sent it the real number, port-80
tunnels to its bare address and to alias.test are refused and nothing forged
reaches it. exact.test (an entry) moves from 127.0.0.4 to 127.0.0.5 by a
rewrite of the hosts file while the gateway still keeps the old address of
its entry; right after the proxy road has sent the new address the real
number, a port-80 tunnel to 127.0.0.5 is refused."""
# ctest-timeout: 90
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
import tunnelpeers as tp  # noqa: E402
from gwfixture import Gateway, main, own_namespace, wait_for  # noqa: E402

SECRET = "kavrix-tunnel-identity"
MSISDN = "4915550123"
FORGED = "4915550999"
HOSTS = ("127.0.0.1 localhost\n"
         "127.0.0.1 content.example cdn.test\n"
         "127.0.0.2 portal.operator.test alias.test\n"
         "127.0.0.4 exact.test\n"
         "127.0.0.6 other.test\n")
REFUSAL_TEXT = b"Error:  Access denied.  This proxy will not allow tunnelled connections to port 80"
REFUSAL = (b"HTTP/1.1 403 Access Denied\r\nConnection: close\r\nContent-type: text/plain\r\n"
           b"Content-length: %d\r\n\r\n%s" % (len(REFUSAL_TEXT), REFUSAL_TEXT))
# Each names the identity host's server on 127.0.0.1.
SERVER_FORMS = ("content.example", "CDN.test", "localhost", "127.0.0.1", "127.000.000.001",
                "127.0.0.01", "2130706433", "0x7f000001", "0x7F.0.0.1", "127.1")


def page_origin(host=o.HOST, port=0):
    """An origin that answers every request with the 4-byte body "page"."""
    return o.Origin(answer=lambda request: o.response("200 OK", ["Content-Length: 4"], b"page"), host=host, port=port)


class TunnelIdentityHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not own_namespace():
            raise unittest.SkipTest("needs root in the test's own namespaces: port 80 and a private /etc/hosts")
        cls.dir = tempfile.mkdtemp(prefix="tunnelid.")
        # Names come from this hosts file only; any other name asks a name
        # server on this namespace's loopback, where none listens.
        for name, text in (("hosts", HOSTS), ("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")):
            path = os.path.join(cls.dir, name)
            with open(path, "w") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
        cls.hosts = os.path.join(cls.dir, "hosts")
        cls.server = page_origin(port=80)
        cls.other = tp.Server(tp.echo, 80, host="127.0.0.6")
        cls.blocked = page_origin(host="127.0.0.9")
        cls.portal = page_origin(host="127.0.0.2", port=80)
        cls.exact_old = page_origin(host="127.0.0.4", port=80)
        cls.exact_new = page_origin(host="127.0.0.5", port=80)
        cls.port = pc.free_tcp_port()
        cls.acct = rc.free_udp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct),
            "RadiusServerPort": str(rc.free_udp_port()),
            "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "content.example",
            "IncludeMSISDNForDomain2": "operator.test",
            "IncludeMSISDNForDomain3": "exact.test",
            "BlockedHost1": "127.0.0.9",
        }})
        cls.gw.start_proxy(cls.port)
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct in cls.debug(),
                 what="accounting socket")
        rc.accounting_start(cls.acct, SECRET, "127.0.0.1", MSISDN)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            for peer in (cls.server, cls.blocked, cls.portal, cls.exact_old, cls.exact_new):
                peer.stop()
            cls.other.close()
            for name in ("hosts", "resolv.conf"):
                subprocess.run(["umount", "/etc/" + name], check=False)
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def tunnel(self, target, early):
        """A CONNECT from 127.0.0.1 with early bytes behind its head -> all
        that comes back until the gateway closes (or 10 s pass)."""
        with pc.connect(self.port) as s:
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n%s" % (target, target, early))
            if early.startswith(b"ping"):
                return pc.read_until_end(s, b"ping")
            return pc.read_until_close(s)

    def write_hosts(self, text):
        """Rewrites the private hosts file in place (the bind mount stays)."""
        with open(self.hosts, "w") as f:
            f.write(text)

    def refused_with_nothing_forged(self, server, targets, host):
        """Port-80 tunnels to targets, each with a forged request for host
        behind the head: every one gets the gateway's 403, and server gets
        no connection and nothing forged."""
        forged = (b"GET /x HTTP/1.1\r\nHost: %s\r\nX-MSISDN: %s\r\n"
                  b"X-WAP-3GPP-IMSI: 262019999999999\r\nConnection: close\r\n\r\n" % (host, FORGED.encode()))
        before = server.connections
        answers = {target: self.tunnel(target.encode() + b":80", forged) for target in targets}
        self.assertEqual({target: a for target, a in answers.items() if a != REFUSAL}, {})
        self.assertEqual(server.connections, before)
        self.assertFalse([r for r in server.requests if FORGED in r.head.decode("latin-1")])

    def served_with_the_real_number(self, server, host):
        """The proxy road's GET of http://host/page with a forged X-MSISDN:
        server answers it and gets the subscriber's real number alone."""
        before = server.count()
        r = pc.request_once(self.port, b"GET http://%s/page HTTP/1.1\r\nHost: %s\r\n"
                                       b"X-MSISDN: %s\r\n\r\n" % (host, host, FORGED.encode()))
        self.assertEqual((r.status, r.body), (200, b"page"))
        got = server.wait_requests(before + 1)[before]
        self.assertEqual(got.header("X-MSISDN"), [MSISDN])

    def test_identity_server_is_tunnelled_to_by_no_name_or_number_on_port_80(self):
        self.refused_with_nothing_forged(self.server, SERVER_FORMS, b"content.example")

    def test_port_80_tunnel_to_another_host_opens(self):
        for target in (b"other.test:80", b"127.0.0.6:80"):
            self.assertEqual(self.tunnel(target, b"ping"), b"HTTP/1.1 200 OK\r\n\r\nping", target)

    def test_identity_host_is_served_on_the_proxy_road_with_the_real_number(self):
        self.served_with_the_real_number(self.server, b"content.example")

    def test_subdomain_server_sent_identity_is_refused_by_its_address_and_other_names(self):
        self.served_with_the_real_number(self.portal, b"portal.operator.test")
        self.refused_with_nothing_forged(self.portal, ("127.0.0.2", "alias.test", "portal.operator.test"),
                                         b"portal.operator.test")

    def test_moved_identity_host_is_refused_at_its_new_address_once_sent_identity(self):
        # The gateway looks the entries up for a tunnel and keeps their addresses.
        self.refused_with_nothing_forged(self.exact_old, ("127.0.0.4",), b"exact.test")
        self.write_hosts(HOSTS.replace("127.0.0.4 exact.test", "127.0.0.5 exact.test"))
        self.addCleanup(self.write_hosts, HOSTS)
        self.served_with_the_real_number(self.exact_new, b"exact.test")
        self.refused_with_nothing_forged(self.exact_new, ("127.0.0.5",), b"exact.test")

    def test_numeric_blocked_host_is_refused_in_every_form(self):
        statuses = {}
        for form in ("127.0.0.9", "127.000.000.009", "127.0.0.09"):
            url = b"http://%s:%d/x" % (form.encode(), self.blocked.port)
            statuses[form] = pc.request_once(self.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url).status
        self.assertEqual(statuses, {"127.0.0.9": 403, "127.000.000.009": 403, "127.0.0.09": 403})
        self.assertEqual(self.blocked.connections, 0)


if __name__ == "__main__":
    main()
