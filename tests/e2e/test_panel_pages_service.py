"""The Service and WAP2 pages of KAVRIXCP's real window under Xvfb, with a
fake gateway's figures: a stand-in holds the gateway's statistics area the
way a running gateway does (locked, the words set), the panel opens on the
Service page, which shows the live lines, then Ctrl+Tab brings the WAP2 page
with the MM1 lines of the same area. A screenshot of each page is kept in the
build tree (artifacts/KAVRIXCP-Service.png, artifacts/KAVRIXCP-WAP2.png) for
a person to look at; the test checks that each is painted (not a blank
area), that the two differ, and that the settings file is left byte for byte as
it was. Skipped when xvfb-run, xwininfo, ImageMagick or xdotool is missing."""
import fcntl
import mmap
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from gwfixture import BIN_DIR, SANITIZER_ENV, Gateway, ini_text, main, wait_for
from test_panel_window import TOOLS, colours, window_id, window_size

ARTIFACTS = os.path.join(BIN_DIR, "..", "artifacts")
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


def signature(png):
    """A hash of the picture's pixels (not of the file, which carries dates)."""
    done = subprocess.run(["identify", "-format", "%#", png], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


def shoot(directory, service_out, wap2_out):
    """Runs on the Xvfb display: holds the fake area, starts the panel, takes
    the Service page, switches to the WAP2 page and takes it. Exit status 0."""
    area = FakeGatewayArea(figures())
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

        def painted(out):
            subprocess.run(["import", "-window", wid, out], capture_output=True)
            return colours(out) > 64
        wait_for(lambda: painted(service_out), timeout=10, interval=0.2, what="the painted Service page")
        service = signature(service_out)

        # Ctrl+Tab moves the sheet to its next page.
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True)
        subprocess.run(["xdotool", "key", "--window", wid, "ctrl+Tab"], capture_output=True)

        def wap2_shown():
            return painted(wap2_out) and signature(wap2_out) != service
        wait_for(wap2_shown, timeout=10, interval=0.2, what="the WAP2 page")
        first = signature(wap2_out)
        # The MM1 lines come with the page's first tick, a second after it
        # showed: wait until the picture changes with them (a first shot that
        # was late enough to hold them already does not change any more).
        try:
            wait_for(lambda: painted(wap2_out) and signature(wap2_out) != first, timeout=3, interval=0.2,
                     what="the WAP2 page's MM1 lines")
        except AssertionError:
            print("the WAP2 page's first shot already held its MM1 lines")
        if panel.poll() is not None:
            print("the panel ended with %d" % panel.returncode)
            return 1
        return 0
    finally:
        if panel.poll() is None:
            os.killpg(panel.pid, signal.SIGTERM)
            panel.wait(timeout=20)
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
            done = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable,
                                   os.path.abspath(__file__), "--shoot", gw.dir, shots["Service"], shots["WAP2"]],
                                  capture_output=True, timeout=55)
            output = (done.stdout + done.stderr).decode("latin-1")
            self.assertEqual(done.returncode, 0, output)
            os.makedirs(ARTIFACTS, exist_ok=True)
            for page, shot in shots.items():
                artifact = os.path.join(ARTIFACTS, "KAVRIXCP-%s.png" % page)
                shutil.copyfile(shot, artifact)
                print("screenshot: %s" % os.path.abspath(artifact))
            with open(gw.path("TOLVA.INI"), "rb") as f:
                self.assertEqual(f.read(), ini.encode("latin-1"))
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--shoot":
        sys.exit(shoot(sys.argv[2], sys.argv[3], sys.argv[4]))
    main()
