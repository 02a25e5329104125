"""A running gateway reads a rewritten TOLVA.INI within about a minute: here
EnableReports switched on later in the day starts the log indexer once. A
missing TOLVA.INI leaves the initial values (the indexer is not started)."""
# ctest-timeout: 240
import os
import time
import unittest

from gwfixture import Gateway, indexer_runs, ini_text, install_fake_indexer, main, wait_for


class SettingsReloadTest(unittest.TestCase):
    def test_switched_on_later_starts_indexer_once(self):
        gw = Gateway()  # no TOLVA.INI at all
        install_fake_indexer(gw)
        try:
            gw.start()
            gw.wait_started()
            time.sleep(3)  # first settings pass and a few statistics passes
            self.assertEqual(indexer_runs(gw), 0)
            gw.write("TOLVA.INI", ini_text({"TOLVA": {"EnableReports": "Yes"}}))
            wait_for(lambda: indexer_runs(gw) >= 1, timeout=75, interval=0.5, what="indexer start")
            time.sleep(2)
            self.assertEqual(indexer_runs(gw), 1)
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    main()
