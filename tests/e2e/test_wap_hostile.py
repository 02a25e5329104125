"""Hostile WAP datagrams against the running gateway (thread pool off, so
every part of a concatenation that reaches a worker starts a thread):
concatenations of malformed parts, flat and nested, are answered with one
Abort per datagram at most and free their worker within the splitter's
bounded pauses; the credentials and cookies of a segmented request never
reach the debug log.

The sender's address of a datagram is not verified, so what the gateway
sends back for one datagram is what an attacker can reflect at a victim."""
# ctest-tsan: yes
import time
import unittest

import wapclient as w
from gwfixture import Gateway, main, stats_words, wait_for

REQUESTS_TOTAL = 8
WORKER = "ThreadWDPProces"   # ThreadWDPProcessPacket, as the kernel keeps the name
RECEIVER = "ThreadWDPReceiv"  # ThreadWDPReceive
BOUND_SOCKETS = 2            # 127.0.0.1:9200 and 127.0.0.1:9201
MAX_ABORTS = 1               # kWTPSplitMaxAborts
MAX_PARTS = 255              # kWTPSplitMaxParts
# The splitter pauses 500 ms after at most 4 parts; the rest of the time
# allows for a slow (sanitizer) build.
WORKER_FREE_WITHIN = 15.0
RESULT = bytes([0x10])       # a one-byte Result: refused with an Abort


class WapHostileTest(w.PhoneTestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "EnableThreadPool": "No",
        }}).start()
        cls.gw.wait_started()
        wait_for(lambda: len(cls.gw.thread_names().get(RECEIVER, [])) == BOUND_SOCKETS,
                 what="WAP receive threads")

    def requests(self):
        return stats_words()[REQUESTS_TOTAL]

    def workers(self):
        return len(self.gw.thread_names().get(WORKER, []))

    def flood(self, datagram):
        """Sends one datagram, waits until it was counted and its workers are
        gone, and returns (seconds until then, datagrams the phone got)."""
        base = self.requests()
        start = time.monotonic()
        self.phone.send(datagram)
        wait_for(lambda: self.requests() >= base + 1, what="the datagram counted")
        wait_for(lambda: self.workers() == 0, timeout=WORKER_FREE_WITHIN, interval=0.02,
                 what="the WDP workers done")
        took = time.monotonic() - start
        # Anything still on its way over loopback has arrived by now.
        time.sleep(0.2)
        return took, self.phone.pending()

    def test_flat_concatenation_of_malformed_parts(self):
        # 511 bytes: 255 one-byte parts, each a Result the gateway refuses.
        datagram = w.concatenated(*([RESULT] * MAX_PARTS))
        self.assertEqual(len(datagram), 511)
        took, got = self.flood(datagram)
        self.assertLessEqual(len(got), MAX_ABORTS)
        for data in got:
            self.assertEqual(w.Pdu(data).type, w.ABORT)
        self.assertLess(took, WORKER_FREE_WITHIN)

    def test_nested_concatenation_is_not_split_again(self):
        # Parts that are concatenations of 255 malformed parts in turn, as
        # many as fit in one datagram.
        inner = w.concatenated(*([RESULT] * MAX_PARTS))
        datagram = w.concatenated(*([inner] * 126))
        self.assertGreater(len(datagram), 64000)
        log_before = len(self.debug_log())
        _, got = self.flood(datagram)
        self.assertLessEqual(len(got), MAX_ABORTS)
        log = self.debug_log()[log_before:]
        self.assertIn("PDU segment #126 length is 511 bytes", log)
        self.assertNotIn("PDU segment #127 ", log)

    def test_well_formed_parts_are_still_served(self):
        # A concatenation of a Suspend and a malformed part: the Suspend gets
        # its empty Reply, the malformed part the datagram's one Abort.
        datagram = w.concatenated(w.invoke(0x0301, w.wsp_suspend(), up=False), RESULT, RESULT)
        _, got = self.flood(datagram)
        self.assertIn(w.expected_empty_reply(0x0301), got)
        self.assertEqual(sum(1 for data in got if w.Pdu(data).type == w.ABORT), 1)

    def test_secrets_of_a_segmented_request_stay_out_of_the_debug_log(self):
        # A Post whose headers begin in the first segment and go on, with a
        # Proxy-Authorization (well-known code) and an application header
        # Authorization and Cookie, in the second.
        user, password, cookie = "seg-user-7", "pa55-in-2nd", "sid=f00dcafe"
        basic = bytes([0x80]) + user.encode() + b"\0" + password.encode() + b"\0"
        second = bytes([0xA1, len(basic)]) + basic + \
            w.text_header("Authorization", "Basic c2VnLXVzZXI6cGE1NQ==") + w.text_header("Cookie", cookie)
        first_headers = bytes([0x83]) + w.text_header("X-First", "1")
        post = bytes([w.WSP_POST]) + w.uintvar(len("http://example.test/")) + \
            w.uintvar(1 + len(first_headers) + len(second)) + b"http://example.test/" + first_headers
        base = self.requests()
        self.phone.send(w.invoke(0x0401, post, ttr=False))
        self.phone.send(w.segmented_invoke(0x0401, 1, second, ttr=True))
        wait_for(lambda: self.requests() >= base + 2, what="both segments counted")
        wait_for(lambda: self.workers() == 0, what="the WDP workers done")
        log = self.debug_log()
        self.assertIn("%u bytes received from" % (4 + len(second)), log)
        for secret in (user, password, "c2VnLXVzZXI6cGE1NQ", "f00dcafe", password.encode().hex(" ").upper(),
                       "f00dcafe".encode().hex(" ").upper()):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    main()
