"""The real log indexer as the gateway starts it: with EnableReports on, a
gateway with tolvalog in its program directory has a finished day's log loaded
and reported shortly after its start, with the indexer's output going nowhere,
while the gateway's own log of today is left alone."""
import os
import shutil
import unittest

from gwfixture import BIN_DIR, Gateway, main, wait_for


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


if __name__ == "__main__":
    main()
