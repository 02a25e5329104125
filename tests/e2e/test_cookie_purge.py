"""The daily purge of cookie files, run by the session settings thread at
start, under libfaketime: files last written today are kept 95 days later
while DaysToKeepUnusedCookies is 100, and deleted with their emptied
folders (and COOKIES itself) when it is 0, which stands for 90."""
# ctest-timeout: 90
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from gwfixture import Gateway, ini_text, main, wait_for  # noqa: E402

FILES = ["COOKIES/491705/4917055501-cookies.DAT", "COOKIES/491706/4917066601-cookies.DAT"]
LINE = "127.0.0.1;/;sid;abc;7571C066\r\n"


def fake_day(days_ahead):
    """faketime's start: days_ahead days after today (UTC), at noon."""
    day = datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=days_ahead)
    return "@%s 12:00:00" % day.isoformat()


class CookiePurgeTest(unittest.TestCase):
    def run_gateway(self, directory, days_to_keep, days_ahead):
        gw = Gateway(tz="UTC", faketime=fake_day(days_ahead), directory=directory)
        gw.write("TOLVA.INI", ini_text({"TOLVA": {
            "Debug": "Yes", "IPAddress": "127.0.0.1", "DaysToKeepUnusedCookies": days_to_keep}}))
        return gw.start()

    def test_old_cookie_files_are_purged_by_the_days_setting(self):
        keeper = Gateway()  # owns the program directory of both runs
        try:
            for name in FILES:
                os.makedirs(os.path.dirname(keeper.path(name)), exist_ok=True)
                keeper.write(name, LINE)

            gw = self.run_gateway(keeper.dir, "100", 95)
            try:
                # The WAP sockets are bound after the session start, whose first
                # settings pass has run the purge.
                wait_for(lambda: "Binding to IP Address 127.0.0.1" in (gw.read("WAPDEBUG.LOG") or ""),
                         what="WAP sockets")
                for name in FILES:
                    self.assertEqual(gw.read(name), LINE, name)
                self.assertEqual(gw.stop(), 0)
            finally:
                gw.cleanup()

            gw = self.run_gateway(keeper.dir, "0", 95)
            try:
                wait_for(lambda: not os.path.exists(gw.path("COOKIES")), what="the purge of COOKIES")
                self.assertEqual(gw.stop(), 0)
            finally:
                gw.cleanup()
        finally:
            keeper.cleanup()


if __name__ == "__main__":
    main()
