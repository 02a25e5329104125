"""With RadiusRequireCLI on, the ICAP server waits for the subscriber's
number: c-icap-client gets the HTTP 403 refusal page in place of the request
when none comes (without X-Client-IP, and after the wait for an unknown
address), and the edited request for a subscriber filled by radclient."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-icap-cli-secret"
PAGE_TEXT = b"User identification unavailable.\r\n\r\nPlease disconnect and try again later."


class IcapCliRefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("c-icap-client"):
            raise AssertionError("c-icap-client is missing (tools/install-deps.sh)")
        cls.port = pc.free_tcp_port()
        cls.acct = rc.free_udp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes", "ICAPServerPort": str(cls.port), "EnableRadius": "Yes", "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct), "RadiusRequireCLI": "Yes", "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "content.example"}})
        cls.gw.start()
        cls.gw.wait_started()
        debug = lambda: cls.gw.read("WAPDEBUG.LOG") or ""  # noqa: E731
        wait_for(lambda: "ICAP server started on port number %d" % cls.port in debug(), what="ICAP listener")
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct in debug(), what="accounting")
        rc.accounting_start(cls.acct, SECRET, "127.0.0.6", "4915550001")
        cls.tmp = tempfile.mkdtemp(prefix="icapcli.")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def reqmod(self, *icap_headers):
        out_file = os.path.join(self.tmp, "out")
        if os.path.exists(out_file):
            os.unlink(out_file)
        args = ["c-icap-client", "-i", "127.0.0.1", "-p", str(self.port), "-s", "msisdn", "-v",
                "-req", "http://content.example/x", "-hx", "Host: content.example", "-o", out_file]
        for h in icap_headers:
            args += ["-x", h]
        start = time.monotonic()
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        elapsed = time.monotonic() - start
        with open(out_file, "rb") as f:
            body = f.read()
        return p.stdout.decode("latin-1"), body, elapsed

    def assert_refused(self, out, body):
        self.assertIn("Encapsulated: res-hdr=0, res-body=", out)
        for line in ("\tHTTP/1.1 403 Forbidden", "\tExpires: Tue, 01 Jan 1980 1:00:00 GMT",
                     "\tCache-Control: no-cache", "\tContent-Length: 74", "\tContent-Type: text/plain"):
            self.assertIn(line + "\n", out)
        self.assertEqual(body, PAGE_TEXT)

    def test_no_client_address_is_refused(self):
        # No address means no subscriber to wait for; how fast the answer
        # comes is left to the benchmarks (under load the client alone can
        # take seconds).
        out, body, _ = self.reqmod()
        self.assert_refused(out, body)

    def test_unknown_subscriber_is_refused_after_the_wait(self):
        out, body, elapsed = self.reqmod("X-Client-IP: 127.0.0.9")
        self.assert_refused(out, body)
        self.assertGreaterEqual(elapsed, 1.9)

    def test_subscriber_is_served(self):
        out, body, _ = self.reqmod("X-Client-IP: 127.0.0.6")
        self.assertIn("Encapsulated: req-hdr=0, null-body=", out)
        self.assertIn("\tX-MSISDN: 4915550001\n", out)


if __name__ == "__main__":
    main()
