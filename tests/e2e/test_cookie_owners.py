"""Whose cookies the gateway keeps, and how many: cookies a phone gathered
while RADIUS knew nobody at its address never reach an origin under the
number of the subscriber who later gets the address (connectionless
requests and Invokes on a kept session alike), while an identified phone
keeps its own; a site that sets many large persistent cookies leaves another
site's cookie in place, in memory and across a restart, and the subscriber's
cookie file, rewritten at every change, stays as small as the bound allows.

Phones: 127.0.0.6 is the subscriber 4917000001 from the start; 127.0.0.7
(connectionless) and 127.0.0.8 (connected) are unknown until an accounting
start gives them 4917000002 and 4917000003. Sites: 127.0.0.1 (the identity
headers go there) and the bank at 127.0.0.9."""
# ctest-timeout: 120
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import radclient as rc  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-e2e-secret"
FUTURE = "Wed, 09 Jun 2032 10:18:14 GMT"  # 7571C066
KNOWN, LATE_CL, LATE_CO = "127.0.0.6", "127.0.0.7", "127.0.0.8"
NUMBERS = {KNOWN: "4917000001", LATE_CL: "4917000002", LATE_CO: "4917000003"}
BANK_HOST = "127.0.0.9"
COOKIE_FILE = "COOKIES/491700/4917000001-cookies.DAT"
PER_DOMAIN = 50               # cookies one domain keeps
FLOOD_ROUNDS, FLOOD_EACH = 44, 25  # 1,100 cookies of 1,000 bytes: past the 1 MiB read back
FLOOD_VALUE = "v" * 1000
FLOOD_LINE = len("127.0.0.1;/;f00_00;%s;7571C066\r\n" % FLOOD_VALUE)
BANK_LINE = "127.0.0.9;/;acct;bank-token;7571C066\r\n"


def site_answer(request):
    """/login/<token> sets the session cookie SID=<token>; /flood/<n> sets
    FLOOD_EACH persistent cookies f<n>_<k> of 1,000 bytes; else plain."""
    parts = request.path.split("/")
    headers = []
    if len(parts) == 3 and parts[1] == "login":
        headers = ["Set-Cookie: SID=%s; path=/" % parts[2]]
    elif len(parts) == 3 and parts[1] == "flood":
        n = int(parts[2])
        headers = ["Set-Cookie: f%02d_%02d=%s; path=/; expires=%s" % (n, k, FLOOD_VALUE, FUTURE)
                   for k in range(FLOOD_EACH)]
    return o.response("204 No Content", headers)


def bank_answer(request):
    headers = ["Set-Cookie: acct=bank-token; path=/; expires=" + FUTURE] if request.path == "/open" else []
    return o.response("204 No Content", headers)


