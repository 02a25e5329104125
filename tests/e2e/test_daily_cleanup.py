"""The daily clean-up at start: dated logs, statistics files and report
databases older than DaysToKeepLogFile are deleted, newer ones and files of
another form stay; temporary files go whatever their age."""
# ctest-timeout: 120
import os
import unittest

from gwfixture import Gateway, ini_text, main, wait_for


def run_cleanup(test, today, settings, files, gone, kept, dirs=()):
    gw = Gateway(tz="UTC", faketime="@%s 12:00:00" % today)
    try:
        gw.write("TOLVA.INI", ini_text({"TOLVA": {k: v.replace("$DIR", gw.dir) for k, v in settings.items()}}))
        for d in dirs:
            os.makedirs(gw.path(d), exist_ok=True)
        for name in files:
            gw.write(name.replace("$DIR", gw.dir), "x")
        gw.start()
        wait_for(lambda: not any(os.path.exists(gw.path(n.replace("$DIR", gw.dir))) for n in gone),
                 what="clean-up of %s" % gone)
        for name in kept:
            test.assertTrue(os.path.exists(gw.path(name.replace("$DIR", gw.dir))), name)
        test.assertEqual(gw.stop(), 0)
    finally:
        gw.cleanup()


class DailyCleanupTest(unittest.TestCase):
    def test_default_retention_in_the_same_year(self):
        # 15 June 2026 is day 166: 91 days back is 16 March (day 75), 90 days back 17 March.
        gone = ["TOLVA-20260316.LOG", "error-20260316.log", "RADIUS-20260101.LOG",
                "TOLVA-20260316.STATS.BIN", "REPORTS/LOGDB/20260316.DB", "REPORTS/LOGDB/202602.DB",
                "OLD.TMP", "new.tmp"]
        kept = ["TOLVA-20260317.LOG", "ERROR-20260317.LOG", "TOLVA-20260317.STATS.BIN",
                "REPORTS/LOGDB/20260317.DB",
                "REPORTS/LOGDB/202603.DB",       # counts as 1 April
                "TRLVA-20260101.LOG",            # another instance's prefix
                "TOLVA-2026.LOG", "NOTES-20260101.LOG", "TOLVA-20260101.TXT"]
        run_cleanup(self, "2026-06-15", {"Debug": "No"}, gone + kept, gone, kept, dirs=["REPORTS/LOGDB"])

    def test_year_boundary_and_report_directory(self):
        # On 2 January a log of 15 December stays (2 + 365 is not greater than 349 + 90);
        # one of 2 October goes (367 > 275 + 90).
        gone = ["TOLVA-20251002.LOG", "$DIR/reports/LOGDB/20251002.DB"]
        kept = ["TOLVA-20251215.LOG", "$DIR/reports/LOGDB/20251215.DB", "REPORTS/LOGDB/20251002.DB"]
        run_cleanup(self, "2026-01-02", {"Debug": "No", "ReportDirectory": "$DIR/reports"},
                    gone + kept, gone, kept, dirs=["reports/LOGDB", "REPORTS/LOGDB"])


if __name__ == "__main__":
    main()
