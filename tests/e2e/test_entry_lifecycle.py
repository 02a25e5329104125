"""Start and orderly stop of a full gateway: access-log service events, debug
log start and end lines, statistics area for the run, exit status 0 after the
shutdown delay. Its standard output is a pipe, as under a service manager or
tee: the start summary arrives while the gateway runs, and the stop's two lines
each when written, the first while the gateway still stops."""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from gwfixture import ACCESS_EVENT_RE, DEBUG_LINE_RE, Gateway, main, shm_exists, wait_for


def alive(pid):
    """True while the process runs (not ended, not a zombie), whoever waits for it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class PipedGateway(Gateway):
    """A gateway whose standard output is a pipe, read line by line as it
    comes; each line is kept with whether the gateway was still running when
    it arrived."""

    def start(self):
        fd, self.err_path = tempfile.mkstemp(prefix=".stderr.", dir=self.dir)
        self.err_file = os.fdopen(fd, "wb")
        self.lines = []
        self.proc = subprocess.Popen([self.path(self.name)] + self.args, cwd=self.dir, env=self.env,
                                     stdout=subprocess.PIPE, stderr=self.err_file,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append((raw.decode("latin-1"), alive(self.proc.pid)))

    def stdout_text(self):
        return "".join(line for line, _ in self.lines)


class EntryLifecycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = PipedGateway(settings={"TOLVA": {"Debug": "Yes", "ThreadDebug": "No"}},
                              tz="Europe/Berlin").start()
        cls.log_name = cls.gw.wait_started()
        cls.area_while_running = shm_exists("Kavrix_Stats")
        wait_for(lambda: "Ctrl-C or SIGTERM stops the gateway.\n" in cls.gw.stdout_text() or not cls.gw.running(),
                 what="the start summary on the pipe")
        cls.summary_while_running = cls.gw.stdout_text()
        cls.stop_sent = time.monotonic()
        cls.status = cls.gw.stop(signal.SIGINT)
        cls.stop_took = time.monotonic() - cls.stop_sent
        cls.gw.reader.join(10.0)

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()

    def test_exit_status_after_shutdown_delay(self):
        self.assertEqual(self.status, 0)
        self.assertGreaterEqual(self.stop_took, 4.5)

    def test_statistics_area_lives_for_the_run(self):
        self.assertTrue(self.area_while_running)
        self.assertFalse(shm_exists("Kavrix_Stats"))

    def test_access_log_service_events(self):
        lines = self.gw.read(self.log_name).split("\r\n")
        self.assertEqual(lines[-1], "")  # every line ends in CR LF
        lines = lines[:-1]
        self.assertEqual(len(lines), 2, lines)
        start, stop = (ACCESS_EVENT_RE.match(line) for line in lines)
        self.assertIsNotNone(start, lines[0])
        self.assertIsNotNone(stop, lines[1])
        self.assertEqual(start.group(10), "STARTSERVICE")
        self.assertEqual(stop.group(10), "STOPSERVICE")
        # Berlin in December is one hour east of UTC.
        self.assertEqual(start.group(7, 8, 9), ("+", "01", "00"))
        self.assertEqual(start.group(2), time.strftime("%b"))

    def test_debug_log_start_and_end_lines(self):
        lines = self.gw.read("WAPDEBUG.LOG").split("\r\n")
        self.assertEqual(lines[-1], "")
        first = DEBUG_LINE_RE.match(lines[0])
        last = DEBUG_LINE_RE.match(lines[-2])
        self.assertIsNotNone(first, lines[0])
        self.assertEqual(first.group(1), "0")  # ThreadDebug off: slot 0
        self.assertEqual(first.group(6), "Starting Vek.WAP Proxy v2016.01.19")
        self.assertEqual(last.group(6), "Ending Vek.WAP Proxy v2016.01.19")
        # Hour without a leading zero, milliseconds with three digits.
        self.assertRegex(lines[0], r"^\(0\) - ([1-9]|1\d|2[0-3]|0):\d\d:\d\d:\d\d\d Starting ")

    def test_console_lines_arrive_when_written(self):
        self.assertIn("Vek.WAP Proxy v2016.01.19 started: full instance\n", self.summary_while_running)
        self.assertIn("Ctrl-C or SIGTERM stops the gateway.\n", self.summary_while_running)
        lines = self.gw.lines
        self.assertGreaterEqual(len(lines), 2, lines)
        stopping, stopped = lines[-2], lines[-1]
        self.assertRegex(stopping[0], r"^stopping, this takes about \d+ s\n$", lines)
        # The shutdown delay alone is 5 s.
        self.assertGreaterEqual(int(re.search(r"\d+", stopping[0]).group()), 5, stopping)
        self.assertTrue(stopping[1], "the stopping line came only when the gateway had ended: %r" % (lines,))
        self.assertEqual(stopped[0], "stopped\n", lines)

    def test_no_exception_report(self):
        self.assertIsNone(self.gw.read("EXCEPT.LOG"))


if __name__ == "__main__":
    main()
