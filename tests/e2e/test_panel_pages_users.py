"""KAVRIXCP's Users and Reports pages in the real window under Xvfb: the
panel, copied into a program directory with TOLVA.INI, USERS.TXT and two days
of text reports, is moved to each page with the wheel over its tabs; a screenshot of
each page is kept in the build tree (artifacts/KAVRIXCP-Users.png and
artifacts/KAVRIXCP-Reports.png) and must show more than a blank area; looking
at the pages leaves the settings and the user file byte for byte as they were.
Skipped when Xvfb, xwininfo, xdotool or ImageMagick is missing."""
import filecmp
import os
import shutil
import subprocess
import sys
import unittest

from gwfixture import Gateway, ini_text, main, wait_for
from panelfixture import colours, exit_status, keep_artifact, painted_shot, panel_window, run_shooter, same_image, shot

TOOLS = ("Xvfb", "xauth", "xwininfo", "xdotool", "import", "identify")
# Tab index of each page to shoot (the sheet opens on the first, Service).
PAGES = (("Users", 4), ("Reports", 5))

USERS = "alice,wonder1\r\nbob,builder\r\n10.20.0.0,255.255.0.0\r\ncarol,\r\n"
REPORT = ("VekWAP Usage Report: {day}\r\n\r\n12 - Max Active Users\r\n31 - Max Active Requests\r\n"
          "3 - Total Unique MSISDN\r\n17 - Total Sessions\r\n402 - Total Requests\r\n\r\n"
          "Top Active Users\r\n250 - 358401234567\r\n101 - 358407654321\r\n51 - 358409999999\r\n\r\n"
          "Top Content Domains\r\n300 - example.com\r\n102 - example.org\r\n\r\n"
          "Top Content Servers\r\n300 - wap.example.com\r\n102 - www.example.org\r\n")


def shoot(directory, outdir):
    """Runs on the Xvfb display: starts the panel, waits for its painted
    window, moves to each page in turn and writes its screenshot to
    outdir/<title>.png, then ends the panel. Exit status 0."""
    with panel_window(directory) as (panel, wid):
        previous = os.path.join(outdir, "start.png")
        wait_for(lambda: painted_shot(wid, previous), timeout=10, interval=0.2, what="the painted window")
        # Xvfb runs no window manager, so the window never gets the keyboard
        # focus: the wheel over the tab bar moves to the next tab instead.
        subprocess.run(["xdotool", "mousemove", "--window", wid, "40", "24"], check=True, timeout=10)
        tab = 0
        for title, index in PAGES:
            out = os.path.join(outdir, title + ".png")
            while tab < index:
                subprocess.run(["xdotool", "click", "5"], check=True, timeout=10)
                tab += 1
                # Each step shows another tab: wait until the window shows it.
                def moved():
                    return painted_shot(wid, out) and not same_image(out, previous)
                wait_for(moved, timeout=10, interval=0.2, what="tab %d to be shown" % tab)
                shutil.copyfile(out, previous)
            # Let the page finish painting (its list, its text) before the
            # final shot: two equal shots in a row.
            def settled():
                shot(wid, out)
                same = same_image(out, previous)
                shutil.copyfile(out, previous)
                return same
            wait_for(settled, timeout=10, interval=0.3, what="the %s page to settle" % title)
            print("%s page: %s" % (title, out))
        return exit_status(panel)


class PanelPagesTest(unittest.TestCase):
    def test_users_and_reports_screenshots(self):
        missing = [tool for tool in TOOLS + ("compare",) if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        ini = ini_text({"TOLVA": {"RequirePasswordHTTP": "Yes", "DigestAuthentication": "Yes",
                                  "RequirePasswordWSP": "Yes", "DaysToKeepLogFile": "30",
                                  "EnableReports": "Yes"}})
        gw = Gateway(program="KAVRIXCP", ini=ini)
        try:
            gw.write("USERS.TXT", USERS)
            os.makedirs(gw.path("REPORTS/TEXT"))
            for day in ("20261213", "20261214"):
                gw.write("REPORTS/TEXT/%s.TXT" % day, REPORT.format(day=day))
            before = gw.path("before")
            os.makedirs(before)
            for name in ("TOLVA.INI", "USERS.TXT"):
                shutil.copy2(gw.path(name), before)
            shots = gw.path("shots")
            os.makedirs(shots)
            status, output = run_shooter(__file__, gw.dir, shots)
            self.assertEqual(status, 0, output)
            for title, _ in PAGES:
                shot_path = os.path.join(shots, title + ".png")
                self.assertGreater(colours(shot_path), 64, title)
                keep_artifact(shot_path, "KAVRIXCP-%s.png" % title)
            for name in ("TOLVA.INI", "USERS.TXT"):
                self.assertTrue(filecmp.cmp(gw.path(name), os.path.join(before, name), shallow=False), name)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--shoot":
        sys.exit(shoot(sys.argv[2], sys.argv[3]))
    main()
