"""Smoke run of the first README command.

Starts ./run.sh with a fresh demo program directory, so the gateway runs from
the committed sample TOLVA.INI exactly as an operator's first start does, then
checks that its WAP port acknowledges a WTP Invoke, that its RADIUS port
answers a Status-Server, that SIGINT stops it with exit status 0 and that its
debug log holds the start and end lines. Run it in a network namespace of its
own (tests/e2e/isolate.sh): the demo uses the fixed WAP and RADIUS ports.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import radclient as rc  # noqa: E402
import wapclient as wc  # noqa: E402
from gwfixture import wait_for  # noqa: E402

START_TIMEOUT = 600.0  # run.sh may still have to build
STOP_TIMEOUT = 20.0


def ini_value(path, key):
    """The value of key in section TOLVA of the sample, as the gateway reads it."""
    section = None
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").splitlines():
            line = raw.strip()
            if line.startswith("["):
                section = line.strip("[]").upper()
            elif section == "TOLVA" and "=" in line and not line.startswith(";"):
                name, value = line.split("=", 1)
                if name.strip().lower() == key.lower():
                    return value.strip()
    return ""


def wtp_ack(tid):
    """Sends a class 2 Invoke (user acknowledgement asked) carrying a WSP
    Connect; True when the Ack comes back. The Connect's result is then
    acknowledged so the gateway does not keep resending it."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.sendto(wc.invoke(tid, wc.wsp_connect()), ("127.0.0.1", 9201))
        deadline = time.monotonic() + 2.0
        got_ack = False
        while time.monotonic() < deadline:
            sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                data, _ = sock.recvfrom(65535)
            except OSError:
                break
            if data == wc.expected_ack(tid):
                got_ack = True
            elif got_ack and data and (data[0] >> 3) & 0x0F == 2:  # Result
                sock.sendto(wc.ack(tid), ("127.0.0.1", 9201))
                break
        return got_ack


def main():
    demo = tempfile.mkdtemp(prefix="kavrix-demo.")
    out = open(os.path.join(demo, ".run-output"), "wb")
    proc = subprocess.Popen([os.path.join(ROOT, "run.sh"), "--demo-dir", demo], cwd=ROOT,
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    failures = []
    try:
        tid = [1]

        def wap_answers():
            if proc.poll() is not None:
                raise AssertionError("./run.sh ended with status %d" % proc.returncode)
            tid[0] += 1
            return wtp_ack(tid[0])

        wait_for(wap_answers, START_TIMEOUT, interval=0.5, what="the WTP Ack on port 9201")
        print("demo smoke: WAP port 9201 acknowledged a WTP Invoke")

        ini = os.path.join(demo, "TOLVA.INI")
        secret = ini_value(ini, "RadiusSecret")
        port = int(ini_value(ini, "RadiusServerPort") or 0)
        if not secret or not port:
            raise AssertionError("the sample TOLVA.INI enables no RADIUS port with a secret")
        client = rc.Client()
        try:
            request = rc.add_message_authenticator(rc.packet(rc.STATUS_SERVER, 7), secret)
            answer = wait_for(lambda: client.exchange(port, request, timeout=1.0, retries=1), 15.0,
                              what="a Status-Server answer on port %d" % port)
            if not rc.response_ok(answer, request, secret):
                failures.append("Status-Server answer with a wrong Response Authenticator")
            else:
                print("demo smoke: RADIUS port %d answered a Status-Server" % port)
        finally:
            client.close()

        os.kill(proc.pid, signal.SIGINT)
        try:
            status = proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the gateway did not stop within %.0f s of SIGINT" % STOP_TIMEOUT)
        if status != 0:
            failures.append("exit status %d after SIGINT" % status)
        with open(os.path.join(demo, "WAPDEBUG.LOG"), "rb") as f:
            log = f.read().decode("latin-1")
        for line in ("Starting Vek.WAP Proxy", "Ending Vek.WAP Proxy"):
            if line not in log:
                failures.append("no \"%s\" line in WAPDEBUG.LOG" % line)
    except Exception as e:  # noqa: BLE001 - every failure ends in the report below
        failures.append(str(e))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        out.close()
        if failures:
            with open(os.path.join(demo, ".run-output"), "rb") as f:
                sys.stderr.write(f.read().decode("latin-1")[-4000:])
        shutil.rmtree(demo, ignore_errors=True)
    if failures:
        for f in failures:
            sys.stderr.write("demo smoke FAILED: %s\n" % f)
        return 1
    print("demo smoke: stopped with exit status 0; debug log has its start and end lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
