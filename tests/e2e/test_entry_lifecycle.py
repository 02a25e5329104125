"""Start and orderly stop of a full gateway: access-log service events, debug
log start and end lines, statistics area for the run, exit status 0 after the
shutdown delay."""
import signal
import time
import unittest

from gwfixture import ACCESS_EVENT_RE, DEBUG_LINE_RE, Gateway, main, shm_exists


class EntryLifecycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(settings={"TOLVA": {"Debug": "Yes", "ThreadDebug": "No"}},
                         tz="Europe/Berlin").start()
        cls.log_name = cls.gw.wait_started()
        cls.area_while_running = shm_exists("Kavrix_Stats")
        time.sleep(0.2)
        cls.stop_sent = time.monotonic()
        cls.status = cls.gw.stop(signal.SIGINT)
        cls.stop_took = time.monotonic() - cls.stop_sent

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

    def test_no_exception_report(self):
        self.assertIsNone(self.gw.read("EXCEPT.LOG"))


if __name__ == "__main__":
    main()
