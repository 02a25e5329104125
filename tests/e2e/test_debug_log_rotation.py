"""A debug log left from an earlier day is moved to the backup name when the
gateway opens it; the new log starts with the start line."""
import os
import time
import unittest

from gwfixture import Gateway, main


class DebugLogRotationTest(unittest.TestCase):
    def test_log_of_an_earlier_day_moves_to_backup(self):
        gw = Gateway(settings={"TOLVA": {"Debug": "Yes"}})
        try:
            gw.write("WAPDEBUG.LOG", "(0) - 9:00:00:000 yesterday\r\n")
            gw.write("WAPDEBUG.BAK", "older backup\r\n")
            yesterday = time.time() - 86400
            os.utime(gw.path("WAPDEBUG.LOG"), (yesterday, yesterday))
            gw.start()
            gw.wait_started()
            self.assertEqual(gw.read("WAPDEBUG.BAK"), "(0) - 9:00:00:000 yesterday\r\n")
            self.assertIn("Starting Vek.WAP Proxy", gw.read("WAPDEBUG.LOG").split("\r\n")[0])
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.cleanup()

    def test_log_of_today_is_continued(self):
        gw = Gateway(settings={"TOLVA": {"Debug": "Yes"}})
        try:
            gw.write("WAPDEBUG.LOG", "(0) - 9:00:00:000 earlier today\r\n")
            gw.start()
            gw.wait_started()
            self.assertTrue(gw.read("WAPDEBUG.LOG").startswith("(0) - 9:00:00:000 earlier today\r\n"),
                        gw.read("WAPDEBUG.LOG"))
            self.assertIsNone(gw.read("WAPDEBUG.BAK"))
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    main()
