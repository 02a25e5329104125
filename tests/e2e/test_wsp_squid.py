"""WSP requests through a real upstream proxy: Debian's squid, started by the
test in a directory of its own on a loopback port, stands between the
gateway (HTTPProxy, the program with HTTPS) and the scripted origins. A Get
reaches the origin with the gateway's lines in their order (squid adds its
own lines and removes hop-by-hop ones) and the reply comes back; an https
URL goes through squid's CONNECT tunnel with TLS to the origin. Skipped when
squid is not installed."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SQUID = shutil.which("squid") or ("/usr/sbin/squid" if os.path.exists("/usr/sbin/squid") else None)
DECK = b"<wml><card><p>Hi</p></card></wml>"
DECK_TYPE = bytes([0x03, 0x94, 0x81, 0xEA])
DECK_COMPILED = bytes([0x01, 0x04, 0x6A, 0x00, 0x7F, 0x67, 0x60, 0x03]) + b"Hi\0" + bytes([0x01, 0x01, 0x01])
DECK_REPLY = bytes([0x04, 0x20, 0x04]) + DECK_TYPE + DECK_COMPILED
ANSWER = o.response("200 OK", ["Content-Type: text/vnd.wap.wml", "Content-Length: %d" % len(DECK)], DECK)

SQUID_CONF = """http_port 127.0.0.1:{port}
pid_filename {dir}/squid.pid
access_log stdio:{dir}/access.log
cache_log {dir}/cache.log
cache_store_log none
coredump_dir {dir}
cache deny all
cache_mem 8 MB
netdb_filename none
dns_nameservers 127.0.0.1
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
shutdown_lifetime 1 seconds
"""


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@unittest.skipIf(SQUID is None, "squid is not installed")
class WspSquidTest(w.PhoneTestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gwsquid.")
        os.chmod(cls.dir, 0o777)  # squid works as its own user
        cls.origin = o.Origin(answer=lambda r: ANSWER)
        cls.tls_origin = o.TlsOrigin(cls.dir, answer=lambda r: ANSWER)
        cls.squid_port = free_tcp_port()
        conf = os.path.join(cls.dir, "squid.conf")
        with open(conf, "w") as f:
            f.write(SQUID_CONF.format(port=cls.squid_port, dir=cls.dir))
        cls.squid = subprocess.Popen([SQUID, "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

        def squid_listens():
            try:
                socket.create_connection(("127.0.0.1", cls.squid_port), timeout=1).close()
                return True
            except OSError:
                return cls.squid.poll() is not None
        wait_for(squid_listens, timeout=30, what="squid listening")
        assert cls.squid.poll() is None, open(os.path.join(cls.dir, "cache.log")).read()
        cls.gw = Gateway(program="KAVRIXS-WTLS", settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "HTTPProxy": "127.0.0.1:%d" % cls.squid_port,
            "AllowHttpsWithoutWtls": "Yes",
        }})
        with open(cls.tls_origin.cafile) as f:
            cls.gw.write("CACERTS.PEM", f.read())
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.origin.stop()
            cls.tls_origin.stop()
            if cls.squid.poll() is None:
                cls.squid.terminate()
                try:
                    cls.squid.wait(20)
                except subprocess.TimeoutExpired:
                    cls.squid.kill()
                    cls.squid.wait()
            shutil.rmtree(cls.dir, ignore_errors=True)

    def test_get_through_squid(self):
        self.phone.connect(1)
        reply = self.phone.get(2, self.origin.url("/through-squid"))
        self.assertIsInstance(reply, w.Reply)
        # squid adds its own response headers (Date, X-Cache...): type and body count.
        self.assertEqual((reply.status, reply.content_type, reply.body), (0x20, DECK_TYPE, DECK_COMPILED))
        request = self.origin.wait_requests(1)[-1]
        self.assertEqual(request.request_line, "GET /through-squid HTTP/1.1")  # squid speaks HTTP/1.1 on
        # squid passes the gateway's end-to-end lines on (in an order of its
        # own), adds itself to Via and X-Forwarded-For, and drops Connection.
        for line in ("x-up-devcap-max-pdu: 1500",
                     "Accept: text/vnd.wap.wml, text/vnd.wap.wmlscript, image/vnd.wap.wbmp, "
                     "application/vnd.wap.wmlc, application/vnd.wap.wmlscriptc, */*",
                     "X-WAP-Client-IP: 127.0.0.1:%d" % self.phone.port,
                     "Host: 127.0.0.1:%d" % self.origin.port):
            self.assertIn(line, request.lines)
        self.assertTrue(request.header("Via")[0].startswith("Vek.WAP Proxy v2016.01.19, "), request.lines)
        self.assertTrue(request.header("X-Forwarded-For")[0].startswith("127.0.0.1"), request.lines)

    def test_https_through_squids_tunnel(self):
        self.phone.connect(1)
        # The HTTPS client context is made after the WAP ports open.
        tids = iter(range(2, 1000))
        wait_for(lambda: getattr(self.phone.get(next(tids), self.tls_origin.url("/warm-up")), "content_type",
                                 b"\x94") != b"\x94", what="an https reply")
        data = self.phone.transaction(next(tids), w.wsp_get(self.tls_origin.url("/secure")))
        self.assertEqual(data[3:], DECK_REPLY)  # the tunnel passes the origin's response unchanged
        inner = self.tls_origin.last()
        self.assertEqual(inner.request_line, "GET /secure HTTP/1.0")
        self.assertIn("Host: localhost:%d" % self.tls_origin.port, inner.lines)


if __name__ == "__main__":
    main()
