"""Tunnels to an identity host's server, in this test's own namespaces with a
private /etc/hosts: content.example (IncludeMSISDNForDomain1) has its server
on 127.0.0.1:80, which the names cdn.test and localhost and the bare number
(dotted, with leading zeros, as one decimal or hexadecimal number, short)
reach as well. A client on 127.0.0.1, whose subscriber is known by RADIUS
accounting, asks for a tunnel on port 80 to each of those forms with a forged
X-MSISDN behind the head: every one gets the gateway's 403, and the server
gets no connection. A port-80 tunnel to another host (other.test on
127.0.0.2) still opens, and content.example is still served on the proxy
road with the subscriber's real number, the forged one removed. A blocked
host given by number (BlockedHost1=127.0.0.9) is refused in its other
numeric forms as well, and its server gets nothing."""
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
         "127.0.0.2 other.test\n")
# Each names the identity host's server on 127.0.0.1.
SERVER_FORMS = ("content.example", "CDN.test", "localhost", "127.0.0.1", "127.000.000.001",
                "127.0.0.01", "2130706433", "0x7f000001", "0x7F.0.0.1", "127.1")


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
        cls.server = o.Origin(answer=lambda request: o.response("200 OK", ["Content-Length: 4"], b"page"),
                              port=80)
        cls.other = tp.Server(tp.echo, 80, host="127.0.0.2")
        cls.blocked = o.Origin(answer=lambda request: o.response("200 OK", ["Content-Length: 4"], b"page"),
                               host="127.0.0.9")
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
            cls.server.stop()
            cls.other.close()
            cls.blocked.stop()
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

    def test_identity_server_is_tunnelled_to_by_no_name_or_number_on_port_80(self):
        forged = (b"GET /x HTTP/1.1\r\nHost: content.example\r\nX-MSISDN: %s\r\n"
                  b"X-WAP-3GPP-IMSI: 262019999999999\r\nConnection: close\r\n\r\n" % FORGED.encode())
        text = b"Error:  Access denied.  This proxy will not allow tunnelled connections to port 80"
        refusal = (b"HTTP/1.1 403 Access Denied\r\nConnection: close\r\nContent-type: text/plain\r\n"
                   b"Content-length: %d\r\n\r\n%s" % (len(text), text))
        before = self.server.connections
        answers = {form: self.tunnel(form.encode() + b":80", forged) for form in SERVER_FORMS}
        self.assertEqual({form: a for form, a in answers.items() if a != refusal}, {})
        self.assertEqual(self.server.connections, before)
        self.assertFalse([r for r in self.server.requests if FORGED in r.head.decode("latin-1")])

    def test_port_80_tunnel_to_another_host_opens(self):
        for target in (b"other.test:80", b"127.0.0.2:80"):
            self.assertEqual(self.tunnel(target, b"ping"), b"HTTP/1.1 200 OK\r\n\r\nping", target)

    def test_identity_host_is_served_on_the_proxy_road_with_the_real_number(self):
        before = self.server.count()
        r = pc.request_once(self.port, b"GET http://content.example/page HTTP/1.1\r\nHost: content.example\r\n"
                                       b"X-MSISDN: %s\r\n\r\n" % FORGED.encode())
        self.assertEqual((r.status, r.body), (200, b"page"))
        got = self.server.wait_requests(before + 1)[before]
        self.assertEqual(got.header("X-MSISDN"), [MSISDN])

    def test_numeric_blocked_host_is_refused_in_every_form(self):
        statuses = {}
        for form in ("127.0.0.9", "127.000.000.009", "127.0.0.09"):
            url = b"http://%s:%d/x" % (form.encode(), self.blocked.port)
            statuses[form] = pc.request_once(self.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url).status
        self.assertEqual(statuses, {"127.0.0.9": 403, "127.000.000.009": 403, "127.0.0.09": 403})
        self.assertEqual(self.blocked.connections, 0)


if __name__ == "__main__":
    main()
