"""A process that may only read the logs holds shared locks on them (lockf,
as any reader can) for as long as it likes: the gateway goes on logging.
While another process holds shared locks on the access, error and debug
logs, each request through the proxy (a page served, and one whose server
refuses the connection) is in the access log within a second, a failed one
in the error log too, each line whole; the gateway's thread count stays as
it was; once the reader lets go, logging is as before."""
# ctest-timeout: 90
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

REQUESTS = 6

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


class LogReaderLocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({"/page%d" % i: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                for i in range(REQUESTS + 1)})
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


if __name__ == "__main__":
    main()
