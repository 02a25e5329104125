"""KAVRIXCP's real window under Xvfb: the panel, copied into a program
directory with TOLVA.INI and the manual, opens its property sheet captioned
with the version banner at a usable size; a screenshot of the window is kept
in the build tree (artifacts/KAVRIXCP.png) and must show more than a blank
area; the settings file is left byte for byte as it was. Skipped when
xvfb-run, xwininfo or ImageMagick's import is missing."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from gwfixture import BIN_DIR, SANITIZER_ENV, Gateway, ini_text, main, wait_for

CAPTION = "Vek.WAP Proxy v2016.01.19"
ARTIFACT = os.path.join(BIN_DIR, "..", "artifacts", "KAVRIXCP.png")
TOOLS = ("xvfb-run", "xwininfo", "import", "identify")


def window_id():
    """The id of the panel's top-level window on the display, or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '"%s"' % CAPTION in line:
            return line.split()[0]
    return None


def window_size(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    width = re.search(r"Width: (\d+)", info)
    height = re.search(r"Height: (\d+)", info)
    viewable = "IsViewable" in info
    return (int(width.group(1)), int(height.group(1)), viewable) if width and height else (0, 0, False)


def colours(png):
    done = subprocess.run(["identify", "-format", "%k", png], capture_output=True, text=True)
    return int(done.stdout.strip() or 0) if done.returncode == 0 else 0


def shoot(directory, out):
    """Runs on the Xvfb display: starts the panel, waits for its painted
    window, writes the screenshot to out and ends the panel. Exit status 0."""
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
        width, height, _ = window_size(wid)
        print("window %s: %dx%d" % (wid, width, height))
        if width < 400 or height < 300:
            print("window too small")
            return 1
        # The window is mapped before it is painted: take shots until one
        # shows the tabs and buttons (many colours, not a blank area).
        def painted():
            subprocess.run(["import", "-window", wid, out], capture_output=True)
            return colours(out) > 64
        wait_for(painted, timeout=10, interval=0.2, what="the painted window")
        if panel.poll() is not None:
            print("the panel ended with %d" % panel.returncode)
            return 1
        return 0
    finally:
        if panel.poll() is None:
            os.killpg(panel.pid, signal.SIGTERM)
            panel.wait(timeout=20)


class PanelWindowTest(unittest.TestCase):
    def test_window_screenshot(self):
        missing = [tool for tool in TOOLS if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        ini = ini_text({"TOLVA": {"Debug": "No", "HttpProxyPort": "8080"}})
        gw = Gateway(program="KAVRIXCP", ini=ini)
        try:
            gw.write("VEKWAP.PDF", "%PDF-1.4\n")
            shot = gw.path("window.png")
            done = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable,
                                   os.path.abspath(__file__), "--shoot", gw.dir, shot],
                                  capture_output=True, timeout=55)
            output = (done.stdout + done.stderr).decode("latin-1")
            self.assertEqual(done.returncode, 0, output)
            os.makedirs(os.path.dirname(ARTIFACT), exist_ok=True)
            shutil.copyfile(shot, ARTIFACT)
            print("screenshot: %s" % os.path.abspath(ARTIFACT))
            with open(gw.path("TOLVA.INI"), "rb") as f:
                self.assertEqual(f.read(), ini.encode("latin-1"))
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--shoot":
        sys.exit(shoot(sys.argv[2], sys.argv[3]))
    main()
