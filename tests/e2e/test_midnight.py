"""At local midnight the statistics thread starts the log indexer again (once
per day while EnableReports is on), and the logs roll over to the new day's
files only with the first line of the new day."""
import unittest

from gwfixture import Gateway, indexer_runs, install_fake_indexer, main, wait_for


class MidnightTest(unittest.TestCase):
    def test_indexer_again_after_midnight(self):
        gw = Gateway(settings={"TOLVA": {"Debug": "No", "EnableReports": "Yes"}}, tz="UTC",
                     faketime="@2026-03-01 23:59:56")
        install_fake_indexer(gw)
        try:
            gw.start()
            wait_for(lambda: gw.read("TOLVA-20260301.LOG"), what="first day's access log")
            wait_for(lambda: indexer_runs(gw) >= 1, what="indexer start")
            wait_for(lambda: indexer_runs(gw) >= 2, timeout=20, what="indexer start after midnight")
            self.assertEqual(gw.stop(), 0)
            self.assertEqual(indexer_runs(gw), 2)
            self.assertIn('"STARTSERVICE ', gw.read("TOLVA-20260301.LOG"))
            # The stop came on the new day, before any line of it: a log is
            # not opened any more once the stop has begun.
            self.assertIsNone(gw.read("TOLVA-20260302.LOG"))
        finally:
            gw.cleanup()


if __name__ == "__main__":
    main()
