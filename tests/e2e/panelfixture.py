"""Shared by the end-to-end tests that look at KAVRIXCP's real window.

A test runs its own script again on an Xvfb display of its own with "--shoot"
(run_shooter);
on that display, panel_window starts the panel copied into the program
directory, waits until its top-level window (found by its caption) is shown
and ends the panel afterwards. shot takes a screenshot of the window with
ImageMagick's import; colours, same_image and signature read pictures back.
keep_artifact copies a screenshot into the build tree's artifacts folder for
a person to look at.
"""
import contextlib
import fcntl
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile

from gwfixture import BIN_DIR, SANITIZER_ENV, wait_for

CAPTION = "Vek.WAP Proxy v2016.01.19"
ARTIFACTS = os.path.join(BIN_DIR, "..", "artifacts")
TOOLS = ("Xvfb", "xauth", "xwininfo", "import", "identify")
# Where the tests claim their display numbers (see run_on_display).
DISPLAY_CLAIMS = "/tmp/kavrix-test-displays"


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


def signature(png):
    """A hash of the picture's pixels (not of the file, which carries dates)."""
    done = subprocess.run(["identify", "-format", "%#", png], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


def same_image(a, b):
    done = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return done.returncode == 0


def shot(wid, out):
    """Writes a screenshot of the window to out."""
    subprocess.run(["import", "-window", wid, out], capture_output=True)


def painted_shot(wid, out):
    """Takes a shot and says whether it is painted (many colours, not a
    blank area)."""
    shot(wid, out)
    return colours(out) > 64


@contextlib.contextmanager
def panel_window(directory, extra_env=None):
    """On the Xvfb display: starts the panel in directory (with extra_env
    added to its environment) and yields (process, window id) once its window
    is shown; ends the panel after."""
    env = dict(os.environ)
    env.update(SANITIZER_ENV)
    env.update(extra_env or {})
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
        yield panel, wid
    finally:
        if panel.poll() is None:
            os.killpg(panel.pid, signal.SIGTERM)
            panel.wait(timeout=20)


def exit_status(panel):
    """0 while the panel still runs; else says so and gives 1."""
    if panel.poll() is not None:
        print("the panel ended with %d" % panel.returncode)
        return 1
    return 0


def run_on_display(argv, timeout):
    """Runs argv on an Xvfb display of its own; gives (exit status, output).

    A display number is claimed by a lock held on a file named after it in
    DISPLAY_CLAIMS (the kernel lets it go when the test ends, however it
    ends): the server's own lock file does not keep apart tests in network
    namespaces of their own, which share /tmp and the accessibility bus
    named after the display. A server that cannot start on the claimed
    number ends without announcing itself (-displayfd), and the next number
    is tried. Only clients that hold the random cookie of a private
    authority file are admitted."""
    if not os.path.isdir(DISPLAY_CLAIMS):
        os.makedirs(DISPLAY_CLAIMS, exist_ok=True)
        with contextlib.suppress(OSError):
            os.chmod(DISPLAY_CLAIMS, 0o1777)  # shared by every account, like /tmp
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as held:
        auth = os.path.join(tmp, "Xauthority")
        cookie = secrets.token_hex(16)
        first = 100 + os.getpid() % 800
        for number in range(first, first + 400):
            try:
                claim = held.enter_context(open(os.path.join(DISPLAY_CLAIMS, str(number)), "a"))
                fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:  # claimed by a running test (or another account's file)
                continue
            display = ":%d" % number
            subprocess.run(["xauth", "-q", "-f", auth, "add", display, ".", cookie],
                           check=True, capture_output=True)
            read_end, write_end = os.pipe()
            # -noreset: by default the server resets when its last client
            # leaves, and a client still connecting then (the panel, while
            # xwininfo polls for its window) is dropped.
            server = subprocess.Popen(["Xvfb", display, "-displayfd", str(write_end), "-auth", auth,
                                       "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"],
                                      pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            os.close(write_end)
            with os.fdopen(read_end, "rb") as announced:
                if announced.readline().strip():
                    break
            server.wait()
        else:
            return 1, "no free display for Xvfb from :%d on" % first
        try:
            env = dict(os.environ, DISPLAY=display, XAUTHORITY=auth)
            done = subprocess.run(argv, env=env, capture_output=True, timeout=timeout)
            return done.returncode, (done.stdout + done.stderr).decode("latin-1")
        finally:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


def run_shooter(script, *args):
    """Runs script --shoot args on a display of its own; gives (exit status, output)."""
    return run_on_display([sys.executable, os.path.abspath(script), "--shoot"] + list(args), timeout=55)


def keep_artifact(shot_path, name):
    """Copies a screenshot to artifacts/name in the build tree."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    artifact = os.path.join(ARTIFACTS, name)
    shutil.copyfile(shot_path, artifact)
    print("screenshot: %s" % os.path.abspath(artifact))
    return artifact
