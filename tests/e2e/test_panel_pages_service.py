"""The Service and WAP2 pages of KAVRIXCP's real window under Xvfb, with a
fake gateway's figures: a stand-in holds the gateway's statistics area the
way a running gateway does (locked, the words set), the panel opens on the
Service page, which shows the live lines, then Ctrl+Tab brings the WAP2 page
with the MM1 lines of the same area. A screenshot of each page is kept in the
build tree (artifacts/KAVRIXCP-Service.png, artifacts/KAVRIXCP-WAP2.png) for
a person to look at; the test checks that each is painted (not a blank
area), that the two differ, and that the settings file is left byte for byte as
it was. Skipped when Xvfb, xwininfo, ImageMagick or xdotool is missing."""
import fcntl
import mmap
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

from gwfixture import Gateway, ini_text, main, wait_for
from panelfixture import (TOOLS, exit_status, keep_artifact, painted_shot, panel_window, run_shooter,
                          signature)

AREA = "/dev/shm/Kavrix_Stats"

# Word numbers of the statistics area.
START_TIME, ACTIVE_USERS, MAX_ACTIVE_USERS, MAX_ACTIVE_USERS_TODAY = 1, 2, 3, 4
ACTIVE_REQUESTS, MAX_ACTIVE_REQUESTS, MAX_ACTIVE_REQUESTS_TODAY = 5, 6, 7
REQUESTS_TOTAL, REQUESTS_TODAY = 8, 9
BYTES_IN_TOTAL, BYTES_IN_TODAY, BYTES_OUT_TOTAL, BYTES_OUT_TODAY = 10, 11, 12, 13
SESSIONS_TOTAL, SESSIONS_TODAY = 14, 15
MM1_QUEUE_DEPTH, MM1_QUEUE_MAX, MM1_QUEUE_MAX_TODAY = 23, 24, 25
MM1_MAX_DELAY, MM1_MAX_DELAY_TODAY, MM1_WAIT_EXCEEDED, MM1_WAIT_EXCEEDED_TODAY = 26, 27, 28, 29
RADIUS_ACTIVE_USERS, RADIUS_MAX_ACTIVE_USERS, RADIUS_MAX_ACTIVE_USERS_TODAY = 30, 31, 32


def figures():
    """A gateway up for 3 days, 4 hours and 12 minutes, with a busy day."""
    words = [0] * 33
    words[START_TIME] = int(time.time()) - (3 * 86400 + 4 * 3600 + 12 * 60)
    for index, value in ((ACTIVE_USERS, 37), (MAX_ACTIVE_USERS, 212), (MAX_ACTIVE_USERS_TODAY, 88),
                         (ACTIVE_REQUESTS, 6), (MAX_ACTIVE_REQUESTS, 41), (MAX_ACTIVE_REQUESTS_TODAY, 19),
                         (REQUESTS_TOTAL, 1482301), (REQUESTS_TODAY, 40517),
                         (BYTES_IN_TOTAL, 918273645), (BYTES_IN_TODAY, 27182818),
                         (BYTES_OUT_TOTAL, 3141592653), (BYTES_OUT_TODAY, 86421357),
                         (SESSIONS_TOTAL, 20733), (SESSIONS_TODAY, 911),
                         (MM1_QUEUE_DEPTH, 3), (MM1_QUEUE_MAX, 57), (MM1_QUEUE_MAX_TODAY, 12),
                         (MM1_MAX_DELAY, 9250), (MM1_MAX_DELAY_TODAY, 2125),
                         (MM1_WAIT_EXCEEDED, 14), (MM1_WAIT_EXCEEDED_TODAY, 2),
                         (RADIUS_ACTIVE_USERS, 29), (RADIUS_MAX_ACTIVE_USERS, 150),
                         (RADIUS_MAX_ACTIVE_USERS_TODAY, 64)):
        words[index] = value
    return words


class FakeGatewayArea:
    """Holds the gateway's statistics area as a live gateway does: created,
    locked for its whole life, its words written."""

    def __init__(self, words):
        self.fd = os.open(AREA, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.ftruncate(self.fd, 132)
        with mmap.mmap(self.fd, 132) as m:
            m[0:132] = struct.pack("<33I", *words)

    def close(self):
        os.close(self.fd)
        os.unlink(AREA)


def shoot(directory, service_out, wap2_out):
    """Runs on the Xvfb display: holds the fake area, starts the panel, takes
    the Service page, switches to the WAP2 page and takes it. Exit status 0."""
    area = FakeGatewayArea(figures())
    try:
        with panel_window(directory) as (panel, wid):
            wait_for(lambda: painted_shot(wid, service_out), timeout=10, interval=0.2,
                     what="the painted Service page")
            service = signature(service_out)

            # Ctrl+Tab moves the sheet to its next page.
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True)
            subprocess.run(["xdotool", "key", "--window", wid, "ctrl+Tab"], capture_output=True)

            def wap2_shown():
                return painted_shot(wid, wap2_out) and signature(wap2_out) != service
            wait_for(wap2_shown, timeout=10, interval=0.2, what="the WAP2 page")
            first = signature(wap2_out)
            # The MM1 lines come with the page's first tick, a second after it
            # showed: wait until the picture changes with them (a first shot that
            # was late enough to hold them already does not change any more).
            try:
                wait_for(lambda: painted_shot(wid, wap2_out) and signature(wap2_out) != first, timeout=3,
                         interval=0.2, what="the WAP2 page's MM1 lines")
            except AssertionError:
                print("the WAP2 page's first shot already held its MM1 lines")
            return exit_status(panel)
    finally:
        area.close()


class PanelPagesServiceTest(unittest.TestCase):
    def test_service_and_wap2_screenshots(self):
        missing = [tool for tool in TOOLS + ("xdotool",) if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        if os.path.exists(AREA):
            self.skipTest("a gateway holds %s on this machine" % AREA)
        ini = ini_text({"TOLVA": {"Debug": "No", "HTTPProxyPort": "8080", "KeepAliveToClient": "300",
                                  "KeepAliveToServer": "90", "TunnelNonStandardPorts": "Yes"},
                        "MM1Proxy": {"MM1SendReqLimit": "10/1", "MM1SendTimeout": "60"}})
        gw = Gateway(program="KAVRIXCP", ini=ini)
        try:
            shots = {"Service": gw.path("service.png"), "WAP2": gw.path("wap2.png")}
            status, output = run_shooter(__file__, gw.dir, shots["Service"], shots["WAP2"])
            self.assertEqual(status, 0, output)
            for page, shot in shots.items():
                keep_artifact(shot, "KAVRIXCP-%s.png" % page)
            with open(gw.path("TOLVA.INI"), "rb") as f:
                self.assertEqual(f.read(), ini.encode("latin-1"))
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--shoot":
        sys.exit(shoot(sys.argv[2], sys.argv[3], sys.argv[4]))
    main()
