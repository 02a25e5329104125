"""Smoke run of the first README command.

First, in a copy of the sources with no build directory (a fresh clone):
./run.sh --help prints its options and builds nothing; ./run.sh --no-start
builds only the programs and leaves every one of them in the demo directory,
with TOLVA.INI readable by its owner only and holding a RadiusSecret made for
that demo directory (never the secret the sample once published, another in
each directory).

Then starts ./run.sh of the source tree with a fresh demo program directory,
so the gateway runs from the committed sample TOLVA.INI exactly as an
operator's first start does, and checks that its WAP port acknowledges a WTP
Invoke, that its RADIUS port answers a Status-Server made with the site's
secret and drops one made with the published secret, that SIGINT stops it with
exit status 0 and its two console lines of the stop, and that its debug log
holds the start and end lines. Run it in a network namespace of its own
(tests/e2e/isolate.sh): the demo uses the fixed WAP and RADIUS ports.
"""
import os
import shutil
import signal
import socket
import stat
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
FRESH_BUILD_TIMEOUT = 3600.0  # a first build of the programs on a busy machine

# Every program of the system, as ./run.sh leaves them in the demo directory
# (KAVRIXS-WTLS unless the build leaves it out).
PROGRAMS = ["KAVRIXS", "KAVRIXS-RADIUS", "KAVRIXS64", "KAVRIXS64-RADIUS", "tolvalog", "KAVRIXCP",
            "KAVRIXNT"]
WTLS_PROGRAM = "KAVRIXS-WTLS"

# The RADIUS secret the sample settings carried before run.sh made one per site.
PUBLISHED_SECRET = "kavrix-demo-secret"


def source_files():
    """The files of the source tree as a clone would have them (committed or
    not yet, never ignored ones such as build/ or demo/)."""
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return [f for f in out.decode().split("\0") if f and os.path.isfile(os.path.join(ROOT, f))]


def copy_sources(target):
    files = source_files()
    if files is None:  # not a git checkout
        shutil.copytree(ROOT, target, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build*", "demo"))
        return
    for name in files:
        dest = os.path.join(target, name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, name), dest, follow_symlinks=False)


def built_programs(build_dir):
    """File names of the executables (ELF programs and shared objects) that a
    build directory holds outside CMake's own probes."""
    found = set()
    for top, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        for name in files:
            try:
                with open(os.path.join(top, name), "rb") as f:
                    head = f.read(18)
            except OSError:
                continue
            # e_type 2 (executable) or 3 (position-independent or shared).
            if head[:4] == b"\x7fELF" and len(head) == 18 and head[16] in (2, 3) and head[17] == 0:
                found.add(name)
    return found


def check_demo_directory(demo, build_dir, failures, what):
    """Every program of the build in demo, the same file as built; TOLVA.INI
    mode 0600 (it holds RadiusSecret), its RadiusSecret 32 hexadecimal digits
    made for the site. Returns that secret."""
    expected = PROGRAMS + ([WTLS_PROGRAM] if os.path.exists(os.path.join(build_dir, "bin", WTLS_PROGRAM))
                           else [])
    for name in expected:
        path = os.path.join(demo, name)
        if not os.path.isfile(path) or not os.access(path, os.X_OK):
            failures.append("%s: no program %s in the demo directory (has: %s)"
                            % (what, name, " ".join(sorted(os.listdir(demo)))))
            continue
        with open(path, "rb") as a, open(os.path.join(build_dir, "bin", name), "rb") as b:
            if a.read() != b.read():
                failures.append("%s: demo %s differs from build/bin/%s" % (what, name, name))
    mode = stat.S_IMODE(os.stat(os.path.join(demo, "TOLVA.INI")).st_mode)
    if mode != 0o600:
        failures.append("%s: demo TOLVA.INI has mode %04o, not 0600" % (what, mode))
    secret = ini_value(os.path.join(demo, "TOLVA.INI"), "RadiusSecret")
    if len(secret) != 32 or secret.strip("0123456789abcdef"):
        failures.append("%s: demo RadiusSecret %r is not 32 hexadecimal digits made for the site" % (what, secret))
    return secret


