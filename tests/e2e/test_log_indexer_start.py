"""The real log indexer as the gateway starts it: with EnableReports on, a
gateway with tolvalog in its program directory has a finished day's log loaded
and reported shortly after its start, with the indexer's output going nowhere,
while the gateway's own log of today is left alone. By hand, tolvalog --help
says what it does and ends without touching anything; another argument is
named on standard error and the run goes on as without it."""
import os
import shutil
import unittest

from gwfixture import BIN_DIR, Gateway, main, wait_for
from indexerfixture import Indexer


class LogIndexerStartTest(unittest.TestCase):
    def test_gateway_runs_the_indexer(self):
        gw = Gateway(settings={"TOLVA": {"Debug": "No", "EnableReports": "Yes"}})
        try:
            shutil.copy2(os.path.join(BIN_DIR, "tolvalog"), gw.path("tolvalog"))
            gw.write("TOLVA-20261201.LOG",
                     '10.0.0.5 447700900001 [01/Dec/2026:08:15:00 +0000] "CONNECT " 200 0 "" ""\r\n'
                     '10.0.0.5 447700900001 [01/Dec/2026:08:15:02 +0000] "GET http://wap.example.com/" '
                     '200 10 "" "UA"\r\n')
            gw.start()
            today = gw.wait_started()
            xml = gw.path("REPORTS/XML/20261201.XML")
            wait_for(lambda: os.path.exists(xml), timeout=20, what="the day's XML report")
            with open(xml, "rb") as f:
                self.assertIn(b"<TotalSessions>1</TotalSessions>\r\n<TotalRequests>2</TotalRequests>", f.read())
            self.assertFalse(os.path.exists(gw.path("REPORTS/LOGDB/" + today[6:14] + ".DB")))
            self.assertNotIn("20261201", gw.output())  # the indexer's output is not the gateway's
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.cleanup()

    def test_indexer_arguments(self):
        for option in ("--help", "-h", "/?"):
            ix = Indexer(args=[option])
            try:
                status, _ = ix.run(timeout=30)
                out = ix.stdout_text()
                self.assertEqual(status, 0, option)
                self.assertTrue(out.startswith("Usage: tolvalog\ntolvalog: the log indexer of the gateway."), out)
                self.assertEqual(ix.stderr_text(), "", option)
                self.assertEqual([f for f in ix.files() if not f.startswith(".")], ["tolvalog"], option)
            finally:
                ix.cleanup()
        ix = Indexer(args=["--verbose"])
        try:
            status, _ = ix.run()
            self.assertEqual(status, 0)
            self.assertEqual(ix.stderr_text(), "tolvalog: --verbose not recognised and ignored (tolvalog takes no "
                                               "arguments; --help says what it does)\n")
            self.assertTrue(os.path.isdir(ix.path("REPORTS/XML")), ix.files())
        finally:
            ix.cleanup()


if __name__ == "__main__":
    main()
