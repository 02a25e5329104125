"""The program with HTTPS (KAVRIXS-WTLS) starts, makes its client context as
the last start step and stops in order. Its CACERTS.PEM here holds no
certificate, so the context cannot be made: the start writes "SSL
Initialization Failed" and the gateway runs on (https fetches then fail)."""
import signal
import unittest

from gwfixture import Gateway, main, wait_for


class HttpsProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(program="KAVRIXS-WTLS", settings={"TOLVA": {"Debug": "Yes"}})
        cls.gw.write("CACERTS.PEM", "no certificate here\n")
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "SSL Initialization Failed" in (cls.gw.read("WAPDEBUG.LOG") or "")
                 or not cls.gw.running(), what="the client context step")
        cls.running_after_start = cls.gw.running()
        cls.status = cls.gw.stop(signal.SIGTERM)

    @classmethod
    def tearDownClass(cls):
        cls.gw.cleanup()

    def test_start_reports_the_failed_context_and_runs_on(self):
        self.assertTrue(self.running_after_start, self.gw.output())
        self.assertIn("SSL Initialization Failed", self.gw.read("WAPDEBUG.LOG"))

    def test_orderly_stop(self):
        self.assertEqual(self.status, 0, self.gw.output())


if __name__ == "__main__":
    main()
