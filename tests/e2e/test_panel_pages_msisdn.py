"""KAVRIXCP's MSISDN and Misc pages under Xvfb: the panel, copied into a
program directory with a TOLVA.INI that fills both pages (RADIUS ports and
secret, ICAP port, content domains; upstream proxy with its credentials, home
page, allowed addresses), is switched to each page with Ctrl+Tab and a
screenshot of the window is kept in the build tree
(artifacts/KAVRIXCP-MSISDN.png, artifacts/KAVRIXCP-Misc.png); each must show
more than a blank area and differ from the other; the settings file is left
byte for byte as it was. Skipped when Xvfb, xwininfo, xdotool or
ImageMagick's import is missing."""
import os
import shutil
import subprocess
import sys
import unittest

from gwfixture import Gateway, ini_text, main, wait_for
from panelfixture import TOOLS, exit_status, keep_artifact, painted_shot, panel_window, run_shooter

# Tab index of each page in the sheet (Service, WAP2, MSISDN, Misc, ...).
PAGES = (("MSISDN", 2), ("Misc", 3))


def shoot(directory, out_dir):
    """Runs on the Xvfb display: starts the panel, moves to each page with
    Ctrl+Tab, writes one screenshot per page into out_dir and ends the panel.
    Exit status 0."""
    with panel_window(directory) as (panel, wid):
        # No window manager runs: give the window the keyboard focus directly.
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=10)
        shown_index = 0
        previous = None
        for name, index in PAGES:
            for _ in range(index - shown_index):
                subprocess.run(["xdotool", "key", "--window", wid, "ctrl+Tab"], check=True, timeout=10)
            shown_index = index
            out = os.path.join(out_dir, "%s.png" % name)

            # The tab changes and is painted after the key: take shots until
            # one is painted (many colours) and differs from the last page.
            def painted():
                if not painted_shot(wid, out):
                    return False
                if previous is None:
                    return True
                same = subprocess.run(["compare", "-metric", "AE", out, previous, "null:"],
                                      capture_output=True, text=True)
                return same.stderr.strip() not in ("0", "")
            wait_for(painted, timeout=10, interval=0.3, what="the painted %s page" % name)
            previous = out
        return exit_status(panel)


class PanelPagesTest(unittest.TestCase):
    def test_msisdn_and_misc_screenshots(self):
        missing = [tool for tool in TOOLS + ("xdotool", "compare") if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        ini = ini_text({"TOLVA": {
            "EnableRadius": "Yes", "RadiusAccountingPort": "1813", "RadiusSecret": "s3cret-not-shown",
            "RadiusServerPort": "1812", "ICAPServerPort": "1344", "RadiusRequireCLI": "No",
            "IncludeMSISDN": "Yes", "IncludeMSISDNForDomain1": "wap.example.net",
            "IncludeMSISDNForDomain2": "*.operator.example", "IncludeMSISDNForDomain3": "mms.example.org",
            "HTTPProxy": "127.0.0.1:3128", "HTTPProxyUser": "gateway", "HTTPProxyPass": "upstream-pass",
            "DefaultHomePage": "http://wap.example.net/", "RestrictByIPAddress": "Yes",
            "AllowedIPAddress": "10.0.0.0 255.0.0.0, 192.168.1.0 255.255.255.0, 127.0.0.1 255.255.255.255"}})
        gw = Gateway(program="KAVRIXCP", ini=ini)
        try:
            shots = gw.path("shots")
            os.makedirs(shots)
            status, output = run_shooter(__file__, gw.dir, shots)
            self.assertEqual(status, 0, output)
            for name, _ in PAGES:
                keep_artifact(os.path.join(shots, "%s.png" % name), "KAVRIXCP-%s.png" % name)
            with open(gw.path("TOLVA.INI"), "rb") as f:
                self.assertEqual(f.read(), ini.encode("latin-1"))
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--shoot":
        sys.exit(shoot(sys.argv[2], sys.argv[3]))
    main()
