"""Shared fixture of the end-to-end tests.

A Gateway copies built programs into a fresh temporary program directory,
writes TOLVA.INI with CR LF, starts the program in its own session, waits for
effects by polling, stops it with a signal and returns its exit status. On a
stop that hangs it dumps the thread names and ends only its own process group.
main() runs a script's tests and exits 77 when any was skipped.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("KAVRIX_BIN_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")

DEBUG_LOG, DEBUG_BAK = "WAPDEBUG.LOG", "WAPDEBUG.BAK"

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

# Sanitizer runtimes must leave fault signals to the gateway's own handler.
# A ThreadSanitizer report makes the gateway exit with 66 instead of 0.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:"
                    "handle_sigfpe=0:allow_user_segv_handler=1:detect_leaks=0:"
                    "verify_asan_link_order=0",
    "UBSAN_OPTIONS": "print_stacktrace=1",
    "TSAN_OPTIONS": "allocator_may_return_null=1:second_deadlock_stack=1:suppressions=" +
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tsan.supp"),
}


def ini_text(sections):
    """{"TOLVA": {"Debug": "Yes"}} -> INI text with CR LF line ends."""
    lines = []
    for section, keys in sections.items():
        lines.append("[%s]" % section)
        for key, value in keys.items():
            lines.append("%s=%s" % (key, value))
    return "\r\n".join(lines) + "\r\n"


def main():
    """unittest.main for a test script, with CTest's exit codes: 0 when every
    test ran and passed, 1 on a failure or error, 77 (the tests' SKIP_RETURN_CODE)
    when nothing failed but a test was skipped or none ran, so that a missing
    tool shows as "Skipped" and never as "Passed". The reasons are printed."""
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    for test, reason in result.skipped:
        print("skipped: %s: %s" % (test.id(), reason))
    sys.exit(77 if result.skipped or result.testsRun == 0 else 0)


def own_namespace():
    """True when this process runs in a network namespace apart from the one
    of the process that started it (isolate.sh made it for this test)."""
    try:
        return os.stat("/proc/self/ns/net").st_ino != os.stat("/proc/%d/ns/net" % os.getppid()).st_ino
    except OSError:
        return False


def wait_for(predicate, timeout=15.0, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Gateway:
    """One gateway program in its own temporary program directory."""

    def __init__(self, program="KAVRIXS", name=None, settings=None, ini=None,
                 args=(), tz="UTC", env=None, faketime=None, directory=None, output_dir=None,
                 nofile=None):
        self.program = program
        self.name = name or program
        self.args = list(args)
        self.env = dict(os.environ)
        self.env.update(SANITIZER_ENV)
        self.env["TZ"] = tz
        if env:
            self.env.update(env)
        self.faketime = faketime
        # (soft, hard) descriptor limit the program starts with; None: the test's own.
        self.nofile = nofile
        self.owns_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="gwtest.")
        # Standard output and error go to files here (default: the program
        # directory); a test that fills the program directory puts them apart.
        self.output_dir = output_dir or self.dir
        self.proc = None
        self.start_day = None
        self.stdout = b""
        shutil.copy2(os.path.join(BIN_DIR, program), os.path.join(self.dir, self.name))
        if ini is not None:
            self.write("TOLVA.INI", ini)
        elif settings is not None:
            self.write("TOLVA.INI", ini_text(settings))

    # --- files of the program directory ---
    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        data = text.encode("latin-1") if isinstance(text, str) else text
        with open(self.path(name), "wb") as f:
            f.write(data)

    def _read_file(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return None

    def read(self, name, default=None):
        """A file of the program directory as text. Once the gateway's day has
        changed since its start, a day file of the start day (PREFIX-YYYYMMDD.LOG)
        comes with the later days' files of its prefix appended, and the debug
        log with its backup (the start day's lines) before it: a test that runs
        across midnight reads the logs it started with whole."""
        text = self._read_file(name)
        if not self.day_changed():
            return default if text is None else text
        day_file = re.fullmatch(r"(.*-)(\d{8})(\.LOG)", name)
        if name == DEBUG_LOG:
            parts = [self._read_file(DEBUG_BAK), text]
        elif day_file and day_file.group(2) == self.start_day:
            prefix, suffix = day_file.group(1), day_file.group(3)
            later = sorted(f for f in self.files() if f.startswith(prefix) and f.endswith(suffix)
                           and re.fullmatch(r"\d{8}", f[len(prefix):-len(suffix)]) and f > name)
            parts = [text] + [self._read_file(f) for f in later]
        else:
            parts = [text]
        if all(part is None for part in parts):
            return default
        return "".join(part or "" for part in parts)

    def _debug_parts(self):
        return [DEBUG_BAK, DEBUG_LOG] if self.day_changed() else [DEBUG_LOG]

    def debug_log_end(self):
        """Where the debug log ends now, as an offset for debug_log_from (the
        backup made at a change of day counted in)."""
        total = 0
        for name in self._debug_parts():
            try:
                total += os.path.getsize(self.path(name))
            except FileNotFoundError:
                pass
        return total

    def debug_log_from(self, offset):
        """The debug log's bytes from offset (of debug_log_end) on."""
        out = []
        for name in self._debug_parts():
            try:
                with open(self.path(name), "rb") as f:
                    size = os.fstat(f.fileno()).st_size
                    if offset < size:
                        f.seek(offset)
                        out.append(f.read())
                    offset = max(0, offset - size)
            except FileNotFoundError:
                pass
        return b"".join(out)

    def files(self):
        return sorted(os.listdir(self.dir))

    # --- process ---
    def start(self):
        cmd = [self.path(self.name)] + self.args
        if self.faketime:
            # Preloaded directly (not through the faketime wrapper) so that
            # signals reach the gateway itself.
            self.env["LD_PRELOAD"] = FAKETIME_LIB
            self.env["FAKETIME"] = self.faketime
            self.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
            self.env["NO_FAKE_STAT"] = "1"
        # Files of its own, also when instances share the program directory.
        fd, self.out_path = tempfile.mkstemp(prefix=".stdout.", dir=self.output_dir)
        self.out_file = os.fdopen(fd, "wb")
        fd, self.err_path = tempfile.mkstemp(prefix=".stderr.", dir=self.output_dir)
        self.err_file = os.fdopen(fd, "wb")
        self.start_day = None if self.faketime else self.local_day()
        self.proc = subprocess.Popen(cmd, cwd=self.dir, env=self.env, stdout=self.out_file,
                                     stderr=self.err_file, stdin=subprocess.DEVNULL,
                                     start_new_session=True,
                                     preexec_fn=self._limit_descriptors if self.nofile else None)
        return self

    def _limit_descriptors(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile)

    def stdout_text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def stderr_text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def output(self):
        """Standard output, then standard error (sanitizer reports among it)."""
        return self.stdout_text() + self.stderr_text()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def access_log_name(self, prefix="TOLVA-"):
        """The day file the gateway opened at its start (today's before it starts)."""
        return prefix + (self.start_day or self.local_day()) + ".LOG"

    def local_day(self):
        """Today as YYYYMMDD in the gateway's time zone."""
        env_tz = os.environ.get("TZ")
        os.environ["TZ"] = self.env["TZ"]
        time.tzset()
        try:
            return time.strftime("%Y%m%d", time.localtime())
        finally:
            if env_tz is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = env_tz
            time.tzset()

    def day_changed(self):
        """True once the gateway's local day is no longer the one it started on
        (never for a gateway on a fake clock: its test sets the day itself)."""
        return self.start_day is not None and self.local_day() != self.start_day

    def wait_started(self, prefix="TOLVA-", timeout=15.0):
        """Waits for the STARTSERVICE line of today's access log."""
        name = prefix + self.local_day() + ".LOG"
        wait_for(lambda: "STARTSERVICE" in (self.read(name) or "") or not self.running(),
                 timeout, what="STARTSERVICE in " + name)
        if not self.running():
            raise AssertionError("gateway ended during start: %s" % self.output())
        return name

    def wait_proxy_listener(self, port, debug_log="WAPDEBUG.LOG", timeout=15.0):
        """Waits for the debug line of the proxy listener opened on port
        (Debug on); fails at once when the gateway ends meanwhile."""
        line = "WAP2 HTTP Proxy server started on port number %d" % port
        wait_for(lambda: line in (self.read(debug_log) or "") or not self.running(), timeout, what=line)
        if not self.running():
            raise AssertionError("gateway ended before its proxy listener opened: %s" % self.output())

    def start_proxy(self, *ports):
        """start, wait_started and wait_proxy_listener for each port: the
        start of a gateway whose proxy the test uses. Returns the access-log
        name."""
        self.start()
        name = self.wait_started()
        for port in ports:
            self.wait_proxy_listener(port)
        return name

    def send(self, sig):
        os.kill(self.proc.pid, sig)

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.dump_threads()
            self.kill()
            raise AssertionError("gateway did not end within %.0f s" % timeout)

    def stop(self, sig=signal.SIGINT, timeout=20.0):
        """Sends sig and returns the exit status. A failing exit shows the
        end of the gateway's own output (sanitizer reports among it)."""
        self.send(sig)
        status = self.wait_exit(timeout)
        if status != 0:
            sys.stderr.write("gateway exit status %d; its output ends:\n%s\n"
                             % (status, self.output()[-30000:]))
        return status

    def thread_names(self):
        """The gateway's threads by name: {name: [thread id, ...]}."""
        names = {}
        task_dir = "/proc/%d/task" % self.proc.pid
        try:
            tids = os.listdir(task_dir)
        except OSError:
            return names
        for tid in tids:
            try:
                with open(os.path.join(task_dir, tid, "comm")) as f:
                    names.setdefault(f.read().strip(), []).append(tid)
            except OSError:
                pass  # the thread ended meanwhile
        return names

    def dump_threads(self):
        names = ["%s:%s" % (tid, name) for name, tids in self.thread_names().items() for tid in tids]
        sys.stderr.write("gateway threads: %s\n" % ", ".join(names))

    def kill(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()

    def stop_cleanly(self, timeout=20.0):
        """Stops the gateway with SIGINT and removes it; fails unless it exited
        with 0 (an orderly stop, no sanitizer report)."""
        try:
            status = self.stop(timeout=timeout)
        finally:
            self.cleanup()
        if status != 0:
            raise AssertionError("gateway exit status %d" % status)

    def cleanup(self):
        self.kill()
        if getattr(self, "out_file", None):
            self.out_file.close()
        if getattr(self, "err_file", None):
            self.err_file.close()
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


FAKE_INDEXER = """#!/bin/sh
# Stands in for the log indexer: records each start (with the text a test put
# into indexer.phase, if any) and the descriptors it got.
dir=$(dirname "$0")
echo "started $(cat "$dir/indexer.phase" 2>/dev/null)" >> "$dir/indexer.runs"
ls -l /proc/$$/fd/ >> "$dir/indexer.fds" 2>&1
"""


def install_fake_indexer(gw):
    """Puts an executable tolvalog into the program directory."""
    gw.write("tolvalog", FAKE_INDEXER)
    os.chmod(gw.path("tolvalog"), 0o755)


def indexer_runs(gw):
    return (gw.read("indexer.runs") or "").count("started")


def stats_words(area="Kavrix_Stats"):
    """The 33 words of a statistics area."""
    import struct
    with open("/dev/shm/" + area, "rb") as f:
        return list(struct.unpack("<33I", f.read(132)))


def write_stats_word(index, value, area="Kavrix_Stats"):
    import mmap
    import struct
    with open("/dev/shm/" + area, "r+b") as f:
        with mmap.mmap(f.fileno(), 132) as m:
            m[index * 4:index * 4 + 4] = struct.pack("<I", value)


def shm_exists(name):
    return os.path.exists("/dev/shm/" + name)


def udp_port_held(port):
    """True when a UDP socket on 127.0.0.1:port cannot be bound (a program
    holds it)."""
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


ACCESS_EVENT_RE = re.compile(
    r'^127\.0\.0\.1 - \[(\d\d)/([A-Z][a-z][a-z])/(\d{4}):(\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d)\] '
    r'"(STARTSERVICE|STOPSERVICE) " 200 0 "" ""$')

DEBUG_LINE_RE = re.compile(r"^\((\d+)\) - (\d{1,2}):(\d\d):(\d\d):(\d\d\d) (.*)$")
