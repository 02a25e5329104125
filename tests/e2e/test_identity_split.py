"""Identity headers in a split deployment: a RADIUSONLY instance and a
NORADIUS instance share one program directory and its TOLVA.INI. The
RADIUS-only instance alone opens the RADIUS port and no HTTP proxy; the
NORADIUS instance opens no RADIUS port, runs the proxy and asks the
RADIUS-only instance (at the accounting port of the shared settings, no
query server configured) for the subscriber behind each client address.

Through the NORADIUS proxy (curl -x from the phone's loopback address to a
python origin that records what it gets): after a radclient accounting
start at the RADIUS-only instance, requests to the include-list host carry
the MSISDN under each name of MSISDNHeader and the 3GPP values, requests to
other hosts carry none, and identity headers that the client sent are
removed everywhere. A new MSISDN for the address shows on the next request;
after an accounting stop, and for a client without a subscriber, requests
leave without identity, until a start makes that client's subscriber known.
"""
# ctest-timeout: 90
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-split-identity"
PHONE = "127.0.0.5"
STRANGER = "127.0.0.9"  # no subscriber behind it
IMSI = "262017654321098"
SPOOFS = ("X-MSISDN: 999", "X-Up-Calling-Line-ID: 999", "X-WAP-3GPP-IMSI: 999", "X-WAP-3GPP-RAT-TYPE: 9")


def identity_lines(request):
    names = ("x-msisdn", "x-nokia-msisdn", "x-up-calling-line-id", "x-wap-3gpp-")
    return [line for line in request.lines[1:] if line.lower().startswith(names)]


class IdentitySplitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gwtest.")
        cls.origin = o.Origin(answer=lambda request: o.response("204 No Content"))
        cls.acct_port = rc.free_udp_port()
        cls.auth_port = rc.free_udp_port()
        cls.proxy_port = pc.free_tcp_port()
        settings = {"TOLVA": {
            "Debug": "Yes",
            "EnableThreadPool": "Yes",
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct_port),
            "RadiusServerPort": str(cls.auth_port),
            "HttpProxyPort": str(cls.proxy_port),
            "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "127.0.0.1",
            "MSISDNHeader": "X-Nokia-MSISDN , X-Up-Calling-Line-ID",
        }}
        # Both copies are made before either program runs.
        cls.radius = Gateway(name="KAVRIXR", args=["-RADIUSONLY"], settings=settings, directory=cls.dir)
        cls.proxy = Gateway(args=["-NORADIUS", "-NOWDP"], settings=settings, directory=cls.dir)
        cls.radius.start()
        cls.proxy.start()
        cls.radius.wait_started("TRLVA-")
        cls.access_log = cls.proxy.wait_started("TOLVA-")
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct_port in cls.rdebug(),
                 what="accounting socket")
        cls.proxy.wait_proxy_listener(cls.proxy_port)

    @classmethod
    def tearDownClass(cls):
        try:
            try:
                cls.proxy.stop_cleanly()
            finally:
                cls.radius.stop_cleanly()
        finally:
            cls.origin.stop()
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def rdebug(cls):
        return cls.radius.read("WRPDEBUG.LOG") or ""

    @classmethod
    def pdebug(cls):
        return cls.proxy.read("WAPDEBUG.LOG") or ""

    def start(self, msisdn, address=PHONE):
        rc.accounting_start(self.acct_port, SECRET, address, msisdn, user="zoe", imsi=IMSI)

    def stop(self, msisdn, address=PHONE):
        code, out = rc.radclient(self.acct_port, "acct", SECRET,
                                 'Acct-Status-Type = Stop, Framed-IP-Address = %s, Calling-Station-Id = "%s"'
                                 % (address, msisdn))
        self.assertEqual(code, 0, out)

    def fetch(self, path, host="127.0.0.1", source=PHONE):
        """The request that reaches the origin for one curl through the NORADIUS proxy."""
        before = self.origin.count()
        cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", source,
               "-x", "127.0.0.1:%d" % self.proxy_port]
        for spoof in SPOOFS:
            cmd += ["-H", spoof]
        out = subprocess.run(cmd + [self.origin.url(path, host)], capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"204", out.stderr)
        return self.origin.wait_requests(before + 1)[before]

    def expected(self, msisdn):
        return ["X-Nokia-MSISDN: %s" % msisdn, "X-Up-Calling-Line-ID: %s" % msisdn,
                "X-WAP-3GPP-SGSN-MCC-MNC: 26201", "X-WAP-3GPP-SGSN-ADDRESS: 10.0.0.1",
                "X-WAP-3GPP-RAT-TYPE: 6", "X-WAP-3GPP-IMSI: %s" % IMSI]

    def access_user(self, path):
        pattern = re.compile(r'^%s (\S+) \[[^]]+\] "GET %s"' % (re.escape(PHONE), re.escape(self.origin.url(path))),
                             re.M)
        match = wait_for(lambda: pattern.search(self.proxy.read(self.access_log) or ""),
                         what="access-log line of " + path)
        return match.group(1)

    def test_identity_through_the_noradius_proxy(self):
        self.each_side_opens_only_its_own_ports()
        self.start("4917111")
        self.assertEqual(identity_lines(self.fetch("/first")), self.expected("4917111"))
        self.assertIn("Radius:  Found IP Address %s : 4917111 - zoe" % PHONE, self.rdebug())
        self.assertEqual(self.access_user("/first"), "4917111")
        # Another host: the client's identity headers are removed, none added.
        self.assertEqual(identity_lines(self.fetch("/other", host="localhost")), [])

        # The address changes hands: the next request carries the new number.
        self.start("4917222")
        self.assertEqual(identity_lines(self.fetch("/second")), self.expected("4917222"))
        self.assertEqual(self.access_user("/second"), "4917222")

        # After the stop the proxy's session of the address is no longer used.
        self.stop("4917222")
        self.assertEqual(identity_lines(self.fetch("/stopped")), [])
        self.assertEqual(self.access_user("/stopped"), "-")
        self.assertEqual(identity_lines(self.fetch("/stranger", source=STRANGER)), [])
        self.assertIn("Radius:  IP Address %s not found" % STRANGER, self.rdebug())
        # A client whose subscriber becomes known later gets its identity then.
        self.start("4917333", address=STRANGER)
        self.assertEqual(identity_lines(self.fetch("/known", source=STRANGER)), self.expected("4917333"))

    def each_side_opens_only_its_own_ports(self):
        self.assertIn("Listen for Radius Authentication requests on port %d" % self.auth_port, self.rdebug())
        self.assertNotIn("WAP2 HTTP Proxy server started", self.rdebug())
        self.assertNotIn("Listen for Radius", self.pdebug())
        self.assertNotIn("binding to UDP Server socket", self.pdebug())


if __name__ == "__main__":
    main()
