"""The daily RADIUS log and the directory reload at start: one line per
event with the local time and zone offset (Europe/Berlin), a restart that
rebuilds the subscriber directory from the log (a User-Name crafted to look
like a phone number field changes nothing), and a log of more than 100 MB
read only from its last 100 MB without delaying the start."""
# ctest-timeout: 120
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, stats_words, wait_for  # noqa: E402

SECRET = "kavrix-log-secret"
TZ = "Europe/Berlin"
RADIUS_USERS = 30  # statistics word: subscriber records
TAIL = 104857600


def local_log_name():
    env_tz = os.environ.get("TZ")
    os.environ["TZ"] = TZ
    time.tzset()
    try:
        return time.strftime("RADIUS-%Y%m%d.LOG", time.localtime())
    finally:
        if env_tz is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = env_tz
        time.tzset()


STAMP = r",\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d \+0[12]00"


class RadiusLogTest(unittest.TestCase):
    def setUp(self):
        self.acct_port = rc.free_udp_port()
        self.auth_port = rc.free_udp_port()
        self.settings = {"TOLVA": {
            "Debug": "Yes",
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(self.acct_port),
            "RadiusServerPort": str(self.auth_port),
            "SkipRadiusReload": "No",
        }}
        self.gateways = []
        self.dir = tempfile.mkdtemp(prefix="gwtest.")  # one program directory for both runs

    def tearDown(self):
        for gw in self.gateways:
            gw.cleanup()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        """(gateway, its part of the debug log so far) once its sockets are open."""
        gw = Gateway(settings=self.settings, tz=TZ, directory=self.dir)
        self.gateways.append(gw)
        offset = len(gw.read("WAPDEBUG.LOG") or "")  # an earlier run's lines come first
        gw.start()
        listen = "Listen for Radius Authentication requests on port %d" % self.auth_port
        wait_for(lambda: listen in (gw.read("WAPDEBUG.LOG") or "")[offset:] or not gw.running(),
                 what="RADIUS sockets")
        self.assertTrue(gw.running(), gw.output())
        return gw, offset

    def stop(self, gw):
        self.assertEqual(gw.stop(), 0)

    def accounting(self, ident, status, attributes):
        request = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, ident,
                                               [rc.u32(rc.ACCT_STATUS_TYPE, status)] + attributes), SECRET)
        client = rc.Client()
        try:
            self.assertIsNotNone(client.exchange(self.acct_port, request), "accounting %d" % ident)
        finally:
            client.close()

    def test_log_lines_and_reload_after_restart(self):
        first, _ = self.start()
        self.accounting(1, rc.START, [
            rc.ipv4(rc.NAS_IP_ADDRESS, "10.0.0.1"), rc.u32(rc.NAS_PORT, 7), rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.30.0.1"),
            rc.attr(rc.CALLING_STATION_ID, "4917030001"), rc.attr(rc.USER_NAME, "alice"),
            rc.vsa_3gpp(rc.IMSI, "262010000000001"), rc.vsa_3gpp(rc.RAT_TYPE, b"\x06")])
        self.accounting(2, rc.START, [
            rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.30.0.2"), rc.attr(rc.USER_NAME, "x,PhoneNumber=4917999")])
        self.accounting(3, rc.START, [
            rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.30.0.3"), rc.attr(rc.CALLING_STATION_ID, "4917030003")])
        self.accounting(4, rc.STOP, [rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.30.0.3")])
        self.accounting(5, rc.ACCOUNTING_ON, [])
        code, out = rc.radclient(self.auth_port, "auth", SECRET, 'User-Name = "bob", Calling-Station-Id = "4917030005"')
        self.assertEqual(code, 0, out)

        name = local_log_name()
        wait_for(lambda: (first.read(name) or "").count("\r\n") >= 6, what="six lines in " + name)
        lines = first.read(name).split("\r\n")
        self.assertEqual(lines[-1], "")
        expected = [
            "Accounting-Connect" + STAMP + r",NASIP=10\.0\.0\.1,NASPort=7,PhoneNumber=4917030001,UserName=alice,"
            r"SourceIP=127\.0\.0\.1,AssignedIP=10\.30\.0\.1,3GPP-RAT-TYPE=6,3GPP-IMSI=262010000000001",
            "Accounting-Connect" + STAMP + r",NASIP=127\.0\.0\.1,NASPort=0,UserName=x_PhoneNumber=4917999,"
            r"SourceIP=127\.0\.0\.1,AssignedIP=10\.30\.0\.2",
            "Accounting-Connect" + STAMP + r",NASIP=127\.0\.0\.1,NASPort=0,PhoneNumber=4917030003,"
            r"SourceIP=127\.0\.0\.1,AssignedIP=10\.30\.0\.3",
            "Accounting-Disconnect" + STAMP + r",NASIP=127\.0\.0\.1,NASPort=0,SourceIP=127\.0\.0\.1,"
            r"AssignedIP=10\.30\.0\.3",
            "Accounting-On" + STAMP + r",NASIP=127\.0\.0\.1,NASPort=0,SourceIP=127\.0\.0\.1",
            "Authenticate" + STAMP + r",NASIP=127\.0\.0\.1,NASPort=0,PhoneNumber=4917030005,UserName=bob,"
            r"SourceIP=127\.0\.0\.1",
        ]
        for pattern, line in zip(expected, lines):
            self.assertRegex(line, "^" + pattern + "$")
        self.stop(first)

        # The log grows beyond 100 MB: a start line at its beginning is out
        # of reach, the lines of the last 100 MB are read.
        log = first.read(name)
        filler_line = "Authenticate,01/Jan/2026:00:00:00 +0100,SourceIP=127.0.0.1," + "f" * 40 + "\r\n"
        with open(first.path(name), "wb") as f:
            f.write(b"Accounting-Connect,01/Jan/2026:00:00:00 +0100,PhoneNumber=4917030009,AssignedIP=10.30.0.9\r\n")
            f.write(filler_line.encode() * (TAIL // len(filler_line) + 1000))
            f.write(log.encode("latin-1"))
        self.assertGreater(os.path.getsize(first.path(name)), TAIL)

        started = time.monotonic()
        second, offset = self.start()
        self.assertLess(time.monotonic() - started, 15)
        debug = second.read("WAPDEBUG.LOG")[offset:]
        self.assertIn("Radius:  IP Address 10.30.0.1 = Phone Number 4917030001 (alice)", debug)
        self.assertIn("Radius:  IP Address 10.30.0.3 removed", debug)
        self.assertNotIn("Phone Number 4917999", debug)
        self.assertNotIn("10.30.0.9", debug)
        self.assertEqual(stats_words()[RADIUS_USERS], 1)
        self.stop(second)


if __name__ == "__main__":
    main()