def fresh_clone_check(failures):
    """./run.sh --help and ./run.sh --no-start in a copy of the sources
    without a build directory. Returns the demo directory's RadiusSecret
    ("" when none was made)."""
    top = tempfile.mkdtemp(prefix="kavrix-clone.")
    try:
        src = os.path.join(top, "src")
        copy_sources(src)
        env = dict(os.environ)
        # Paths below the copy are hashed relative to its build directory, as
        # test.sh has the plain stage's build of the source tree hashed: the
        # copy's build finds every object of the programs in the compiler cache.
        env["CCACHE_BASEDIR"] = src
        env["CCACHE_NOHASHDIR"] = "1"

        helped = subprocess.run([os.path.join(src, "run.sh"), "--help"], cwd=src, env=env,
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        text = helped.stdout.decode("latin-1")
        if helped.returncode != 0 or "--no-start" not in text or "--demo-dir" not in text:
            failures.append("fresh clone: ./run.sh --help gave status %d and: %s"
                            % (helped.returncode, (text + helped.stderr.decode("latin-1"))[-2000:]))
        if os.path.exists(os.path.join(src, "build")):
            failures.append("fresh clone: ./run.sh --help made a build directory")

        demo = os.path.join(top, "demo")
        started = time.monotonic()
        prepared = subprocess.run([os.path.join(src, "run.sh"), "--no-start", "--demo-dir", demo],
                                  cwd=src, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=FRESH_BUILD_TIMEOUT)
        output = prepared.stdout.decode("latin-1")
        if prepared.returncode != 0:
            failures.append("fresh clone: ./run.sh --no-start ended with status %d: %s"
                            % (prepared.returncode, output[-4000:]))
            return ""
        print("demo smoke: fresh clone prepared by ./run.sh --no-start in %.0f s" % (time.monotonic() - started))
        if "First build of the programs: " not in output:
            failures.append("fresh clone: ./run.sh did not say what a first build takes: %s" % output[-2000:])
        build_dir = os.path.join(src, "build")
        wanted = set(PROGRAMS) | ({WTLS_PROGRAM} if os.path.exists(os.path.join(build_dir, "bin", WTLS_PROGRAM))
                                  else set())
        built = built_programs(build_dir)
        if built != wanted:
            failures.append("fresh clone: the build made other executables than the programs: "
                            "more %s, missing %s" % (sorted(built - wanted), sorted(wanted - built)))
        secret = check_demo_directory(demo, build_dir, failures, "fresh clone")
        if not failures:
            print("demo smoke: fresh clone built only the programs, all in the demo directory: %s"
                  % " ".join(sorted(os.listdir(demo))))
        return secret
    except subprocess.TimeoutExpired as e:
        failures.append("fresh clone: %s did not end within %.0f s" % (" ".join(e.cmd), e.timeout))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return ""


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
    failures = []
    clone_secret = fresh_clone_check(failures)
    demo = tempfile.mkdtemp(prefix="kavrix-demo.")
    out = open(os.path.join(demo, ".run-output"), "wb")
    proc = subprocess.Popen([os.path.join(ROOT, "run.sh"), "--demo-dir", demo], cwd=ROOT,
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        tid = [1]

        def wap_answers():
            if proc.poll() is not None:
                raise AssertionError("./run.sh ended with status %d" % proc.returncode)
            tid[0] += 1
            return wtp_ack(tid[0])

        wait_for(wap_answers, START_TIMEOUT, interval=0.5, what="the WTP Ack on port 9201")
        print("demo smoke: WAP port 9201 acknowledged a WTP Invoke")
        secret = check_demo_directory(demo, os.path.join(ROOT, "build"), failures, "./run.sh")
        if clone_secret and secret == clone_secret:
            failures.append("two demo directories got the same RadiusSecret")

        ini = os.path.join(demo, "TOLVA.INI")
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
            published = rc.add_message_authenticator(rc.packet(rc.STATUS_SERVER, 8), PUBLISHED_SECRET)
            if client.exchange(port, published, timeout=2.0, retries=1) is not None:
                failures.append("a Status-Server made with the published secret %s was answered" % PUBLISHED_SECRET)
        finally:
            client.close()

        os.kill(proc.pid, signal.SIGINT)
        try:
            status = proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the gateway did not stop within %.0f s of SIGINT" % STOP_TIMEOUT)
        if status != 0:
            failures.append("exit status %d after SIGINT" % status)
        with open(os.path.join(demo, ".run-output"), "rb") as f:
            console = f.read().decode("latin-1")
        stopping = console.find("stopping, this takes about ")
        if stopping < 0 or console.find("\nstopped\n", stopping) < 0:
            failures.append("no \"stopping, this takes about N s\" and \"stopped\" lines on the console")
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
    print("demo smoke: stopped with exit status 0 and its stop lines; debug log has its start and end lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
