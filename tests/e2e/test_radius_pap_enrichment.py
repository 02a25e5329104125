"""One full gateway that checks RADIUS passwords and enriches requests.

PAP through the system's radclient against the authentication port, with
RequirePasswordRadius on and the accounts of USERS.TXT: the right password
gets an Access-Accept with an address of the NAS's pool, a wrong one an
Access-Reject; a stored password longer than 16 characters is compared
whole (one that differs only after the 16th character, or its first 16
characters alone, are rejected); an address line of USERS.TXT is no account.

Header enrichment: a radclient accounting start makes the gateway ask a
python http.server for the subscriber's header lines; requests to a host of
the HHE list carry them, through the HTTP proxy (curl -x) and on the WAP
road (a WSP Get), a host of the custom list carries the custom service's
line instead (asked once per subscriber and entry), and other hosts carry
neither. The identity list is empty, so no MSISDN leaves with them. A
burst of parallel proxy requests while interim updates re-enrich the same
subscriber gives every request its lines.
"""
# ctest-tsan: yes
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
import wapclient as w  # noqa: E402
from enrichment import EnrichmentService  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-pap-secret"
LONG_PASSWORD = "0123456789abcdef-one"  # 20 characters
USERS = ("alice, alice-pw\r\n"
         "longpass, %s\r\n"
         "10.1.0.0, 255.255.0.0\r\n"
         "255.255.255.255, 0.0.0.0\r\n" % LONG_PASSWORD)
PROXY_PHONE = "127.0.0.5"  # the subscribers' client addresses
WAP_PHONE = "127.0.0.6"
BURST_PHONE = "127.0.0.7"
HHE_LINES = ["X-Sub-Tier: gold", "X-Sub-Id: 77"]
CUSTOM_LINE = "X-Custom-Token: t-%s"  # with the phone number


def enrichment_answer(path):
    if "Type=CustomHHE" in path:
        number = path.split("PhoneNumber=")[1].split("&")[0]
        return (CUSTOM_LINE % number).encode() + b"\r\n"
    return "\r\n".join(HHE_LINES).encode() + b"\r\n"


class PapAndEnrichmentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = EnrichmentService(enrichment_answer)
        answer = lambda request: o.response("204 No Content")  # noqa: E731
        cls.origin = o.Origin(answer=answer)                    # hosts 127.0.0.1 and localhost
        cls.other = o.Origin(answer=answer, host="127.0.0.2")  # host 127.0.0.2
        cls.acct_port = rc.free_udp_port()
        cls.auth_port = rc.free_udp_port()
        cls.proxy_port = pc.free_tcp_port()
        cls.gw = Gateway(settings={
            "TOLVA": {
                "Debug": "Yes",
                "IPAddress": "127.0.0.1",
                "HttpProxyPort": str(cls.proxy_port),
                "EnableRadius": "Yes",
                "RadiusSecret": SECRET,
                "RadiusAccountingPort": str(cls.acct_port),
                "RadiusServerPort": str(cls.auth_port),
                "RequirePasswordRadius": "Yes",
                "HHECallbackURL": cls.service.url("/hhe"),
                "IncludeHHEForDomain1": "127.0.0.1",
                "CustomHHEForDomain1": "localhost",
            },
            "RadiusNASIP-127.0.0.1": {"AddressPool1": "10.60.0.1-9"},
        })
        cls.gw.write("USERS.TXT", USERS)
        cls.gw.start()
        cls.gw.wait_started()
        for text in ("Listen for Radius Authentication requests on port %d" % cls.auth_port,
                     "Listen for Radius Accounting requests on port %d" % cls.acct_port,
                     "Binding to IP Address 127.0.0.1"):
            wait_for(lambda: text in cls.debug(), what=text)
        cls.gw.wait_proxy_listener(cls.proxy_port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.stop()
            cls.other.stop()
            cls.service.stop()

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    # --- PAP ---

    def auth(self, user, password):
        code, out = rc.radclient(self.auth_port, "auth", SECRET,
                                 'User-Name = "%s", User-Password = "%s", NAS-Port = 1' % (user, password))
        if "Received Access-Accept" in out:
            self.assertEqual(code, 0, out)
            return "accept", out
        self.assertIn("Received Access-Reject", out)
        return "reject", out

    def test_pap_against_the_user_file(self):
        cases = [
            ("alice", "alice-pw", "accept"),
            ("alice", "alice-px", "reject"),
            ("alice", "", "reject"),
            ("ALICE", "alice-pw", "accept"),  # user names in any case, passwords byte for byte
            ("alice", "ALICE-PW", "reject"),
            ("nobody", "alice-pw", "reject"),
            # Longer than one 16-byte block: the whole password counts.
            ("longpass", LONG_PASSWORD, "accept"),
            ("longpass", LONG_PASSWORD[:16] + "-two", "reject"),
            ("longpass", LONG_PASSWORD[:16], "reject"),
            ("longpass", LONG_PASSWORD + "x", "reject"),
            # Address lines name trusted clients; they are no credentials.
            ("10.1.0.0", "255.255.0.0", "reject"),
            ("255.255.255.255", "0.0.0.0", "reject"),
        ]
        accepted = []
        for user, password, want in cases:
            got, out = self.auth(user, password)
            self.assertEqual(got, want, "%s / %r: %s" % (user, password, out))
            if got == "accept":
                self.assertIn("Service-Type = Framed-User", out)
                self.assertIn("Framed-IP-Address = 10.60.0.%d" % (len(accepted) + 1), out)
                accepted.append(user)
            else:
                # A reject carries no attribute at all.
                self.assertNotIn("Framed-IP-Address", out)
                self.assertNotIn("Service-Type", out)
        self.assertEqual(accepted, ["alice", "ALICE", "longpass"])
        self.assertEqual(self.debug().count("Password is ok"), 3)

    # --- header enrichment ---

    def start_subscriber(self, address, msisdn, user):
        rc.accounting_start(self.acct_port, SECRET, address, msisdn, user=user)
        wait_for(lambda: "Radius:  IP Address %s = Phone Number %s (%s)" % (address, msisdn, user) in self.debug(),
                 what="subscriber %s" % address)

    def curl(self, url):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", PROXY_PHONE,
                              "-x", "127.0.0.1:%d" % self.proxy_port, "-H", "X-MSISDN: 999", url],
                             capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"204", out.stderr)

    def fetched(self, origin, fetch):
        """The request that fetch() brought to origin."""
        before = origin.count()
        fetch()
        return origin.wait_requests(before + 1)[before]

    def enrichment_lines(self, request):
        names = ("x-sub-", "x-custom-", "x-msisdn", "x-wap-3gpp-")
        return [line for line in request.lines[1:] if line.lower().startswith(names)]

    def test_enrichment_through_the_proxy(self):
        self.start_subscriber(PROXY_PHONE, "4917055", "hhe-proxy")
        self.assertIn("/hhe?Type=HHE&PhoneNumber=4917055&UserName=hhe-proxy&AssignedIP=%s" % PROXY_PHONE,
                      self.service.paths)
        included = self.fetched(self.origin, lambda: self.curl(self.origin.url("/proxy-hhe")))
        self.assertEqual(self.enrichment_lines(included), HHE_LINES)
        # The HHE lines follow the client's own and come before the proxy's.
        lines = included.lines
        self.assertEqual(lines[lines.index(HHE_LINES[0]) + 2], "X-Forwarded-For: %s" % PROXY_PHONE)

        calls = len(self.service.paths)
        custom = self.fetched(self.origin, lambda: self.curl(self.origin.url("/proxy-custom", "localhost")))
        self.assertEqual(self.enrichment_lines(custom), [CUSTOM_LINE % "4917055"])
        self.assertEqual(self.service.paths[calls:],
                         ["/hhe?Type=CustomHHE&DomainName=localhost&PhoneNumber=4917055&UserName=hhe-proxy"
                          "&AssignedIP=%s" % PROXY_PHONE])
        # The second request for the entry is served from the subscriber's cache.
        again = self.fetched(self.origin, lambda: self.curl(self.origin.url("/proxy-custom2", "localhost")))
        self.assertEqual(self.enrichment_lines(again), [CUSTOM_LINE % "4917055"])
        self.assertEqual(len(self.service.paths), calls + 1)

        other = self.fetched(self.other, lambda: self.curl(self.other.url("/proxy-none")))
        self.assertEqual(self.enrichment_lines(other), [])

    def test_enrichment_on_the_wap_road(self):
        self.start_subscriber(WAP_PHONE, "4917066", "hhe-wap")
        with w.Phone(WAP_PHONE) as phone:
            phone.connect(1)
            tid = iter(range(2, 10))

            def get(origin, url):
                def fetch():
                    reply = phone.get(next(tid), url)
                    self.assertIsInstance(reply, w.Reply)
                    self.assertEqual(reply.status, 0x24)  # 204
                return self.fetched(origin, fetch)

            included = get(self.origin, self.origin.url("/wap-hhe"))
            self.assertEqual(self.enrichment_lines(included), HHE_LINES)
            lines = included.lines
            self.assertEqual(lines[lines.index(HHE_LINES[0]) + 2], "X-Forwarded-For: %s" % WAP_PHONE)
            custom = get(self.origin, self.origin.url("/wap-custom", "localhost"))
            self.assertEqual(self.enrichment_lines(custom), [CUSTOM_LINE % "4917066"])
            other = get(self.other, self.other.url("/wap-none"))
            self.assertEqual(self.enrichment_lines(other), [])

    def test_enrichment_under_parallel_requests_and_updates(self):
        self.start_subscriber(BURST_PHONE, "4917077", "hhe-burst")
        hosts = {"127.0.0.1": HHE_LINES, "localhost": [CUSTOM_LINE % "4917077"]}
        statuses, failures = [], []

        def browse(worker):
            for i in range(8):
                host = sorted(hosts)[(worker + i) % 2]
                url = self.origin.url("/burst-%d-%d" % (worker, i), host)
                try:
                    r = pc.request_once(self.proxy_port, ("GET %s HTTP/1.1\r\n\r\n" % url).encode(),
                                        source=BURST_PHONE)
                    statuses.append(r.status)
                except OSError as e:
                    failures.append(repr(e))

        def update():
            client = rc.Client()
            try:
                for ident in range(10):
                    request = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, ident, [
                        rc.u32(rc.ACCT_STATUS_TYPE, rc.INTERIM_UPDATE), rc.ipv4(rc.FRAMED_IP_ADDRESS, BURST_PHONE),
                        rc.attr(rc.CALLING_STATION_ID, "4917077"), rc.attr(rc.USER_NAME, "hhe-burst")]), SECRET)
                    if client.exchange(self.acct_port, request) is None:
                        failures.append("no answer to interim update %d" % ident)
            finally:
                client.close()

        threads = [threading.Thread(target=browse, args=(n,)) for n in range(6)] + [threading.Thread(target=update)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(statuses, [204] * 48)
        burst = [r for r in self.origin.wait_requests(1) if r.path.startswith("/burst-")]
        self.assertEqual(len(burst), 48)
        for request in burst:
            host = request.header("Host")[0].rpartition(":")[0]
            self.assertEqual(self.enrichment_lines(request), hosts[host], request.path)


if __name__ == "__main__":
    main()
