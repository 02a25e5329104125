"""The host an upstream proxy (HTTPProxy) is asked for is the host the gateway
checked. The upstream in this test reads every target as RFC 3986 does (the
authority ends at the first '/', '?' or '#', the userinfo at the last '@'; a
CONNECT target is read as an authority too) and drops one trailing dot, as
real proxies do; it goes on only to loopback addresses and records what it
was asked for and what it reached.

From a client at 10.200.0.1 (an address added to lo inside this test's own
network namespace) none of the crafted targets, GET or CONNECT, nor a phone's
WAP request of that kind, reaches anything on this host; a request for
"spy.test?@content.example" never goes up as one for spy.test with the
subscriber's number. Ordinary requests keep working: a client on 127.0.0.1
reaches its loopback origin through the upstream, content.example gets the
number, and "http://example.test?x=1" is read as host example.test with the
query x=1 (by the proxy and on the WAP road alike).

URL readers (browsers, many libraries and proxies) take a hexadecimal part
without digits for 0: "0x7f.0x.0x.1" and "0x" name this host, "0xa.0x.0x.5"
the blocked 10.0.0.5; each gets 403 (0x43 on the WAP road) and none goes up.
Whatever the client's Host lines say, the upstream gets exactly one, naming
the host checked; a Host value with a blank, a tab or a fold gets 400; no
fragment goes up."""
# ctest-timeout: 120
import os
import socket
import subprocess
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
import tunnelpeers as tp  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, own_namespace, wait_for  # noqa: E402

OUTSIDE = "10.200.0.1"  # the subscriber's address, on lo inside this test's namespace only
BLOCKED = "10.0.0.5"  # never dialled: the upstream goes on only to loopback addresses
SECRET = "kavrix-authority"
MSISDN = "4917012345678"
PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"


