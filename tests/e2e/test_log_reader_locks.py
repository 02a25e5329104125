"""A process that may only read the logs holds shared locks on them (lockf,
as any reader can) for as long as it likes: the gateway goes on logging.
While another process holds shared locks on the access, error and debug
logs, each request through the proxy (a page served, and one whose server
refuses the connection) is in the access log within a second, a failed one
in the error log too, each line whole; the gateway's thread count stays as
it was; once the reader lets go, logging is as before. A reader that takes
its locks again and again, letting go for a moment in between, slows
requests little more than none at all; and while another process holds a
write lock on the access log for 20 s, each request's line is there within
2 s, and the debug log tells of lines written without the lock."""
# ctest-timeout: 120
import os
import re
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

REQUESTS = 6
TIMED = 100  # sequential requests timed with and without a pulsing reader

# Holds a shared lock on each file named, opened for reading only, and says
# "locked" once all are held; keeps them until it is ended.
READER = r"""
import fcntl, sys, time
files = [open(name, "rb") for name in sys.argv[1:]]
for f in files:
    fcntl.lockf(f, fcntl.LOCK_SH)
print("locked", flush=True)
while True:
    time.sleep(60)
"""

# Holds shared locks on each file named for 95 ms, lets go for 6 ms, and
# again, until it is ended; says "pulsing" once it holds them the first time.
PULSER = r"""
import fcntl, sys, time
files = [open(name, "rb") for name in sys.argv[1:]]
said = False
while True:
    for f in files:
        fcntl.lockf(f, fcntl.LOCK_SH)
    if not said:
        print("pulsing", flush=True)
        said = True
    time.sleep(0.095)
    for f in files:
        fcntl.lockf(f, fcntl.LOCK_UN)
    time.sleep(0.006)
"""

# Holds a write lock on the file named for the seconds given, then ends;
# says "locked" once it holds it.
HOLDER = r"""
import fcntl, sys, time
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
"""


class LogReaderLocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        routes = {"/page%d" % i: ok for i in range(REQUESTS + 1)}
        routes.update({"/timed%d" % i: ok for i in range(2 * TIMED)})
        routes.update({"/held%d" % i: ok for i in range(40)})
        cls.origin = pc.Origin(routes)
        cls.refused = pc.free_tcp_port()  # nothing listens there
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {"Debug": "Yes", "HttpProxyPort": str(cls.port)}})
        cls.access_log = cls.gw.start_proxy(cls.port)
        cls.error_log = "ERROR-" + cls.access_log[len("TOLVA-"):]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.close()

    def page(self, i):
        return "http://127.0.0.1:%d/page%d" % (self.origin.port, i)

    def down(self, i):
        return "http://127.0.0.1:%d/down%d" % (self.refused, i)

    def get(self, url):
        return pc.request_once(self.port, ("GET %s HTTP/1.1\r\n\r\n" % url).encode())

    def logged(self, name, url, within=1.0):
        """Waits for the line of url in the log; returns it."""
        def line():
            for text in (self.gw.read(name) or "").split("\r\n"):
                if '"GET %s"' % url in text:
                    return text
            return None
        return wait_for(line, timeout=within, interval=0.02, what="%s in %s" % (url, name))

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.origin.port, name)

    def locker(self, script, *args):
        """Starts script with args; returns it once it said it holds its locks."""
        proc = subprocess.Popen([sys.executable, "-c", script] + list(args), stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.addCleanup(proc.stdout.close)
        self.assertIn(proc.stdout.readline(), (b"locked\n", b"pulsing\n"))
        return proc

    def timed_requests(self, first):
        """Seconds each of TIMED sequential requests took, from first on."""
        took = []
        for i in range(first, first + TIMED):
            start = time.monotonic()
            r = self.get(self.url("timed%d" % i))
            took.append(time.monotonic() - start)
            self.assertEqual((r.status, r.body), (200, b"ok"))
        return took

    def threads(self):
        return sum(len(tids) for tids in self.gw.thread_names().values())

    def test_logging_goes_on_while_a_reader_holds_shared_locks(self):
        # The error log is made by its first line.
        self.assertEqual(self.get(self.down(REQUESTS)).status, 504)
        self.logged(self.error_log, self.down(REQUESTS), within=15.0)
        self.logged(self.access_log, self.down(REQUESTS), within=15.0)
        threads_before = self.threads()

        reader = subprocess.Popen(
            [sys.executable, "-c", READER] + [self.gw.path(n) for n in (self.access_log, self.error_log,
                                                                          "WAPDEBUG.LOG")],
            stdout=subprocess.PIPE)
        self.addCleanup(reader.wait)
        self.addCleanup(reader.kill)
        self.addCleanup(reader.stdout.close)
        self.assertEqual(reader.stdout.readline(), b"locked\n")

        for i in range(REQUESTS):
            r = self.get(self.page(i))
            self.assertEqual((r.status, r.body), (200, b"ok"))
            self.assertRegex(self.logged(self.access_log, self.page(i)),
                             r'^127\.0\.0\.1 - \[[^]]+\] "GET %s" 200 \d+ "" ""$' % re.escape(self.page(i)))
            self.assertEqual(self.get(self.down(i)).status, 504)
            self.assertRegex(self.logged(self.access_log, self.down(i)), r' 504 \d+ "" ""$')
            self.assertIn('"Error:  Unable to connect to server 127.0.0.1', self.logged(self.error_log, self.down(i)))
        wait_for(lambda: self.page(REQUESTS - 1) in self.gw.read("WAPDEBUG.LOG"), timeout=5.0,
                 what="the last request in the debug log")
        # The connection threads end; none is left waiting for a log.
        wait_for(lambda: self.threads() <= threads_before, timeout=5.0,
                 what="%d threads at most (%d now)" % (threads_before, self.threads()))

        reader.kill()
        reader.wait()
        r = self.get(self.page(REQUESTS))
        self.assertEqual(r.status, 200)
        self.logged(self.access_log, self.page(REQUESTS))
        for name in (self.access_log, self.error_log):
            text = self.gw.read(name)
            self.assertTrue(text.endswith("\r\n"), name)
            for line in text.split("\r\n")[:-1]:
                self.assertRegex(line, r'^127\.0\.0\.1 - \[[^]]+\] "', (name, line))

    def test_a_pulsing_reader_slows_requests_little(self):
        self.get(self.url("timed0"))  # a connection to the origin, the logs open
        without = self.timed_requests(0)
        pulser = self.locker(PULSER, self.gw.path(self.access_log), self.gw.path("WAPDEBUG.LOG"))
        pulsed = self.timed_requests(TIMED)
        pulser.kill()
        # The mean: a line that waits may hold up the requests after it
        # rather than its own answer.
        without_ms, pulsed_ms = 1000 * statistics.mean(without), 1000 * statistics.mean(pulsed)
        sys.stderr.write("mean of %d requests: %.2f ms without a reader, %.2f ms with it (medians %.2f, %.2f ms)\n"
                         % (TIMED, without_ms, pulsed_ms, 1000 * statistics.median(without),
                            1000 * statistics.median(pulsed)))
        self.assertLessEqual(pulsed_ms, 3 * without_ms + 5)
        for i in range(2 * TIMED):
            self.logged(self.access_log, self.url("timed%d" % i), within=5.0)

    def test_a_held_write_lock_delays_each_line_two_seconds_at_most(self):
        self.get(self.url("held0"))
        self.logged(self.access_log, self.url("held0"), within=15.0)
        holder = self.locker(HOLDER, self.gw.path(self.access_log), "20")
        held_from = time.monotonic()
        late = []  # (request, seconds until its line was there)
        i = 1
        # A request every 1.3 s or so for 16 s, so that they fall at every
        # point of the gateway's waits for the lock and the pauses between.
        while time.monotonic() - held_from < 16.0:
            time.sleep(max(0.0, held_from + 1.3 * (i - 1) - time.monotonic()))
            start = time.monotonic()
            r = self.get(self.url("held%d" % i))
            self.assertEqual((r.status, r.body), (200, b"ok"))
            wait_for(lambda: '"GET %s"' % self.url("held%d" % i) in self.gw.read(self.access_log), timeout=5.0,
                     interval=0.02, what="held%d in the access log" % i)
            took = time.monotonic() - start
            if took > 2.0:
                late.append((i, round(took, 2)))
            i += 1
        self.assertIsNone(holder.poll(), "the write lock was let go before the last request")
        sys.stderr.write("%d requests while a write lock was held, late lines: %s\n" % (i - 1, late))
        self.assertGreaterEqual(i - 1, 8)
        self.assertEqual(late, [])
        wait_for(lambda: re.search(r"\r\n\(\d+\) - [\d:]+ Log lines written without their file's lock "
                                   r"\(another process held it\): [1-9]\d*\r\n", self.gw.read("WAPDEBUG.LOG")),
                 timeout=5.0, what="the notice of lines without the lock in the debug log")


if __name__ == "__main__":
    main()
