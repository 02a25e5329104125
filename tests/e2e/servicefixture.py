"""Helpers of the end-to-end tests of the service host and the control panel:
a program directory with the service host and the gateway, the local service
backend driven through the test program panel_service_tool, and process
checks by pid."""
import os
import shutil
import socket
import subprocess

from gwfixture import BIN_DIR, SANITIZER_ENV, Gateway


def tool_env():
    env = dict(os.environ)
    env.update(SANITIZER_ENV)
    return env


def service_tool(command, directory):
    """Runs panel_service_tool; returns (exit status, its output)."""
    done = subprocess.run([os.path.join(BIN_DIR, "panel_service_tool"), command, directory],
                          capture_output=True, timeout=30, env=tool_env())
    return done.returncode, done.stdout.decode("latin-1").strip()


def add_program(gw, program):
    """Copies another built program into the gateway's program directory."""
    shutil.copy2(os.path.join(BIN_DIR, program), gw.path(program))


def host_dir(settings):
    """A program directory with KAVRIXNT and KAVRIXS, the host in the Gateway."""
    gw = Gateway(program="KAVRIXNT", settings=settings)
    add_program(gw, "KAVRIXS")
    return gw


def recorded_pid(gw):
    for line in (gw.read("KAVRIX.SVC") or "").splitlines():
        if line.startswith("Pid="):
            return int(line[4:])
    return 0


def process_gone(pid):
    """True when pid has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False
