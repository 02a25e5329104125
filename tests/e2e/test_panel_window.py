"""KAVRIXCP's real window under Xvfb: the panel, copied into a program
directory with TOLVA.INI and the manual, opens its property sheet captioned
with the version banner at a usable size; a screenshot of the window is kept
in the build tree (artifacts/KAVRIXCP.png) and must show more than a blank
area; the window carries the program's icon; the settings file is left byte
for byte as it was. Skipped when Xvfb, xwininfo, xprop or ImageMagick's
import is missing."""
import re
import shutil
import subprocess
import sys
import unittest

from gwfixture import Gateway, ini_text, main, wait_for
from panelfixture import TOOLS, exit_status, keep_artifact, painted_shot, panel_window, run_shooter, window_size


def shoot(directory, out):
    """Runs on the Xvfb display: starts the panel, waits for its painted
    window, writes the screenshot to out and ends the panel. Exit status 0."""
    with panel_window(directory) as (panel, wid):
        width, height, _ = window_size(wid)
        print("window %s: %dx%d" % (wid, width, height))
        if width < 400 or height < 300:
            print("window too small")
            return 1
        # The window is mapped before it is painted: take shots until one
        # shows the tabs and buttons (many colours, not a blank area).
        wait_for(lambda: painted_shot(wid, out), timeout=10, interval=0.2, what="the painted window")
        # The program's icon on the window, for the window manager's title
        # bar and task list, in the sizes drawn for it.
        icon = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], capture_output=True, text=True).stdout
        sizes = re.findall(r"Icon \((\d+) x \d+\)", icon)
        print("window icon sizes: %s" % sizes)
        if not {"16", "32", "48"} <= set(sizes):
            print("the window has no icon of its own: %r" % icon[:200])
            return 1
        return exit_status(panel)


class PanelWindowTest(unittest.TestCase):
    def test_window_screenshot(self):
        missing = [tool for tool in TOOLS + ("xprop",) if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        ini = ini_text({"TOLVA": {"Debug": "No", "HttpProxyPort": "8080"}})
        gw = Gateway(program="KAVRIXCP", ini=ini)
        try:
            gw.write("VEKWAP.PDF", "%PDF-1.4\n")
            shot = gw.path("window.png")
            status, output = run_shooter(__file__, gw.dir, shot)
            self.assertEqual(status, 0, output)
            keep_artifact(shot, "KAVRIXCP.png")
            with open(gw.path("TOLVA.INI"), "rb") as f:
                self.assertEqual(f.read(), ini.encode("latin-1"))
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--shoot":
        sys.exit(shoot(sys.argv[2], sys.argv[3]))
    main()
