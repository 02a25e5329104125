"""The connect-only rule on the running gateway (WAP side, HTTP proxy and
CONNECT tunnels): clients whose addresses IncludeMsisdnConnectOnlySourceIP
names (127.0.0.1 and 127.0.3.*, written with a blank after the comma) reach
only the include-MSISDN host (localhost) and are refused elsewhere
(127.0.0.1) with their road's text and no connection; another client
(127.0.0.9) reaches both. A tunnel to an identity host is allowed on port 443
only, so the covered client's tunnel to localhost is tried where this test
may listen on 443 (root in its own namespace); 127.0.0.1 is localhost's
address, so the tunnels elsewhere go to 127.0.0.2, and the other client's
tunnel to 127.0.0.1 on another port is refused. The same instance's WAP side also answers an MMS send request kept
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
import tunnelpeers as tp  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

IMAGE = o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 4"], b"GIF8")
COVERED, OTHER = "127.0.0.1", "127.0.0.9"


class ConnectOnlyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(answer=lambda request: IMAGE)
        cls.echo = tp.Server(tp.echo)
        cls.echo_elsewhere = tp.Server(tp.echo, host="127.0.0.2")
        cls.echo_443 = tp.Server(tp.echo, 443) if tp.can_bind(443) else None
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
        cls.gw.wait_proxy_listener(cls.port)
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0, cls.gw.output()
        finally:
            cls.gw.cleanup()
            cls.origin.stop()
            for server in (cls.echo, cls.echo_elsewhere, cls.echo_443):
                if server:
                    server.close()

    @classmethod
    def debug_log(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def error_log(self):
        return self.gw.read(self.gw.access_log_name("ERROR-")) or ""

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
        got = self.proxy_get(COVERED, "localhost")
        self.assertTrue(got.endswith(b"\r\n\r\nGIF8"), got)
        before = self.origin.connections
        text = b"Error:  Connection not allowed to server 127.0.0.1"
        self.assertEqual(self.proxy_get(COVERED, "127.0.0.1"),
                         b"HTTP/1.1 403 Access Denied\r\nConnection: close\r\nContent-type: text/plain\r\n"
                         b"Content-length: %d\r\n\r\n%s" % (len(text), text))
        self.assertEqual(self.origin.connections, before)
        got = self.proxy_get(OTHER, "127.0.0.1")
        self.assertTrue(got.endswith(b"\r\n\r\nGIF8"), got)

    def tunnel(self, source, target):
        """A CONNECT with early bytes behind its head -> what comes back: until
        the echo of those bytes, or the close."""
        with pc.connect(self.port, source=source) as s:
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\nping" % (target, target))
            return pc.read_until_end(s, b"ping")

    def test_tunnel(self):
        def refusal(text):
            return (b"HTTP/1.1 403 Access Denied\r\nConnection: close\r\nContent-type: text/plain\r\n"
                    b"Content-length: %d\r\n\r\n%s" % (len(text), text))

        elsewhere = b"127.0.0.2:%d" % self.echo_elsewhere.port
        self.assertEqual(self.tunnel(COVERED, elsewhere),
                         refusal(b"Error:  Access denied.  Connection not allowed to server 127.0.0.2"))
        self.assertEqual(self.tunnel(OTHER, elsewhere), b"HTTP/1.1 200 OK\r\n\r\nping")
        # localhost's server by its number, on a port other than 443.
        self.assertEqual(self.tunnel(OTHER, b"127.0.0.1:%d" % self.echo.port),
                         refusal(b"Error:  Access denied.  This proxy will not allow tunnelled connections "
                                 b"to port %d" % self.echo.port))
        self.assertEqual(self.echo.accepted, 0)
        if self.echo_443:
            self.assertEqual(self.tunnel(COVERED, b"localhost:443"), b"HTTP/1.1 200 OK\r\n\r\nping")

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
    main()
