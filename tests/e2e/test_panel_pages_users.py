"""KAVRIXCP's Users and Reports pages in the real window under Xvfb: the
panel, copied into a program directory with TOLVA.INI, USERS.TXT and two days
of text reports, is moved to each page with the wheel over its tabs; a screenshot of
each page is kept in the build tree (artifacts/KAVRIXCP-Users.png and
artifacts/KAVRIXCP-Reports.png) and must show more than a blank area; looking
at the pages leaves the settings and the user file byte for byte as they were.
Skipped when xvfb-run, xwininfo, xdotool or ImageMagick is missing."""
import filecmp
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from gwfixture import BIN_DIR, SANITIZER_ENV, Gateway, ini_text, main, wait_for
from test_panel_window import colours, window_id, window_size

ARTIFACTS = os.path.join(BIN_DIR, "..", "artifacts")
TOOLS = ("xvfb-run", "xwininfo", "xdotool", "import", "identify")
# Tab index of each page to shoot (the sheet opens on the first, Service).
PAGES = (("Users", 4), ("Reports", 5))

USERS = "alice,wonder1\r\nbob,builder\r\n10.20.0.0,255.255.0.0\r\ncarol,\r\n"
REPORT = ("VekWAP Usage Report: {day}\r\n\r\n12 - Max Active Users\r\n31 - Max Active Requests\r\n"
          "3 - Total Unique MSISDN\r\n17 - Total Sessions\r\n402 - Total Requests\r\n\r\n"
          "Top Active Users\r\n250 - 358401234567\r\n101 - 358407654321\r\n51 - 358409999999\r\n\r\n"
          "Top Content Domains\r\n300 - example.com\r\n102 - example.org\r\n\r\n"
          "Top Content Servers\r\n300 - wap.example.com\r\n102 - www.example.org\r\n")


def same_image(a, b):
    done = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return done.returncode == 0


def shoot(directory, outdir):
    """Runs on the Xvfb display: starts the panel, waits for its painted
    window, moves to each page in turn and writes its screenshot to
    outdir/<title>.png, then ends the panel. Exit status 0."""
    env = dict(os.environ)
    env.update(SANITIZER_ENV)
    env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp()
    panel = subprocess.Popen([os.path.join(directory, "KAVRIXCP")], env=env, start_new_session=True,
                             stdin=subprocess.DEVNULL)
    try:
        def shown():
            if panel.poll() is not None:
                raise AssertionError("the panel ended with %d before its window showed" % panel.returncode)
            return window_id()
        wid = wait_for(shown, timeout=30, what="the panel's window")
        wait_for(lambda: window_size(wid)[2], timeout=10, what="the window to be shown")
        previous = os.path.join(outdir, "start.png")

        def painted():
            subprocess.run(["import", "-window", wid, previous], capture_output=True)
            return colours(previous) > 64
        wait_for(painted, timeout=10, interval=0.2, what="the painted window")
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
                    subprocess.run(["import", "-window", wid, out], capture_output=True)
                    return colours(out) > 64 and not same_image(out, previous)
                wait_for(moved, timeout=10, interval=0.2, what="tab %d to be shown" % tab)
                shutil.copyfile(out, previous)
            # Let the page finish painting (its list, its text) before the
            # final shot: two equal shots in a row.
            def settled():
                subprocess.run(["import", "-window", wid, out], capture_output=True)
                same = same_image(out, previous)
                shutil.copyfile(out, previous)
                return same
            wait_for(settled, timeout=10, interval=0.3, what="the %s page to settle" % title)
            print("%s page: %s" % (title, out))
        if panel.poll() is not None:
            print("the panel ended with %d" % panel.returncode)
            return 1
        return 0
    finally:
        if panel.poll() is None:
            os.killpg(panel.pid, signal.SIGTERM)
            panel.wait(timeout=20)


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
            done = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable,
                                   os.path.abspath(__file__), "--shoot", gw.dir, shots],
                                  capture_output=True, timeout=55)
            output = (done.stdout + done.stderr).decode("latin-1")
            self.assertEqual(done.returncode, 0, output)
            os.makedirs(ARTIFACTS, exist_ok=True)
            for title, _ in PAGES:
                shot = os.path.join(shots, title + ".png")
                self.assertGreater(colours(shot), 64, title)
                artifact = os.path.join(ARTIFACTS, "KAVRIXCP-%s.png" % title)
                shutil.copyfile(shot, artifact)
                print("screenshot: %s" % os.path.abspath(artifact))
            for name in ("TOLVA.INI", "USERS.TXT"):
                self.assertTrue(filecmp.cmp(gw.path(name), os.path.join(before, name), shallow=False), name)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--shoot":
        sys.exit(shoot(sys.argv[2], sys.argv[3]))
    main()
