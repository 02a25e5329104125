"""Cookies kept for WAP phones by the running gateway: a scripted origin sets
session and persistent cookies, the phone's next requests carry them back,
the subscriber's cookie file holds the persistent ones (folders 0700, file
0600), the subscriber's next session and a restarted gateway read it back,
a Set-Cookie with a past expires removes one, and a client known only by
the fake MSISDN keeps its cookies for the session without any file.

Phones: 127.0.0.2 is the subscriber 4917055501 (a RADIUS accounting start),
127.0.0.3 is unknown and gets RadiusFakeMSISDN."""
# ctest-timeout: 90
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import radclient as rc  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-e2e-secret"
MSISDN = "4917055501"
FAKE_MSISDN = "4900000000"
SUBSCRIBER, UNKNOWN = "127.0.0.2", "127.0.0.3"
FUTURE = "Wed, 09 Jun 2032 10:18:14 GMT"  # 7571C066
COOKIE_FILE = "COOKIES/491705/4917055501-cookies.DAT"


def answer(request):
    """/login sets a persistent and a session cookie, /shop/login a persistent
    one for /shop; /logout expires the first; anything else answers plainly."""
    headers = []
    if request.path == "/login":
        headers = ["Set-Cookie: sid=abc123; path=/; expires=" + FUTURE, "Set-Cookie: theme=dark"]
    elif request.path == "/shop/login":
        headers = ["Set-Cookie: lang=de; Path=/shop; Expires=" + FUTURE]
    elif request.path == "/logout":
        headers = ["Set-Cookie: sid=deleted; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT"]
    return o.response("204 No Content", headers)


class CookiesTest(unittest.TestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(answer=answer)
        cls.acct_port = rc.free_udp_port()
        cls.settings = {"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct_port),
            "RadiusServerPort": str(rc.free_udp_port()),
            "RadiusFakeMSISDN": FAKE_MSISDN,
        }}
        cls.first = None
        cls.gw = cls.start_gateway()

    @classmethod
    def start_gateway(cls, directory=None):
        gw = Gateway(settings=cls.settings, directory=directory).start()
        cls.gw = gw
        gw.wait_started()
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct_port in cls.debug_log(),
                 what="accounting socket")
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")
        start = rc.packet(rc.ACCOUNTING_REQUEST, 1, [
            rc.u32(rc.ACCT_STATUS_TYPE, rc.START), rc.ipv4(rc.FRAMED_IP_ADDRESS, SUBSCRIBER),
            rc.attr(rc.CALLING_STATION_ID, MSISDN)], authenticator=bytes(16))
        client = rc.Client()
        try:
            assert client.exchange(cls.acct_port, rc.sign_accounting(start, SECRET)) is not None, \
            "no Accounting-Response"
        finally:
            client.close()
        return gw

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0, cls.gw.output()
        finally:
            cls.gw.cleanup()
            if cls.first is not None:
                cls.first.cleanup()
            cls.origin.stop()

    @classmethod
    def debug_log(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")
        self.phones = []

    def tearDown(self):
        for phone in self.phones:
            phone.close()

    def phone(self, address):
        phone = w.Phone(address)
        self.phones.append(phone)
        phone.connect(1)
        return phone

    def cookies_sent(self, phone, tid, path):
        """Fetches path and returns the Cookie header values the origin got."""
        before = self.origin.count()
        reply = phone.get(tid, self.origin.url(path))
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual(reply.status, 0x24)  # 204
        return self.origin.wait_requests(before + 1)[before].header("Cookie")

    def mode(self, name):
        return stat.S_IMODE(os.stat(self.gw.path(name)).st_mode)

    def test_1_cookies_go_back_with_the_next_requests_and_persistent_ones_to_the_file(self):
        phone = self.phone(SUBSCRIBER)
        self.assertEqual(self.cookies_sent(phone, 2, "/login"), [])
        self.assertEqual(self.cookies_sent(phone, 3, "/shop/login"), ["theme=dark; sid=abc123"])
        self.assertEqual(self.cookies_sent(phone, 4, "/shop/item"), ["lang=de; theme=dark; sid=abc123"])
        self.assertEqual(self.cookies_sent(phone, 5, "/news"), ["theme=dark; sid=abc123"])
        self.assertEqual(self.gw.read(COOKIE_FILE),
                         "127.0.0.1;/shop;lang;de;7571C066\r\n127.0.0.1;/;sid;abc123;7571C066\r\n")
        self.assertEqual((self.mode("COOKIES"), self.mode("COOKIES/491705"), self.mode(COOKIE_FILE)),
                         (0o700, 0o700, 0o600))

    def test_2_the_next_session_reads_the_file_and_a_past_expires_removes_a_cookie(self):
        phone = self.phone(SUBSCRIBER)  # another port: a session of its own
        self.assertEqual(self.cookies_sent(phone, 2, "/shop/cart"), ["lang=de; sid=abc123"])
        self.assertEqual(self.cookies_sent(phone, 3, "/logout"), ["sid=abc123"])
        self.assertEqual(self.cookies_sent(phone, 4, "/shop/cart"), ["lang=de"])
        self.assertEqual(self.gw.read(COOKIE_FILE), "127.0.0.1;/shop;lang;de;7571C066\r\n")

    def test_3_a_client_with_the_fake_msisdn_keeps_its_cookies_without_a_file(self):
        phone = self.phone(UNKNOWN)
        self.cookies_sent(phone, 2, "/login")
        self.cookies_sent(phone, 3, "/shop/login")
        self.assertEqual(self.cookies_sent(phone, 4, "/shop/item"), ["lang=de; theme=dark; sid=abc123"])
        self.assertEqual(sorted(os.listdir(self.gw.path("COOKIES"))), ["491705"])
        # The fake number is the user of its access-log lines: the session had it.
        self.assertIn(FAKE_MSISDN, self.gw.read(self.gw.access_log_name()))

    def test_4_a_restarted_gateway_reads_the_file_back(self):
        self.assertEqual(self.gw.stop(), 0)
        CookiesTest.first = self.gw
        self.start_gateway(directory=self.first.dir)
        phone = self.phone(SUBSCRIBER)
        self.assertEqual(self.cookies_sent(phone, 2, "/shop/"), ["lang=de"])
        self.assertEqual(self.cookies_sent(phone, 3, "/"), [])


if __name__ == "__main__":
    main()
