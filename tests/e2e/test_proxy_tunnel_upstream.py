"""CONNECT tunnels through a scripted upstream proxy (HTTPProxy with
HTTPProxyUser): the upstream gets the CONNECT head without the client's
proxy headers and with the gateway's Proxy-Authorization, the client gets
the upstream's own status line, early bytes behind the head reach the
upstream only after it opened the tunnel (never after a refusal), and an
upstream that cannot be reached is answered 504."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import tunnelpeers as tp  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

AUTH = b"Proxy-Authorization: Basic " + base64.b64encode(b"up:secret")
REFUSED = b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\nwho?\r\n"


class ProxyTunnelUpstreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = tp.ConnectUpstream({"refused.invalid:443": REFUSED})
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "HTTPProxy": "127.0.0.1:%d" % cls.upstream.port,
            "HTTPProxyUser": "up",
            "HTTPProxyPass": "secret",
        }})
        cls.access_log = cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.upstream.close()

    def test_upstream_answers_and_gets_the_early_bytes_after_it(self):
        with pc.connect(self.port) as s:
            s.sendall(b"CONNECT site.invalid:443 HTTP/1.1\r\nHost: site.invalid:443\r\n"
                      b"Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic eDp5\r\n\r\nearly|")
            reader = pc.Reader(s)
            self.assertEqual(reader._take(len(tp.ConnectUpstream.OPEN) + 6), tp.ConnectUpstream.OPEN + b"early|")
            s.sendall(b"late")
            self.assertEqual(reader._take(4), b"late")
        head, behind, _ = self.upstream.last()
        self.assertEqual(head, b"CONNECT site.invalid:443 HTTP/1.1\r\nHost: site.invalid:443\r\n"
                               b"Connection: Keep-Alive\r\n" + AUTH + b"\r\n\r\n")
        self.assertEqual(behind, b"")
        wait_for(lambda: '"CONNECT site.invalid:443" 200' in (self.gw.read(self.access_log) or ""),
                 what="access-log line")
        self.assertNotIn("secret", self.gw.read("WAPDEBUG.LOG"))

    def test_a_refusal_reaches_the_client_and_the_early_bytes_do_not_go_up(self):
        with pc.connect(self.port) as s:
            s.sendall(b"CONNECT refused.invalid:443 HTTP/1.1\r\n\r\nnot for you")
            self.assertEqual(pc.Reader(s)._take(len(REFUSED)), REFUSED)
        wait_for(lambda: '"CONNECT refused.invalid:443"' in (self.gw.read(self.access_log) or ""),
                 what="access-log line")
        head, behind, after = self.upstream.last()
        self.assertTrue(head.startswith(b"CONNECT refused.invalid:443 "), head)
        self.assertEqual((behind, after), (b"", b""))

    def test_unreachable_upstream(self):
        port = self.upstream.port
        self.upstream.close()
        try:
            with pc.connect(self.port) as s:
                s.sendall(b"CONNECT site.invalid:443 HTTP/1.1\r\n\r\n")
                answer = pc.read_until_close(s)
        finally:
            type(self).upstream = tp.ConnectUpstream({"refused.invalid:443": REFUSED}, port)
        # The connect step's own text stands in for "Unable to connect to proxy server".
        text = "Error:  Unable to connect to server 127.0.0.1 (Winsock Error 111 -- 127.0.0.1:%d)" % port
        self.assertEqual(answer, ("HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nContent-type: text/plain\r\n"
                                  "Content-length: %d\r\n\r\n%s" % (len(text), text)).encode())

if __name__ == "__main__":
    main()
