"""WSP requests fetched through an upstream HTTP proxy (HTTPProxy with
HTTPProxyUser and HTTPProxyPass), in the program with HTTPS: the scripted
proxy sees each request line by line (absolute URI, the credentials line
right after the request line) and passes it on to the origin unchanged; an
https URL goes through a CONNECT tunnel whose header lines are the
credentials and X-WAP-Client-IP, then TLS to the origin with a path-only
request line. The proxy's password never reaches the debug log."""
import base64
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

VIA = "Via: Vek.WAP Proxy v2016.01.19"
BASE_ACCEPT = ("Accept: text/vnd.wap.wml, text/vnd.wap.wmlscript, image/vnd.wap.wbmp, application/vnd.wap.wmlc, "
               "application/vnd.wap.wmlscriptc, */*")
CREDENTIALS = "Proxy-Authorization: Basic " + base64.b64encode(b"proxyuser:proxy-secret").decode()
IMAGE = o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 4"], b"GIF8")


class WspUpstreamTest(w.PhoneTestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="gwcerts.")
        cls.origin = o.Origin(answer=lambda r: IMAGE)
        cls.tls_origin = o.TlsOrigin(cls.certs, answer=lambda r: IMAGE)
        cls.proxy = o.ScriptedProxy()
        cls.gw = Gateway(program="KAVRIXS-WTLS", settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "HTTPProxy": "127.0.0.1:%d" % cls.proxy.port,
            "HTTPProxyUser": "proxyuser",
            "HTTPProxyPass": "proxy-secret",
            "AllowHttpsWithoutWtls": "Yes",
            "UseHttp11": "Yes",
        }})
        with open(cls.tls_origin.cafile) as f:
            cls.gw.write("CACERTS.PEM", f.read())
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")
        # The HTTPS client context is the last start step, after the WAP
        # ports open: poll with an https fetch until it is there.
        with w.Phone() as phone:
            phone.connect(1)
            tids = iter(range(2, 1000))
            wait_for(lambda: getattr(phone.get(next(tids), cls.tls_origin.url("/warm-up")), "content_type",
                                     b"\x94") != b"\x94", what="the HTTPS client context")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            for server in (cls.origin, cls.tls_origin, cls.proxy):
                server.stop()

    def test_get_goes_through_the_proxy_unchanged(self):
        self.phone.connect(1)
        reply = self.phone.get(2, self.origin.url("/via?x=1"))
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.body), (0x20, b"GIF8"))
        seen = self.proxy.wait_requests(1)[-1]
        self.assertEqual(seen.lines, [
            "GET http://127.0.0.1:%d/via?x=1 HTTP/1.1" % self.origin.port,
            CREDENTIALS,
            "x-up-devcap-max-pdu: 1500",
            "Connection: close",
            "Host: 127.0.0.1:%d" % self.origin.port,
            VIA,
            BASE_ACCEPT,
            "X-Forwarded-For: 127.0.0.1",
            "X-WAP-Client-IP: 127.0.0.1:%d" % self.phone.port,
        ])
        self.assertEqual(self.origin.last().raw, seen.raw)

    def test_post_goes_through_the_proxy(self):
        self.phone.connect(1)
        before = self.proxy.count()
        reply = self.phone.post(2, self.origin.url("/post"), b"\x92", b"", b"q=wap")
        self.assertIsInstance(reply, w.Reply)
        seen = self.proxy.wait_requests(before + 1)[before]
        self.assertEqual(seen.lines[0], "POST http://127.0.0.1:%d/post HTTP/1.1" % self.origin.port)
        self.assertEqual(seen.lines[1], CREDENTIALS)
        self.assertEqual(seen.lines[-2:], ["Content-Length: 5", "Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(seen.body, b"q=wap")

    def test_https_through_a_connect_tunnel(self):
        self.phone.connect(1)
        before = self.proxy.count()
        reply = self.phone.get(2, self.tls_origin.url("/secure"))
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.body), (0x20, b"GIF8"))
        tunnel = self.proxy.wait_requests(before + 1)[before]
        self.assertEqual(tunnel.lines, [
            "CONNECT localhost:%d HTTP/1.1" % self.tls_origin.port,
            CREDENTIALS,
            "X-WAP-Client-IP: 127.0.0.1:%d" % self.phone.port,
        ])
        inner = self.tls_origin.last()
        self.assertEqual(inner.lines[0], "GET /secure HTTP/1.1")
        self.assertIn("Host: localhost:%d" % self.tls_origin.port, inner.lines)
        self.assertNotIn(CREDENTIALS, inner.lines)

    def test_credentials_stay_out_of_the_debug_log(self):
        self.phone.connect(1)
        self.phone.get(2, self.origin.url("/quiet"))
        secret = CREDENTIALS.split(" ")[-1]
        self.assertNotIn(secret, self.debug_log())
        self.assertIn("Proxy-Authorization: Basic\r\n", self.debug_log())


if __name__ == "__main__":
    main()
