"""An unhandled processor fault writes the six-line EXCEPT.LOG report, notes it
in the debug log and ends the process with exit code 65244 (status 220)."""
import re
import signal
import time
import unittest

from gwfixture import Gateway, main


class ExceptionReportTest(unittest.TestCase):
    def test_fault_report(self):
        gw = Gateway(settings={"TOLVA": {"Debug": "Yes", "ThreadDebug": "Yes"}}, tz="UTC")
        try:
            gw.start()
            gw.wait_started()
            gw.write("EXCEPT.LOG", "earlier report\r\n")
            gw.send(signal.SIGSEGV)
            self.assertEqual(gw.wait_exit(), 220)
            text = gw.read("EXCEPT.LOG")
            self.assertTrue(text.startswith("earlier report\r\n"), text)  # appended
            lines = text.split("\r\n")[1:]
            self.assertEqual(lines[-1], "")
            lines = lines[:-1]
            self.assertEqual(len(lines), 6, lines)
            self.assertRegex(lines[0], r"^Exception occurred in thread #\d+$")
            self.assertEqual(lines[1], "Version:  Vek.WAP Proxy v2016.01.19")
            self.assertRegex(lines[2], r"^Active Threads:  \d+$")
            if lines[0].endswith("#0"):
                self.assertEqual(lines[3], "Thread Status:  Not available")
            else:
                self.assertRegex(lines[3], r"^Thread Status:  .+$")
            now = time.gmtime()
            self.assertRegex(lines[4], r"^%s %d, %d @ \d\d:\d\d$" % (time.strftime("%b", now), now.tm_mday,
                                                                     now.tm_year))
            self.assertEqual(lines[5], "-------")
            self.assertIn(" Exception Error\r\n", gw.read("WAPDEBUG.LOG"))
        finally:
            gw.cleanup()


if __name__ == "__main__":
    main()
