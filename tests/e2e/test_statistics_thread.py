"""The statistics thread: the control panel's stop request through word 0, the
start time in word 1, and the log indexer started once a day while
EnableReports is on, without any descriptor of the gateway."""
import time
import unittest

from gwfixture import (Gateway, indexer_runs, install_fake_indexer, main, stats_words, wait_for,
                       write_stats_word)


class StatisticsThreadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(settings={"TOLVA": {"Debug": "Yes", "EnableReports": "Yes"}})
        install_fake_indexer(cls.gw)
        before = int(time.time())
        cls.gw.start()
        cls.gw.wait_started()
        cls.words = stats_words()
        wait_for(lambda: indexer_runs(cls.gw) >= 1, what="indexer start")
        time.sleep(2.5)  # a few more passes of the one-second statistics loop
        cls.runs_before_stop = indexer_runs(cls.gw)
        write_stats_word(0, 1)
        cls.status = cls.gw.wait_exit()
        cls.start_window = (before, int(time.time()))

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()

    def test_stop_request_stops_the_gateway(self):
        self.assertEqual(self.status, 0)
        self.assertIn(" Processing Shutdown Request\r\n\r\n", self.gw.read("WAPDEBUG.LOG"))
        self.assertIn('"STOPSERVICE ', self.gw.read(self.gw.access_log_name()))

    def test_start_time_word(self):
        self.assertGreaterEqual(self.words[1], self.start_window[0])
        self.assertLessEqual(self.words[1], self.start_window[1])
        self.assertEqual(self.words[0], 0)

    def test_indexer_started_once(self):
        self.assertEqual(self.runs_before_stop, 1)

    def test_indexer_inherits_no_descriptor(self):
        fds = self.gw.read("indexer.fds")
        for leaked in ("Kavrix_Stats", ".LOG", "socket:"):
            self.assertNotIn(leaked, fds)
        self.assertIn("/dev/null", fds)


if __name__ == "__main__":
    main()
