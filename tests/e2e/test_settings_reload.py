"""A running gateway reads a rewritten TOLVA.INI within about a minute: here
EnableReports switched on later in the day starts the log indexer once. A
missing TOLVA.INI leaves the initial values (the indexer is not started)."""
# ctest-timeout: 240
import unittest

from gwfixture import Gateway, indexer_runs, ini_text, install_fake_indexer, main, wait_for, write_stats_word


class SettingsReloadTest(unittest.TestCase):
    def test_switched_on_later_starts_indexer_once(self):
        gw = Gateway()  # no TOLVA.INI at all
        install_fake_indexer(gw)
        try:
            gw.start()
            gw.wait_started()  # the first settings pass is done, statistics passes run
            # Every indexer start from here on says so: a start caused by the
            # missing file would show as one without the mark.
            gw.write("indexer.phase", "after-ini")
            gw.write("TOLVA.INI", ini_text({"TOLVA": {"EnableReports": "Yes"}}))
            wait_for(lambda: indexer_runs(gw) >= 1, timeout=75, interval=0.5, what="indexer start")
            # The control panel's stop request is taken by a statistics pass
            # after the one that started the indexer: a second start would be
            # made by then.
            write_stats_word(0, 1)
            self.assertEqual(gw.wait_exit(), 0)
            self.assertEqual(gw.read("indexer.runs"), "started after-ini\n")
        finally:
            gw.cleanup()


if __name__ == "__main__":
    main()
