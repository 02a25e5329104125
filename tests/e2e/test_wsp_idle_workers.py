"""A burst of connectionless WSP Gets to a slow origin, then quiet, twice:
some 400 WDP workers finish together, park in the worker queue and, with no
traffic, reach the end of their 30-s wait at about the same moment. The
gateway must come through every round without a fault (under ASan: without
a report) and answer afterwards.

Each round waits for the effect, not for a time: the workers of the burst
have ended (their threads are gone) before the next round starts."""
# ctest-timeout: 240
# ctest-tsan: yes
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

BURST = 400
PHONES = 4  # the connectionless transaction id is one byte: 100 per phone
ROUNDS = 2
SLOW_S = 1.0
WORKER = "ThreadWDPProc"  # thread names are cut to 15 characters


def slow_answer(request):
    time.sleep(SLOW_S)
    return o.response("200 OK", ["Content-Type: text/vnd.wap.wml", "Content-Length: 2"], b"ok")


class WspIdleWorkersTest(unittest.TestCase):
    def setUp(self):
        self.origin = o.Origin(answer=slow_answer)
        self.origin.sock.listen(1024)  # the whole burst connects at once
        self.gw = Gateway(settings={"TOLVA": {
            "IPAddress": "127.0.0.1",
            "EnableThreadPool": "Yes",
        }}).start()
        self.gw.wait_started()

    def tearDown(self):
        self.origin.stop()
        self.gw.cleanup()

    def workers(self):
        return sum(len(tids) for name, tids in self.gw.thread_names().items() if name.startswith(WORKER))

    def get(self, phone, tid, path, timeout=10.0):
        return phone.connectionless(tid, w.wsp_get(self.origin.url(path)), timeout=timeout)

    def burst(self, round_no):
        phones = [w.Phone() for _ in range(PHONES)]
        replies = []
        try:
            per_phone = BURST // PHONES
            for tid in range(per_phone):
                for phone in phones:
                    phone.send(w.connectionless(tid, w.wsp_get(self.origin.url("/r%d" % round_no))),
                               port=w.PORT_CONNECTIONLESS)
            deadline = time.monotonic() + 60
            for phone in phones:
                while len(replies) < BURST and time.monotonic() < deadline:
                    data = phone.recv(max(0.0, min(5.0, deadline - time.monotonic())))
                    if data is None:
                        break
                    replies.append(data)
        finally:
            for phone in phones:
                phone.close()
        return replies

    def test_burst_then_quiet_rounds(self):
        first = w.Phone()
        try:
            # The WAP side answers before the first burst.
            reply = wait_for(lambda: self.get(first, 1, "/warm", timeout=2.0), what="a first WSP reply")
            self.assertEqual(reply.status, 0x20, reply)
        finally:
            first.close()
        for round_no in range(ROUNDS):
            before = self.origin.count()
            replies = self.burst(round_no)
            self.assertTrue(self.gw.running(), self.gw.output())
            # Most of the burst was served (a datagram may be dropped under load).
            self.assertGreater(len(replies), BURST // 2, "round %d: %d replies" % (round_no, len(replies)))
            self.assertGreater(self.origin.count() - before, BURST // 2, "round %d" % round_no)
            peak = self.workers()
            # Quiet: the parked workers' waits end together, and they leave.
            wait_for(lambda: self.workers() == 0 or not self.gw.running(), timeout=90, interval=0.5,
                     what="the parked workers to end (round %d, %d at first)" % (round_no, peak))
            self.assertTrue(self.gw.running(), "round %d: %s" % (round_no, self.gw.output()))
        phone = w.Phone()
        try:
            reply = self.get(phone, 2, "/after")
            self.assertIsNotNone(reply, "no answer after the quiet")
            self.assertEqual(reply.status, 0x20, reply)
        finally:
            phone.close()
        self.assertEqual(self.gw.stop(), 0, self.gw.output())
        self.assertNotIn("Sanitizer", self.gw.stderr_text())
        self.assertNotIn("EXCEPT.LOG", self.gw.files())


if __name__ == "__main__":
    main()