class AuthorityUpstream(tp.Server):
    """Reads targets as RFC 3986 does, drops one trailing dot, and connects only
    to loopback addresses: a GET is sent on as one HTTP/1.0 request, a CONNECT
    answered with an open tunnel that echoes; anything else gets 502. Records
    each request as (method, host, port, query, header lines in lower case),
    its target as sent, and each loopback connection it made."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.targets = []
        self.reached = []
        super().__init__(self._serve)

    def seen(self):
        with self.lock:
            return list(self.requests), list(self.reached)

    def targets_since(self, count):
        with self.lock:
            return self.targets[count:]

    def _serve(self, c):
        head, _ = tp.read_head(c)
        lines = head.decode("latin-1").split("\r\n")
        if " " not in lines[0]:
            return
        method, target = lines[0].split(" ")[:2]
        url = urllib.parse.urlsplit(target if method != "CONNECT" else "//" + target)
        try:
            host, port = url.hostname or "", url.port or (443 if method == "CONNECT" else 80)
        except ValueError:
            host, port = "", 0
        if host.endswith("."):
            host = host[:-1]
        headers = [line.lower() for line in lines[1:] if line]
        with self.lock:
            self.requests.append((method, host, port, url.query, headers))
            self.targets.append(target)
        try:
            address = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM)[0][4]
            if not tp.on_loopback(address[0]):
                raise OSError("not on loopback")
            server = socket.create_connection(address[:2], timeout=10)
        except (OSError, ValueError, UnicodeError):
            c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with self.lock:
            self.reached.append((method, address[0], port))
        with server:
            if method == "CONNECT":
                c.sendall(tp.ConnectUpstream.OPEN)
                tp.echo(c)
                return
            path = (url.path or "/") + ("?" + url.query if url.query else "")
            server.sendall(b"GET %s HTTP/1.0\r\nHost: x\r\n\r\n" % path.encode("latin-1"))
            r = pc.Reader(server).response()
            c.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                      % (r.status, len(r.body), r.body))


def msisdn_of(headers):
    return [h for h in headers if h.startswith("x-msisdn:")]


class ProxyAuthorityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not own_namespace():
            raise unittest.SkipTest("needs root in the test's own network namespace to add a test address")
        subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], check=True)
        cls.origin = pc.Origin({"/x": PAGE, "/": PAGE, "/x/": PAGE})
        cls.origin80 = pc.Origin({"/": PAGE, "/x/": PAGE}, port=80)  # the port a URL without one names
        cls.upstream = AuthorityUpstream()
        cls.port = pc.free_tcp_port()
        cls.acct = rc.free_udp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "HTTPProxy": "127.0.0.1:%d" % cls.upstream.port,
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct),
            "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "content.example",
            "BlockedHost1": BLOCKED,
        }})
        cls.gw.start_proxy(cls.port)
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct
                 in (cls.gw.read("WAPDEBUG.LOG") or ""), what="accounting socket")
        rc.accounting_start(cls.acct, SECRET, OUTSIDE, MSISDN)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.upstream.close()
            cls.origin.close()
            cls.origin80.close()
            subprocess.run(["ip", "addr", "del", OUTSIDE + "/32", "dev", "lo"], check=False)

    def get(self, url, source):
        return pc.request_once(self.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode(), source=source)

    def connect(self, target, source):
        with pc.connect(self.port, source=source) as s:
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode())
            return pc.Reader(s).response(head_request=True)

    def asked_since(self, count):
        return self.upstream.seen()[0][count:]

    def origin_count(self):
        with self.origin.lock, self.origin80.lock:
            return len(self.origin.requests) + len(self.origin80.requests)

    def phone_get(self, phone, tid, url):
        reply = phone.connectionless(tid, w.wsp_get(url.encode()))
        self.assertIsNotNone(reply, url)
        return reply

    def test_crafted_targets_reach_nothing_on_this_host(self):
        o = self.origin.port
        gets = ["http://127.0.0.1:%d?@outside.test/x" % o, "http://127.0.0.1:%d#@outside.test/x" % o,
                "http://localhost:%d?@outside.test/x" % o, "http://127.0.0.1.:%d/x" % o, "http://127.0.0.1?x/"]
        connects = ["127.0.0.1:%d?@outside.test:443" % o, "127.0.0.1:%d#@outside.test:443" % o,
                    "127.0.0.1:%d/@outside.test:443" % o, "127.0.0.1.:443"]
        phone_urls = ["http://127.0.0.1.:%d/x" % o, "http://localhost.:%d/x" % o, "http://127.0.0.1?x/",
                      "http://127.0.0.1#x/"]
        before = self.origin_count()
        for url in gets:
            with self.subTest(get=url):
                _, reached = self.upstream.seen()
                r = self.get(url, OUTSIDE)
                self.assertIn(r.status, (400, 403), (r.head, r.body))
                self.assertEqual(self.upstream.seen()[1], reached, "the upstream reached this host")
        for target in connects:
            with self.subTest(connect=target):
                _, reached = self.upstream.seen()
                r = self.connect(target, OUTSIDE)
                self.assertIn(r.status, (400, 403), (r.head, r.body))
                self.assertEqual(self.upstream.seen()[1], reached, "the upstream opened a tunnel on this host")
        with w.Phone(OUTSIDE) as phone:
            for tid, url in enumerate(phone_urls, start=1):
                with self.subTest(phone=url):
                    _, reached = self.upstream.seen()
                    reply = self.phone_get(phone, tid, url)
                    self.assertIn(reply.status, (0x40, 0x43), reply)  # 400 or 403
                    self.assertEqual(self.upstream.seen()[1], reached, "the upstream reached this host")
        self.assertEqual(self.origin_count(), before, "nothing reached the loopback origins")

    def test_number_only_for_the_host_checked(self):
        for road in ("proxy", "phone"):
            with self.subTest(road=road):
                seen = len(self.upstream.seen()[0])
                if road == "proxy":
                    self.get("http://spy.test?@content.example/", OUTSIDE)
                    self.get("http://content.example/", OUTSIDE)
                else:
                    with w.Phone(OUTSIDE) as phone:
                        self.phone_get(phone, 11, "http://spy.test?@content.example/")
                        self.phone_get(phone, 12, "http://content.example/")
                asked = self.upstream.seen()[0][seen:]
                self.assertEqual([(method, host) for method, host, _, _, _ in asked],
                                 [("GET", "spy.test"), ("GET", "content.example")])
                self.assertEqual(msisdn_of(asked[0][4]), [], "the number went up for spy.test")
                self.assertEqual(msisdn_of(asked[1][4]), ["x-msisdn: " + MSISDN])
                if road == "proxy":  # sent as the client wrote them
                    self.assertEqual(self.upstream.targets_since(seen),
                                     ["http://spy.test?@content.example/", "http://content.example/"])

    def test_ordinary_requests_are_unchanged(self):
        o = self.origin.port
        # A client of this host keeps its loopback destinations; the upstream
        # is asked for the host the gateway read, without its trailing dot.
        seen = len(self.upstream.seen()[0])
        for url in ("http://127.0.0.1:%d/x" % o, "http://127.0.0.1.:%d/x" % o):
            r = self.get(url, "127.0.0.1")
            self.assertEqual((r.status, r.body), (200, b"page"), url)
        self.assertEqual(self.upstream.targets_since(seen), ["http://127.0.0.1:%d/x" % o] * 2)
        with w.Phone("127.0.0.1") as phone:
            reply = self.phone_get(phone, 21, "http://127.0.0.1:%d/x" % o)
            self.assertEqual((reply.status, reply.body), (0x20, b"page"))
        # A query right after the host is the query of that host.
        for road in ("proxy", "phone"):
            with self.subTest(road=road):
                seen = len(self.upstream.seen()[0])
                if road == "proxy":
                    self.get("http://example.test?x=1", OUTSIDE)
                else:
                    with w.Phone(OUTSIDE) as phone:
                        self.phone_get(phone, 22, "http://example.test?x=1")
                asked = self.upstream.seen()[0][seen:]
                self.assertEqual([(method, host, port, query) for method, host, port, query, _ in asked],
                                 [("GET", "example.test", 80, "x=1")])
                if road == "proxy":  # the client's own bytes
                    self.assertEqual(self.upstream.targets_since(seen), ["http://example.test?x=1"])
        # A CONNECT goes up for the host and port the gateway checked.
        seen = len(self.upstream.seen()[0])
        self.connect("secure.example.:443", OUTSIDE)
        self.connect("secure.example", OUTSIDE)
        self.assertEqual(self.upstream.targets_since(seen), ["secure.example:443"] * 2)

    def test_empty_hex_parts_are_numbers(self):
        # 0x7f.0x.0x.1, 0x, 0x.0x.0x.0x and 0X7F.1 name this host, 0xa.0x.0x.5
        # the blocked host; 0X7F.1 was refused before as well.
        o = self.origin.port
        gets = ["http://0x7f.0x.0x.1:%d/x" % o, "http://0x:%d/x" % o, "http://0x.0x.0x.0x:%d/x" % o,
                "http://0X7F.1:%d/x" % o, "http://0xa.0x.0x.5/x", "http://0xa.0x.0x.5:%d/x" % o]
        connects = ["0x7f.0x.0x.1:443", "0x:443", "0x7f.0x.0x.1:%d" % o, "0xa.0x.0x.5:443"]
        phone_urls = ["http://0x7f.0x.0x.1:%d/x" % o, "http://0x:%d/x" % o, "http://0xa.0x.0x.5/x"]
        before = self.origin_count()
        for url in gets:
            with self.subTest(get=url):
                seen = len(self.upstream.seen()[0])
                self.assertEqual(self.get(url, OUTSIDE).status, 403)
                self.assertEqual(self.asked_since(seen), [], "forwarded")
        for target in connects:
            with self.subTest(connect=target):
                seen = len(self.upstream.seen()[0])
                self.assertEqual(self.connect(target, OUTSIDE).status, 403)
                self.assertEqual(self.asked_since(seen), [], "forwarded")
        with w.Phone(OUTSIDE) as phone:
            for tid, url in enumerate(phone_urls, start=31):
                with self.subTest(phone=url):
                    seen = len(self.upstream.seen()[0])
                    self.assertEqual(self.phone_get(phone, tid, url).status, 0x43)
                    self.assertEqual(self.asked_since(seen), [], "forwarded")
        # The blocked host is blocked for a client of this host too.
        seen = len(self.upstream.seen()[0])
        self.assertEqual(self.get("http://0xa.0x.0x.5/x", "127.0.0.1").status, 403)
        self.assertEqual(self.asked_since(seen), [])
        self.assertEqual(self.origin_count(), before, "nothing reached the loopback origins")

    def test_one_host_line_naming_the_host_checked(self):
        # (request, the upstream's Host lines, the number goes with it)
        cases = [
            (b"GET http://content.example/ HTTP/1.1\r\nHost: spy.test\r\n\r\n", ["host: content.example"], True),
            (b"GET http://example.test:8080/x HTTP/1.1\r\nHost: spy.test\r\nhost: other.test\r\n\r\n",
             ["host: example.test:8080"], False),
            (b"GET http://Example.Test:80/x HTTP/1.1\r\n\r\n", ["host: example.test"], False),
            (b"GET /x HTTP/1.1\r\nHost:  content.example \t\r\n\r\n", ["host: content.example"], True),
            (b"GET /x HTTP/1.1\r\nHost: example.test:8080\r\n\r\n", ["host: example.test:8080"], False),
        ]
        for request, hosts, number in cases:
            with self.subTest(request=request):
                seen = len(self.upstream.seen()[0])
                pc.request_once(self.port, request, source=OUTSIDE)
                asked = self.asked_since(seen)
                self.assertEqual(len(asked), 1, "the upstream was not asked")
                self.assertEqual([h for h in asked[0][4] if h.startswith("host:")], hosts)
                self.assertEqual(msisdn_of(asked[0][4]), ["x-msisdn: " + MSISDN] if number else [])
        with w.Phone(OUTSIDE) as phone:
            seen = len(self.upstream.seen()[0])
            self.phone_get(phone, 41, "http://content.example/")
            asked = self.asked_since(seen)
            self.assertEqual([h for h in asked[0][4] if h.startswith("host:")], ["host: content.example"])
            self.assertEqual(msisdn_of(asked[0][4]), ["x-msisdn: " + MSISDN])

    def test_host_value_with_blanks_refused(self):
        for value in (b"good.test 127.0.0.1", b"good.test\t127.0.0.1", b"good.test\r\n 127.0.0.1",
                      b"good.test\x0b127.0.0.1"):
            for target in (b"/x", b"http://good.test/x"):
                with self.subTest(value=value, target=target):
                    seen = len(self.upstream.seen()[0])
                    r = pc.request_once(self.port, b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, value),
                                        source=OUTSIDE)
                    self.assertEqual(r.status, 400)
                    self.assertEqual(self.asked_since(seen), [], "forwarded")

    def test_no_fragment_goes_up(self):
        cases = [(b"GET http://good.test#@evil.test/ HTTP/1.1\r\n\r\n", "http://good.test"),
                 (b"GET http://example.test/x?q=1#frag HTTP/1.1\r\n\r\n", "http://example.test/x?q=1"),
                 (b"GET /x#@evil.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n", "http://example.test/x")]
        for request, sent in cases:
            with self.subTest(request=request):
                seen = len(self.upstream.seen()[0])
                pc.request_once(self.port, request, source=OUTSIDE)
                self.assertEqual(self.upstream.targets_since(seen), [sent])
        with w.Phone(OUTSIDE) as phone:
            for tid, (url, sent) in enumerate([("http://good.test#@evil.test/", "http://good.test:80/"),
                                               ("http://example.test/x?q=1#frag", "http://example.test:80/x?q=1")],
                                              start=51):
                with self.subTest(phone=url):
                    seen = len(self.upstream.seen()[0])
                    self.phone_get(phone, tid, url)
                    self.assertEqual(self.upstream.targets_since(seen), [sent])


if __name__ == "__main__":
    main()
