"""A flood of unsigned Accounting-Requests against the running gateway with
the thread pool off (each datagram needs a worker thread of its own) and
Debug on (which slows every worker): the live RADIUS workers never exceed
their limit (two per processor, at least 16), and the gateway answers a
valid Accounting-Request afterwards. With the pool on, a burst of signed
requests far beyond the limit keeps the workers within it and is answered
whole."""
# ctest-tsan: yes
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-flood-secret"
WORKER = "ThreadProcessRa"  # ThreadProcessRadiusPacket, as the kernel keeps the name
MAX_WORKERS = max(16, 2 * os.cpu_count())
# With the pool off a worker gives its place back as the last step of its
# work; until its thread has wound up (its exit unmaps its alternate signal
# stack, which waits for the address-space lock that every thread start and
# end takes: up to 24 beyond the limit were seen) the system still lists it
# beside the one that took the place. Up to three ending threads per place
# are allowed: a flood that piled up threads would list hundreds (it listed
# a thousand before the limit).
ENDING_WORKERS = 3 * MAX_WORKERS
FLOOD_SECONDS = 3.0


def start_accounting_gateway(cls, pool):
    """Starts the class's gateway with Debug on, the thread pool on or off and
    an accounting socket on a free port; returns once that socket listens."""
    cls.acct_port = rc.free_udp_port()
    cls.gw = Gateway(settings={"TOLVA": {
        "Debug": "Yes",
        "EnableThreadPool": "Yes" if pool else "No",
        "EnableRadius": "Yes",
        "RadiusSecret": SECRET,
        "RadiusAccountingPort": str(cls.acct_port),
    }}).start()
    cls.gw.wait_started()
    wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct_port
             in (cls.gw.read("WAPDEBUG.LOG") or ""), what="accounting socket")


class RadiusFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_accounting_gateway(cls, pool=False)

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop_cleanly(timeout=60)

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def workers(self):
        return len(self.gw.thread_names().get(WORKER, []))

    def test_flood_stays_within_the_worker_limit(self):
        stop = threading.Event()
        sent = [0]

        def flood():
            client = rc.Client()
            request = rc.packet(rc.ACCOUNTING_REQUEST, 1, authenticator=bytes(16))  # 20 bytes, wrongly signed
            try:
                while not stop.is_set():
                    for _ in range(200):
                        client.send(self.acct_port, request)
                    sent[0] += 200
            finally:
                client.close()

        flooder = threading.Thread(target=flood)
        flooder.start()
        most = 0
        deadline = time.monotonic() + FLOOD_SECONDS
        try:
            while time.monotonic() < deadline:
                most = max(most, self.workers())
                time.sleep(0.02)
        finally:
            stop.set()
            flooder.join()
        self.assertGreater(sent[0], 10 * MAX_WORKERS)
        self.assertLessEqual(most, MAX_WORKERS + ENDING_WORKERS)

        # The flood's workers drain; then a signed request is answered.
        wait_for(lambda: self.workers() == 0, timeout=60, interval=0.1, what="the flood's workers done")
        client = rc.Client()
        try:
            request = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 7, [
                rc.u32(rc.ACCT_STATUS_TYPE, rc.START),
                rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.9.8.7"),
                rc.attr(rc.CALLING_STATION_ID, "4915200000001"),
            ]), SECRET)
            answer = client.exchange(self.acct_port, request)
            self.assertIsNotNone(answer)
            self.assertEqual(answer[0], rc.ACCOUNTING_RESPONSE)
            self.assertTrue(rc.response_ok(answer, request, SECRET), answer)
        finally:
            client.close()
        self.assertTrue(self.gw.running())


class RadiusBurstPoolTest(unittest.TestCase):
    BURST = 600  # fits the socket's receive buffer

    @classmethod
    def setUpClass(cls):
        start_accounting_gateway(cls, pool=True)

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop_cleanly(timeout=60)

    def test_burst_is_answered_whole_within_the_worker_limit(self):
        requests = {}
        for n in range(self.BURST):
            request = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, n % 256, [
                rc.u32(rc.ACCT_STATUS_TYPE, rc.START),
                rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.20.%d.%d" % (n // 250, n % 250 + 1)),
                rc.attr(rc.CALLING_STATION_ID, "49152%08d" % n),
            ]), SECRET)
            requests[n] = request
        # One socket per 256 requests, so that every identifier is unique
        # on its socket.
        clients = [rc.Client() for _ in range((self.BURST + 255) // 256)]
        most = [0]
        watching = threading.Event()

        def watch():
            while not watching.is_set():
                most[0] = max(most[0], len(self.gw.thread_names().get(WORKER, [])))
                time.sleep(0.005)

        watcher = threading.Thread(target=watch)
        watcher.start()
        answered = set()
        try:
            for n, request in requests.items():
                clients[n // 256].send(self.acct_port, request)
            deadline = time.monotonic() + 30
            for i, client in enumerate(clients):
                expected = {n for n in requests if n // 256 == i}
                while expected - answered and time.monotonic() < deadline:
                    answer, _ = client.receive(1.0)
                    if answer is None:
                        continue
                    n = i * 256 + answer[1]
                    self.assertIn(n, expected)
                    self.assertEqual(answer[0], rc.ACCOUNTING_RESPONSE)
                    self.assertTrue(rc.response_ok(answer, requests[n], SECRET), answer)
                    answered.add(n)
        finally:
            watching.set()
            watcher.join()
            for client in clients:
                client.close()
        self.assertEqual(len(answered), self.BURST)
        self.assertGreater(most[0], 0)
        self.assertLessEqual(most[0], MAX_WORKERS)
        self.assertTrue(self.gw.running())


if __name__ == "__main__":
    main()
