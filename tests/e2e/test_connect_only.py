"""The connect-only rule on the running gateway (WAP side and HTTP proxy):
clients whose addresses IncludeMsisdnConnectOnlySourceIP names (127.0.0.1
and 127.0.3.*, written with a blank after the comma) reach only the
include-MSISDN host (localhost) and are refused elsewhere (127.0.0.1) with
their road's text and no connection; another client (127.0.0.9) reaches
both. The same instance's WAP side also answers an MMS send request kept
beyond the MM1 wait limit, by another holder of the machine-wide lock, with
its own error card."""
# ctest-timeout: 90
import fcntl
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, wait_for  # noqa: E402

IMAGE = o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 4"], b"GIF8")
COVERED, OTHER = "127.0.0.1", "127.0.0.9"


class ConnectOnlyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(answer=lambda request: IMAGE)
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={
            "TOLVA": {
                "Debug": "Yes",
                "IPAddress": "127.0.0.1",
                "HttpProxyPort": str(cls.port),
                "TunnelNonStandardPorts": "Yes",
                "IncludeMSISDN": "Yes",
                "IncludeMSISDNForDomain1": "localhost",
                "IncludeMsisdnConnectOnlySourceIP": "%s, 127.0.3.*" % COVERED,
            },
            "MM1Proxy": {"MM1SendReqLimit": "10", "MM1SendTimeout": "1"},
        }).start()
        cls.gw.wait_started()
        wait_for(lambda: "WAP2 HTTP Proxy server started on port number %d" % cls.port in cls.debug_log(),
                 what="the proxy listener")
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0
        finally:
            cls.gw.cleanup()
            cls.origin.stop()

    @classmethod
    def debug_log(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def error_log(self):
        return self.gw.read("ERROR-" + time.strftime("%Y%m%d", time.gmtime()) + ".LOG") or ""

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")

    def proxy_get(self, source, host):
        request = b"GET http://%s:%d/p HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (
            host.encode(), self.origin.port, host.encode(), self.origin.port)
        return pc.exchange(self.port, request, source=source)

    def phone_get(self, address, host):
        with w.Phone(address) as phone:
            phone.connect(1)
            reply = phone.get(2, "http://%s:%d/w" % (host, self.origin.port))
        self.assertIsInstance(reply, w.Reply)
        return reply

    def test_proxy(self):
        self.assertTrue(self.proxy_get(COVERED, "localhost").endswith(b"\r\n\r\nGIF8"))
        before = self.origin.connections
        text = b"Error:  Connection not allowed to server 127.0.0.1"
        self.assertEqual(self.proxy_get(COVERED, "127.0.0.1"),
                         b"HTTP/1.1 403 Access Denied\r\nConnection: close\r\nContent-type: text/plain\r\n"
                         b"Content-length: %d\r\n\r\n%s" % (len(text), text))
        self.assertEqual(self.origin.connections, before)
        self.assertTrue(self.proxy_get(OTHER, "127.0.0.1").endswith(b"\r\n\r\nGIF8"))

    def test_wap(self):
        self.assertEqual((self.phone_get(COVERED, "localhost").body), b"GIF8")
        before = self.origin.connections
        reply = self.phone_get(COVERED, "127.0.0.1")
        self.assertEqual((reply.status, reply.content_type), (0x43, b"\x94"))  # 403, the error card
        self.assertIn(b"Error: Connection not allowed to server 127.0.0.1", reply.body)
        self.assertEqual(self.origin.connections, before)
        self.assertEqual(self.phone_get(OTHER, "127.0.0.1").body, b"GIF8")

    def test_wap_mms_beyond_the_wait_limit(self):
        before = self.origin.connections
        fd = os.open("/dev/shm/Vek--MM1CheckSubmit", os.O_RDWR | os.O_CREAT, 0o660)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            with w.Phone() as phone:
                phone.connect(1)
                start = time.monotonic()
                reply = phone.post(2, "http://localhost:%d/mms" % self.origin.port, b"\xbe", b"",
                                   b"\x8c\x80\x98\x31\x00\x8d\x90")
                seconds = time.monotonic() - start
        finally:
            os.close(fd)
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.content_type), (0x64, b"\x94"))  # 504, the error card
        self.assertIn(b"Error:  Timeout waiting for MMS service", reply.body)
        self.assertGreaterEqual(seconds, 0.9)
        self.assertEqual(self.origin.connections, before)


if __name__ == "__main__":
    unittest.main()