class CookieOwnersTest(w.PhoneTestCase):
    first = None

    @classmethod
    def setUpClass(cls):
        cls.site = o.Origin(answer=site_answer)
        cls.bank = o.Origin(answer=bank_answer, host=BANK_HOST)
        cls.acct_port = rc.free_udp_port()
        cls.settings = {"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct_port),
            "RadiusServerPort": str(rc.free_udp_port()),
            "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "127.0.0.1",
            "DisableCookiesToDevice": "Yes",  # the gateway keeps them: small replies to the phone
        }}
        cls.start_gateway()

    @classmethod
    def start_gateway(cls, directory=None):
        cls.gw = Gateway(settings=cls.settings, directory=directory).start()
        cls.gw.wait_started()
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct_port in cls.debug_log(),
                 what="accounting socket")
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")
        cls.identify(KNOWN)

    @classmethod
    def identify(cls, address):
        rc.accounting_start(cls.acct_port, SECRET, address, NUMBERS[address])

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.first is not None:
                cls.first.cleanup()
            cls.site.stop()
            cls.bank.stop()

    def setUp(self):
        super().setUp()
        self.phones = [self.phone]
        self.tid = 1

    def tearDown(self):
        for phone in self.phones:
            phone.close()

    def new_phone(self, address, connect):
        phone = w.Phone(address)
        self.phones.append(phone)
        if connect:
            phone.connect(self.next_tid())
        return phone

    def next_tid(self):
        self.tid += 1
        return self.tid

    def fetch(self, phone, connected, origin, path):
        """Fetches path from origin -> (Cookie values, X-MSISDN values) the origin got."""
        before = origin.count()
        uri = origin.url(path)
        if connected:
            reply = phone.get(self.next_tid(), uri)
        else:
            reply = phone.connectionless(self.next_tid() % 256, w.wsp_get(uri))
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual(reply.status, 0x24)  # 204
        request = origin.wait_requests(before + 1)[before]
        return request.header("Cookie"), request.header("X-MSISDN")

    def file_lines(self):
        return (self.gw.read(COOKIE_FILE) or "").splitlines(keepends=True)

    def test_1_cookies_gathered_while_nobody_was_known_stay_behind(self):
        cases = [("connectionless", LATE_CL, False), ("Invokes on a kept session", LATE_CO, True)]
        for what, address, connected in cases:
            with self.subTest(what):
                phone = self.new_phone(address, connected)
                token = "login-token-" + address
                self.assertEqual(self.fetch(phone, connected, self.site, "/login/" + token), ([], []))
                self.assertEqual(self.fetch(phone, connected, self.site, "/page"), (["SID=" + token], []),
                                 "the unknown phone's own session cookie")
                self.identify(address)
                self.assertEqual(self.fetch(phone, connected, self.site, "/page"), ([], [NUMBERS[address]]),
                                 "another phone's cookie under the subscriber's number")
                self.fetch(phone, connected, self.site, "/login/own-" + address)
                self.assertEqual(self.fetch(phone, connected, self.site, "/page"),
                                 (["SID=own-" + address], [NUMBERS[address]]), "the subscriber's own")

    def test_2_an_identified_phone_keeps_its_cookies(self):
        for what, connected in (("connectionless", False), ("connected", True)):
            with self.subTest(what):
                phone = self.new_phone(KNOWN, connected)
                self.fetch(phone, connected, self.site, "/login/known-" + what)
                self.assertEqual(self.fetch(phone, connected, self.site, "/page"),
                                 (["SID=known-" + what], [NUMBERS[KNOWN]]))

    def test_3_one_site_leaves_another_sites_cookie_and_the_file_stays_small(self):
        phone = self.new_phone(KNOWN, True)
        self.fetch(phone, True, self.bank, "/open")
        self.assertEqual(self.file_lines(), [BANK_LINE])
        largest = 0
        for n in range(FLOOD_ROUNDS):
            self.fetch(phone, True, self.site, "/flood/%d" % n)
            # Every change rewrites the file: its size is the work of one change.
            largest = max(largest, len(self.gw.read(COOKIE_FILE) or ""))
        self.assertLessEqual(largest, PER_DOMAIN * FLOOD_LINE + len(BANK_LINE))
        lines = self.file_lines()
        self.assertIn(BANK_LINE, lines)
        newest = ["f%02d_%02d" % (n, k) for n in range(FLOOD_ROUNDS - 1, -1, -1)
                  for k in range(FLOOD_EACH - 1, -1, -1)][:PER_DOMAIN]
        self.assertEqual([line.split(";")[2] for line in lines if line != BANK_LINE], newest,
                         "the site keeps its newest cookies")
        self.assertEqual(self.fetch(phone, True, self.bank, "/account")[0], ["acct=bank-token"])

    def test_4_the_bank_cookie_survives_a_restart(self):
        before = self.file_lines()
        self.assertEqual(self.gw.stop(), 0)
        CookieOwnersTest.first = self.gw
        self.start_gateway(directory=self.first.dir)
        phone = self.new_phone(KNOWN, True)
        self.assertEqual(self.fetch(phone, True, self.bank, "/account")[0], ["acct=bank-token"])
        self.fetch(phone, True, self.site, "/flood/%d" % FLOOD_ROUNDS)
        names = [line.split(";")[2] for line in self.file_lines()]
        # Read back in its order, so the site's oldest cookies are the ones that go.
        self.assertEqual(names, ["f%02d_%02d" % (FLOOD_ROUNDS, k) for k in range(FLOOD_EACH - 1, -1, -1)]
                         + [line.split(";")[2] for line in before[:PER_DOMAIN - FLOOD_EACH]] + ["acct"])


if __name__ == "__main__":
    main()
