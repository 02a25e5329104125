"""HTTP clients browse through the running gateway: curl -x and raw sockets
against a scripted origin on loopback. Exact forwarded request heads (absolute
and relative URLs, credentials in the URL), the identity headers of a
subscriber filled by a radclient accounting start only for include-list
hosts, spoofed identity headers and cookies removed, a relaying instance's
X-WAP-Client-IP rebinding, every refusal text, pipelined requests answered in
order, the HTTP/1.0 and 1.1 keep-alive rules and the access-log lines."""
# ctest-timeout: 90
import base64
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-proxy-secret"
PHONE = "127.0.0.5"  # the subscriber's client address
MSISDN = "4917012345"
IMSI = "262011234567890"


def own_answer(status_line, text, connection="Connection: close\r\n"):
    return ("%s\r\n%sContent-type: text/plain\r\nContent-length: %d\r\n\r\n%s"
            % (status_line, connection, len(text), text)).encode()


def ok(body=b"hello", extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s" % (len(body), extra, body)


class ProxyForwardingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({
            "/a": ok(b"first"), "/b": ok(b"second"), "/c": ok(b"third"),
            "/rel": ok(), "/cred": ok(), "/id": ok(), "/noid": ok(), "/phone": ok(),
            "/head1": ok(), "/ka": ok(), "/ka10": ok(), "/close": ok(),
            "/nolength": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the close",
            "/old": b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold",
            "/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
            "/surplus": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcSURPLUS",
            "/missing": b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
            "/interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
        })
        cls.port = pc.free_tcp_port()
        cls.acct = rc.free_udp_port()
        cls.refused = pc.free_tcp_port()  # nothing listens there
        settings = {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct),
            "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "127.0.0.1",
            "BlockedHost1": "blocked.invalid",
            "MsisdnCookieHeaders": "Yes",
            "SupportURLAuth": "Yes",
        }
        cls.gw = Gateway(settings={"TOLVA": settings})
        cls.access_log = cls.gw.start_proxy(cls.port)
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct in cls.debug(),
                 what="accounting socket")
        rc.accounting_start(cls.acct, SECRET, PHONE, MSISDN, user="alice", imsi=IMSI)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.close()

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def access_lines(self):
        return (self.gw.read(self.access_log) or "").splitlines()

    def origin_head(self, path):
        heads = [h for h in self.origin.heads() if h.split(b" ")[1] == path.encode()]
        self.assertTrue(heads, "origin got no request for " + path)
        return heads[-1].decode("latin-1")

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.origin.port, path)

    def test_forwarded_heads_are_exact(self):
        o = self.origin.port
        pc.request_once(self.port, (
            "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: t\r\nProxy-Connection: Keep-Alive\r\n"
            "Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nX-MSISDN: 999\r\n\r\n"
            % (self.url("/head1"), o)).encode())
        self.assertEqual(self.origin_head("/head1"),
                         "GET /head1 HTTP/1.1\r\nUser-Agent: t\r\nConnection: Keep-Alive\r\n"
                         "X-Forwarded-For: 127.0.0.1\r\nX-WAP-Client-IP: 127.0.0.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % o)
        # A relative URL with Host: the same path and one Host line.
        pc.request_once(self.port, b"GET /rel HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % o)
        self.assertEqual(self.origin_head("/rel"),
                         "GET /rel HTTP/1.1\r\nConnection: Keep-Alive\r\nX-Forwarded-For: 127.0.0.1\r\n"
                         "X-WAP-Client-IP: 127.0.0.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % o)
        # Credentials in the URL: Authorization (SupportURLAuth), never in Host or the logs.
        r = pc.request_once(self.port, b"GET http://bob:s3cret@127.0.0.1:%d/cred HTTP/1.1\r\n\r\n" % o)
        self.assertEqual(r.status, 200)
        self.assertEqual(self.origin_head("/cred"),
                         "GET /cred HTTP/1.1\r\nConnection: Keep-Alive\r\nAuthorization: Basic %s\r\n"
                         "X-Forwarded-For: 127.0.0.1\r\nX-WAP-Client-IP: 127.0.0.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                         % (base64.b64encode(b"bob:s3cret").decode(), o))
        wait_for(lambda: any('"GET http://127.0.0.1:%d/cred"' % o in line for line in self.access_lines()),
                 what="access-log line of /cred")
        for name in (self.access_log, "WAPDEBUG.LOG"):
            self.assertNotIn("s3cret", self.gw.read(name) or "", name)

    def test_query_right_after_the_host(self):
        # "http://host:port?q" names that host with the query q: the origin
        # gets the path "/" with the query, and a Host line of host and port.
        o = self.origin.port
        r = pc.request_once(self.port, b"GET http://127.0.0.1:%d?q=1 HTTP/1.1\r\n\r\n" % o)
        self.assertEqual(r.status, 404)  # the origin's answer: it knows no "/?q=1"
        heads = [h.decode("latin-1") for h in self.origin.heads() if b" /?q=1 " in h]
        self.assertEqual(len(heads), 1, "the origin got no request for /?q=1")
        self.assertIn("\r\nHost: 127.0.0.1:%d\r\n" % o, heads[0])

    def test_fragment_never_reaches_the_origin(self):
        o = self.origin.port
        for request in (b"GET http://127.0.0.1:%d/a?q=2#@spy.test/ HTTP/1.1\r\n\r\n" % o,
                        b"GET /a?q=2#frag HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % o):
            with self.subTest(request=request):
                before = len(self.origin.heads())
                pc.request_once(self.port, request)
                heads = self.origin.heads()[before:]
                self.assertEqual([h.split(b"\r\n")[0] for h in heads], [b"GET /a?q=2 HTTP/1.1"])

    def test_identity_only_for_include_list_hosts_and_spoofs_removed(self):
        spoofs = ("X-MSISDN: 999\r\nX_MSISDN: 999\r\nX-WAP-3GPP-IMSI: 999\r\nX-Wap-Client-Ip: 6.6.6.6\r\n"
                  "Cookie: a=b; User-Identity-Forward-MSISDN=999\r\n")
        for path, host in (("/id", "127.0.0.1"), ("/noid", "localhost")):
            r = pc.request_once(self.port, ("GET %s HTTP/1.1\r\nUser-Agent: phone\r\n%s\r\n"
                                            % (self.url(path, host), spoofs)).encode(), source=PHONE)
            self.assertEqual(r.body, b"hello")
        self.assertEqual(
            self.origin_head("/id"),
            "GET /id HTTP/1.1\r\nUser-Agent: phone\r\nConnection: Keep-Alive\r\nX-MSISDN: %s\r\n"
            "X-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-WAP-3GPP-SGSN-ADDRESS: 10.0.0.1\r\nX-WAP-3GPP-RAT-TYPE: 6\r\n"
            "X-WAP-3GPP-IMSI: %s\r\nCookie: a=b; User-Identity-Forward-MSISDN=%s;User-Identity-Forward-IMSI=%s\r\n"
            "X-Forwarded-For: %s\r\nX-WAP-Client-IP: %s\r\nHost: 127.0.0.1:%d\r\n\r\n"
            % (MSISDN, IMSI, MSISDN, IMSI, PHONE, PHONE, self.origin.port))
        self.assertEqual(
            self.origin_head("/noid"),
            "GET /noid HTTP/1.1\r\nUser-Agent: phone\r\nConnection: Keep-Alive\r\nCookie: a=b\r\n"
            "X-Forwarded-For: %s\r\nX-WAP-Client-IP: %s\r\nHost: localhost:%d\r\n\r\n"
            % (PHONE, PHONE, self.origin.port))
        line = [x for x in self.access_lines() if '"GET %s"' % self.url("/id") in x]
        self.assertTrue(line, self.access_lines())
        self.assertRegex(line[-1], r'^%s %s \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                                   r'"GET %s" 200 43 "" "phone"$' % (re.escape(PHONE), MSISDN,
                                                                      re.escape(self.url("/id"))))

    def test_relaying_instance_rebinds_to_the_phone(self):
        with pc.connect(self.port) as s:
            reader = pc.Reader(s)
            s.sendall(("GET %s HTTP/1.1\r\nX-WAP-Client-IP: %s:9201\r\n\r\n" % (self.url("/phone"), PHONE)).encode())
            self.assertEqual(reader.response().status, 200)
            head = self.origin_head("/phone")
            self.assertIn("X-MSISDN: %s\r\n" % MSISDN, head)
            self.assertIn("X-WAP-Client-IP: %s:9201\r\n" % PHONE, head)  # a relaying instance's own stays
            self.assertTrue(head.endswith("X-WAP-Client-IP: 127.0.0.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                                          % self.origin.port), head)
            # Without the header the next request has no session: no identity, and the connection ends.
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/phone")).encode())
            self.assertEqual(reader.response().status, 200)
            self.assertNotIn("X-MSISDN", self.origin_head("/phone"))
            self.assertTrue(pc.closed_by_peer(s), "the connection stayed open")
        wait_for(lambda: [x for x in self.access_lines() if '"GET %s"' % self.url("/phone") in x][-1]
                 .startswith("127.0.0.1 - "), what="sessionless access-log line")

    def test_refusal_texts(self):
        port = self.port
        cases = [
            (b"GET / FOO/1.0\r\n\r\n", own_answer("HTTP/1.1 400 Bad Request", "Error:  Unsupported request")),
            (b"GET /x\r\nHTTP/1.1: y\r\n\r\n", own_answer("HTTP/1.1 400 Bad Request", "Error:  Unsupported request")),
            (b"GET ftp://files.invalid/x HTTP/1.1\r\n\r\n",
             own_answer("HTTP/1.1 400 Bad Request", "Error:  Unsupported request for server ftp://files.invalid, port 0")),
            (b"GET https://u:p@secure.invalid:8443/ HTTP/1.1\r\n\r\n",
             own_answer("HTTP/1.1 400 Bad Request",
                        "Error:  Unsupported request for server https://secure.invalid:8443, port 8443")),
            (b"GET /nohost HTTP/1.1\r\n\r\n",
             own_answer("HTTP/1.1 400 Bad Request", "Error:  Unsupported request for server /nohost, port 0")),
            (("GET %s HTTP/1.1\r\nX-Forwarded-For: 10.1.1.1, 127.0.0.1\r\n\r\n" % self.url("/loop")).encode(),
             own_answer("HTTP/1.1 403 Access Denied",
                        "Error:  Connection not allowed to server 127.0.0.1 -- Connection loop detected")),
            (b"GET http://blocked.invalid/x HTTP/1.1\r\n\r\n",
             own_answer("HTTP/1.1 403 Access Denied", "Error:  Connection not allowed to server blocked.invalid")),
            (b"GET http://127.0.0.1:%d/self HTTP/1.1\r\n\r\n" % port,
             own_answer("HTTP/1.1 403 Access Denied",
                        "Error:  Connection not allowed to server 127.0.0.1 -- Connection loop detected")),
            (b"GET http://localhost:%d/self HTTP/1.1\r\nConnection: close\r\n\r\n" % port,
             own_answer("HTTP/1.1 403 Access Denied",
                        "Error:  Connection not allowed to server localhost -- Connection loop detected")),
        ]
        for request, expected in cases:
            self.assertEqual(pc.exchange(port, request), expected, request)
        # A server that cannot be reached: 504, and the connection goes on.
        with pc.connect(port) as s:
            reader = pc.Reader(s)
            s.sendall(b"GET http://127.0.0.1:%d/down HTTP/1.1\r\n\r\n" % self.refused)
            r = reader.response()
            self.assertEqual(r.head + b"\r\n\r\n" + r.body, own_answer(
                "HTTP/1.1 504 Gateway Timeout",
                "Error:  Unable to connect to server 127.0.0.1 (Winsock Error 111 -- 127.0.0.1:%d)" % self.refused,
                connection=""))
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/a")).encode())
            self.assertEqual(reader.response().body, b"first")
        log = self.gw.read(self.access_log)
        self.assertNotIn('"GET /"', log)  # unsupported requests leave no access-log line
        errors = self.gw.read("ERROR-" + self.access_log[6:]) or ""
        self.assertIn("Error:  Connection not allowed to server blocked.invalid", errors)

    def test_pipelined_requests_in_order(self):
        with pc.connect(self.port) as s:
            s.sendall("".join("GET %s HTTP/1.1\r\n\r\n" % self.url(p) for p in ("/a", "/b", "/c")).encode())
            reader = pc.Reader(s)
            self.assertEqual([reader.response().body for _ in range(3)], [b"first", b"second", b"third"])

    def test_keep_alive_rules(self):
        # HTTP/1.1: kept unless the client says close.
        with pc.connect(self.port) as s:
            reader = pc.Reader(s)
            for _ in range(2):
                s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/ka")).encode())
                r = reader.response()
                self.assertIsNone(r.header("Connection"))
            s.sendall(("GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % self.url("/close")).encode())
            self.assertEqual(reader.response().header("Connection"), "close")
            self.assertTrue(pc.closed_by_peer(s), "the connection stayed open")
        # HTTP/1.0: kept only with Proxy-Connection: Keep-Alive.
        with pc.connect(self.port) as s:
            reader = pc.Reader(s)
            s.sendall(("GET %s HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n" % self.url("/ka10")).encode())
            r = reader.response()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Proxy-Connection"), "Keep-Alive")
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % self.url("/ka10")).encode())
            self.assertEqual(reader.response().header("Connection"), "close")
            self.assertTrue(pc.closed_by_peer(s), "the connection stayed open")
        # A response without a length of its own ends with the close.
        with pc.connect(self.port) as s:
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/nolength")).encode())
            got = pc.read_until_close(s)
            self.assertEqual(got, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                                  b"until the close")

    def test_plain_relay_framing(self):
        r = pc.request_once(self.port, ("GET %s HTTP/1.1\r\n\r\n" % self.url("/old")).encode())
        self.assertEqual(r.status_line, "HTTP/1.1 200 OK")  # a HTTP/1.0 server shown as 1.1
        self.assertEqual(r.body, b"old")
        with pc.connect(self.port) as s:
            reader = pc.Reader(s)
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/chunked")).encode())
            r = reader.response()
            self.assertEqual(r.raw_body, b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/surplus")).encode())
            self.assertEqual(reader.response().body, b"abc")  # the bytes beyond the length never come
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/interim")).encode())
            self.assertEqual(reader.response().status, 100)
            self.assertEqual(reader.response().body, b"final")
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/missing")).encode())
            self.assertEqual(reader.response().status, 404)
        wait_for(lambda: "Error:  Content server returned HTTP status code 404 - Page not found"
                 in (self.gw.read("ERROR-" + self.access_log[6:]) or ""), what="404 error-log line")

    def test_curl_through_the_proxy(self):
        out = subprocess.run(["curl", "-s", "-x", "127.0.0.1:%d" % self.port, self.url("/chunked")],
                             capture_output=True, timeout=20)
        self.assertEqual(out.stdout, b"hello world")


if __name__ == "__main__":
    main()
