"""Client sessions removed by the running gateway's inactivity thread, with
SessionTimeout scaled down to one minute: a phone that disconnects goes
within a pass (about 5 s) with its "DISCONNECT" access-log line carrying the
User-Agent of its Connect; a phone that stays silent goes just after the
minute; a client outside AllowedIPAddress is refused, counted nowhere and
gone after 5 s of idleness without any line. The active-user count of the
statistics area follows."""
# ctest-timeout: 180
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, stats_words, wait_for  # noqa: E402

ALLOWED, REFUSED = "127.0.0.2", "127.0.1.5"
USER_AGENT = b"\xa9Nokia6230/2.0\x00"  # well-known User-Agent header, text value
ACTIVE_USERS = 2


class SessionThreadsTest(unittest.TestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "SessionTimeout": "1",
            "RestrictByIPAddress": "Yes",
            "AllowedIPAddress": "127.0.0.0 255.255.255.0",
        }}).start()
        cls.access = cls.gw.wait_started()
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0, cls.gw.output()
        finally:
            cls.gw.cleanup()

    @classmethod
    def debug_log(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")
        self.phones = []

    def tearDown(self):
        for phone in self.phones:
            phone.close()

    def phone(self, address, headers=b""):
        phone = w.Phone(address)
        self.phones.append(phone)
        phone.connect(1, headers=headers)
        return phone

    def lines(self, method, phone):
        """Access-log lines of method for the phone's address (any port)."""
        pattern = re.compile(r'^%s \S+ \[[^]]+\] "%s " ' % (re.escape(phone.address), method))
        return [line for line in (self.gw.read(self.access) or "").split("\r\n") if pattern.match(line)]

    def removed(self, phone):
        return "Removing connection for %s:%d -- " % (phone.address, phone.port) in self.debug_log()

    def test_a_disconnected_phone_goes_at_the_next_pass(self):
        phone = self.phone(ALLOWED, USER_AGENT)
        self.assertEqual(len(self.lines("CONNECT", phone)), 1)
        self.assertEqual(stats_words()[ACTIVE_USERS], 1)
        phone.send(w.invoke(2, w.wsp_disconnect(), up=False))
        start = time.monotonic()
        wait_for(lambda: self.lines("DISCONNECT", phone), timeout=15, what="the DISCONNECT line")
        self.assertLess(time.monotonic() - start, 12)
        self.assertEqual(len(self.lines("DISCONNECT", phone)), 1)
        self.assertTrue(self.lines("DISCONNECT", phone)[0].endswith(' 200 0 "" "Nokia6230/2.0"'),
                        self.lines("DISCONNECT", phone))
        self.assertIn("Removing connection for %s:%d -- 0 active users" % (phone.address, phone.port),
                      self.debug_log())
        self.assertEqual(stats_words()[ACTIVE_USERS], 0)

    def test_b_idle_and_refused_sessions_go_after_their_times(self):
        refused = self.phone(REFUSED)
        idle = self.phone(ALLOWED)
        disconnects = len(self.lines("DISCONNECT", idle))  # the address's earlier ones
        last_use = time.monotonic()
        self.assertEqual(stats_words()[ACTIVE_USERS], 1, "the refused client is not counted")
        wait_for(lambda: self.removed(idle), timeout=80, interval=0.2, what="the idle session's removal")
        self.assertGreater(time.monotonic() - last_use, 59)
        self.assertEqual(len(self.lines("DISCONNECT", idle)), disconnects + 1)
        self.assertEqual(stats_words()[ACTIVE_USERS], 0)
        # The refused client's session went long ago (5 s idle), with no line at all.
        self.assertEqual(self.lines("CONNECT", refused) + self.lines("DISCONNECT", refused), [])
        self.assertIn("Error: Connection not allowed from IP Address:  %s." % REFUSED, self.debug_log())
        self.assertEqual(refused.request(w.invoke(2, w.wsp_resume(), up=False), w.answers_tid(2)),
                         w.expected_abort(2, w.DISCONNECT))


if __name__ == "__main__":
    main()
