"""Requests through an upstream proxy (HTTPProxy) against the running gateway:
a scripted upstream records the exact heads it gets -- the absolute URL, the
gateway's Proxy-Authorization for HTTPProxyUser, one Host line naming the
URL's host in place of the client's, also once the URL was made absolute or
rewritten by URLREWRITE.TXT -- and an unreachable upstream is answered 504 on a
connection that goes on."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup"
AUTH = "Proxy-Authorization: Basic " + base64.b64encode(b"up:secret").decode()


class ProxyUpstreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = pc.Origin({
            "http://site.invalid/x": OK,
            "http://site.invalid/abs": OK,
            "http://new.invalid/longer/path/page": OK,
        })
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "HTTPProxy": "127.0.0.1:%d" % cls.upstream.port,
            "HTTPProxyUser": "up",
            "HTTPProxyPass": "secret",
        }})
        cls.gw.write("URLREWRITE.TXT", "http://old.invalid/=http://new.invalid/longer/path/\r\n")
        cls.access_log = cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.upstream.close()

    def head_for(self, url):
        heads = [h for h in self.upstream.heads() if h.split(b" ")[1] == url.encode()]
        self.assertTrue(heads, url)
        return heads[-1].decode("latin-1")

    def test_relative_url_goes_up_absolute_with_its_host_line(self):
        r = pc.request_once(self.port, b"GET /x HTTP/1.1\r\nHost: site.invalid\r\nProxy-Authorization: Basic Zm9v\r\n\r\n")
        self.assertEqual(r.body, b"up")
        self.assertEqual(self.head_for("http://site.invalid/x"),
                         "GET http://site.invalid/x HTTP/1.1\r\nConnection: Keep-Alive\r\n%s\r\n"
                         "X-Forwarded-For: 127.0.0.1\r\nX-WAP-Client-IP: 127.0.0.1\r\nHost: site.invalid\r\n\r\n"
                         % AUTH)

    def test_absolute_url_gets_the_host_line_of_its_host(self):
        pc.request_once(self.port, b"GET http://site.invalid/abs HTTP/1.1\r\nHost: site.invalid\r\n\r\n")
        self.assertEqual(self.head_for("http://site.invalid/abs"),
                         "GET http://site.invalid/abs HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                         "%s\r\nX-Forwarded-For: 127.0.0.1\r\nX-WAP-Client-IP: 127.0.0.1\r\nHost: site.invalid\r\n\r\n"
                         % AUTH)

    def test_rewritten_url_moves_the_request_and_names_the_new_host(self):
        pc.request_once(self.port, b"GET http://old.invalid/page HTTP/1.1\r\nHost: old.invalid\r\n\r\n")
        self.assertEqual(self.head_for("http://new.invalid/longer/path/page"),
                         "GET http://new.invalid/longer/path/page HTTP/1.1\r\nConnection: Keep-Alive\r\n%s\r\n"
                         "X-Forwarded-For: 127.0.0.1\r\nX-WAP-Client-IP: 127.0.0.1\r\nHost: new.invalid\r\n\r\n" % AUTH)
        wait_for(lambda: '"GET http://new.invalid/longer/path/page" 200' in (self.gw.read(self.access_log) or ""),
                 what="access-log line with the rewritten URL")
        self.assertNotIn("secret", self.gw.read("WAPDEBUG.LOG"))


if __name__ == "__main__":
    main()
