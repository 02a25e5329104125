"""KAVRIXCP run as root on behalf of the program directory's owner (SUDO_UID
names that account, "nobody") with the local service backend: the service
host KAVRIXNT, and what it runs, run as that owner, and the panel's stop
signals no process of root's that the owner's record names. A process of
root's holds SIGTERM blocked, so that a signal sent to it stays pending where
the test reads it. Worked through the real panel: the removal run
(-REMOVESERVICE, no display), and the Service page through the window's
accessibility objects (AT-SPI under Xvfb): "Run as a Service" unticked and
ticked again (clicked with the space key), then Stop. The gateway is a stand-in script that writes its ids
and environment and notes its stop. Skipped when not run as root, or (the
page) when Xvfb, xdotool, a session bus, at-spi2-core or python3-pyatspi is
missing."""
# ctest-timeout: 200
import os
import pwd
import shutil
import signal
import subprocess
import sys
import unittest

from gwfixture import Gateway, main, wait_for
from atspifixture import missing_tools, run_atspi
from servicefixture import add_program, process_gone, recorded_pid, tool_env

OWNER = "nobody"
GATEWAY = (b"#!/bin/sh\n"
           b"log=\"$(dirname \"$0\")/gateway.log\"\n"
           b"echo \"$(id -u) $(id -G) ${ASAN_OPTIONS:-clean}\" >> \"$log\"\n"
           b"trap 'echo stopped >> \"$log\"; exit 0' TERM\n"
           b"while :; do sleep 0.05; done\n")


def start_held():
    """A process of root's, SIGTERM blocked: sleep."""
    return subprocess.Popen(["sleep", "120"], stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]))


def term_pending(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("ShdPnd:", "SigPnd:")) and int(line.split()[1], 16) >> (signal.SIGTERM - 1) & 1:
                return True
    return False


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def owners_directory(owner):
    """A program directory of KAVRIXCP, KAVRIXNT and the gateway stand-in,
    all the owner's."""
    gw = Gateway(program="KAVRIXCP")
    add_program(gw, "KAVRIXNT")
    with open(gw.path("KAVRIXS"), "wb") as f:
        f.write(GATEWAY)
    os.chmod(gw.path("KAVRIXS"), 0o755)
    for name in [gw.dir] + [gw.path(n) for n in os.listdir(gw.dir)]:
        os.chown(name, owner.pw_uid, owner.pw_gid)
    return gw


def name_in_record(gw, owner, held):
    """The owner's record naming root's process (and its program)."""
    with open(gw.path("KAVRIX.SVC"), "w") as f:
        f.write("Name=KAVRIX\nProgram=%s\nStartType=Automatic\nPid=%d\nPidStart=%d\n"
                % (os.path.realpath(shutil.which("sleep")), held.pid, start_time(held.pid)))
    os.chown(gw.path("KAVRIX.SVC"), owner.pw_uid, owner.pw_gid)


def untick_tick_stop(directory, sudo_uid):
    """Runs on the display: starts the panel raised for sudo_uid, unticks
    "Run as a Service" (Yes), ticks it again, waits for the gateway's start,
    presses Stop (Yes), waits for its stop and cancels. Exit status: the
    panel's."""
    import pyatspi
    from atspifixture import (PANEL_ENV, find_all, find_one, panel_app, press, select_page, showing, shown,
                              wait_until)
    from panelfixture import panel_window

    def read(name):
        try:
            with open(os.path.join(directory, name)) as f:
                return f.read()
        except OSError:
            return ""

    def answer_yes():
        press(wait_until(lambda: find_all(app, "push button", lambda n: n.name == "Yes" and showing(n)), 10,
                         "the question")[0])

    def click(box):
        # The box's own action toggles it without the click that the page
        # acts on: the space key on the focused box clicks it.
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True)
        wait_until(lambda: box.queryComponent().grabFocus() and box.getState().contains(pyatspi.STATE_FOCUSED), 10,
                   "the box's focus")
        subprocess.run(["xdotool", "key", "--window", wid, "space"], capture_output=True)

    with panel_window(directory, dict(PANEL_ENV, SUDO_UID=sudo_uid)) as (panel, wid):
        app = panel_app()
        select_page(app, "Service")
        box = find_one(app, "check box", "Run as a Service")
        wait_until(lambda: box.getState().contains(pyatspi.STATE_CHECKED), 10, "the service shown installed")
        click(box)
        answer_yes()
        wait_until(lambda: not os.path.exists(os.path.join(directory, "KAVRIX.SVC")), 10, "the service's removal")
        click(box)
        wait_until(lambda: read("gateway.log"), 20, "the gateway's start")
        stop = shown(app, "push button", "Stop")
        wait_until(lambda: stop.getState().contains(pyatspi.STATE_ENABLED), 10, "Stop enabled")
        press(stop)
        answer_yes()
        wait_until(lambda: "stopped" in read("gateway.log"), 20, "the gateway's stop")
        press(find_one(app, "push button", "Cancel"))
        status = panel.wait(timeout=20)
        print("the panel ended with %d" % status)
        return status


class PanelRaisedServiceTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (the panel raised for another account)")
        self.owner = pwd.getpwnam(OWNER)

    def test_removal_run_leaves_roots_process_alone(self):
        gw = owners_directory(self.owner)
        held = start_held()
        try:
            wait_for(lambda: os.path.realpath("/proc/%d/exe" % held.pid).endswith("/sleep"), what="sleep")
            name_in_record(gw, self.owner, held)
            env = tool_env()
            env["SUDO_UID"] = str(self.owner.pw_uid)
            for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
                env.pop(name, None)
            done = subprocess.run([gw.path("KAVRIXCP"), "-REMOVESERVICE"], capture_output=True, timeout=60,
                                  env=env, stdin=subprocess.DEVNULL)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, b""))
            self.assertIsNone(gw.read("KAVRIX.SVC"))
            self.assertFalse(term_pending(held.pid), "root's process named in the record got SIGTERM")
        finally:
            held.kill()
            held.wait()
            gw.cleanup()

    def test_service_page_runs_the_host_as_the_owner(self):
        missing = missing_tools() + [tool for tool in ("xdotool",) if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        gw = owners_directory(self.owner)
        held = start_held()
        host = 0
        try:
            wait_for(lambda: os.path.realpath("/proc/%d/exe" % held.pid).endswith("/sleep"), what="sleep")
            name_in_record(gw, self.owner, held)
            status, output = run_atspi(__file__, gw.dir, str(self.owner.pw_uid))
            host = recorded_pid(gw)
            self.assertEqual(status, 0, output)
            with self.subTest("root's process named in the record"):
                self.assertFalse(term_pending(held.pid), "root's process named in the record got SIGTERM")
            # The host and the gateway it ran: the owner's ids, the owner's
            # group only, nothing of the panel's environment.
            with self.subTest("the gateway's ids"):
                self.assertEqual(gw.read("gateway.log"),
                                 "%d %d clean\nstopped\n" % (self.owner.pw_uid, self.owner.pw_gid))
            self.assertGreater(host, 0)
            wait_for(lambda: process_gone(host), timeout=20, what="the host's end")
        finally:
            held.kill()
            held.wait()
            if host and not process_gone(host):
                os.kill(host, signal.SIGKILL)
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--atspi":
        sys.exit(untick_tick_stop(sys.argv[2], sys.argv[3]))
    main()
