"""The program directory on a small file system that fills up under load (a
tmpfs mounted in the test's own mount namespace, topped up with a filler
file until a few pages are left).

Accounting starts and proxy requests run until the disk is full: a start is
answered only when its RADIUS log line was written (the answered starts are
exactly the log's lines), the operator is told on standard error and, once
it can be written, in the error log; the access log never holds a torn line
and the day's statistics file is never empty. When space returns the gateway
says so and answers again; after a SIGKILL and a restart that reloads the
RADIUS log, every subscriber that was answered is back in the directory."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
from gwfixture import BIN_DIR, Gateway, main, stats_words, wait_for  # noqa: E402

SECRET = "kavrix-e2e-secret"
RADIUS_USERS = 30  # statistics word: subscriber records
LEFT_FREE = 6 * 4096  # what the filler leaves for the logs
NOT_WRITTEN = re.compile(r"RADIUS log not written: .+; accounting requests are not being answered")
ACCESS_LINE = re.compile(r'^\S+ \S+ \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "[^"]*" \d+ \d+ "[^"]*" "[^"]*"$')


def today(fmt):
    return time.strftime(fmt, time.localtime())


class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.outer = tempfile.mkdtemp(prefix="gwtest.")
        self.dir = os.path.join(self.outer, "prog")
        os.mkdir(self.dir)
        size = os.path.getsize(os.path.join(BIN_DIR, "KAVRIXS")) + (4 << 20)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "none", self.dir],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            shutil.rmtree(self.outer)
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stdout.decode(errors="replace"))
        self.gateways = []
        self.unanswered = []  # (number, request) of the starts not answered (yet)
        self.origin = o.Origin(answer=lambda request: o.response(
            "200 OK", ["Content-Length: 2"], b"ok"))
        self.acct_port = rc.free_udp_port()
        self.proxy_port = pc.free_tcp_port()
        self.settings = {"TOLVA": {
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(self.acct_port),
            "RadiusServerPort": str(rc.free_udp_port()),
            "SkipRadiusReload": "No",
            "HttpProxyPort": str(self.proxy_port),
        }}

    def tearDown(self):
        for gw in self.gateways:
            gw.cleanup()
        self.origin.stop()
        subprocess.run(["umount", self.dir])
        shutil.rmtree(self.outer, ignore_errors=True)

    def start(self, debug):
        settings = {"TOLVA": dict(self.settings["TOLVA"], Debug="Yes" if debug else "No")}
        gw = Gateway(settings=settings, directory=self.dir, output_dir=self.outer)
        self.gateways.append(gw)
        gw.start()
        gw.wait_started()
        return gw

    # --- load ---
    def starts(self, client, first, count):
        """Sends count accounting starts (subscribers first..first+count-1) and
        returns the numbers of those answered."""
        sent = {}
        for n in range(first, first + count):
            ident = n & 0xFF
            request = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, ident, [
                rc.u32(rc.ACCT_STATUS_TYPE, rc.START), rc.ipv4(rc.FRAMED_IP_ADDRESS, self.address(n)),
                rc.attr(rc.CALLING_STATION_ID, self.msisdn(n))]), SECRET)
            sent[ident] = (n, request)
            client.send(self.acct_port, request)
        answered = []
        while sent:
            answer, _ = client.receive(3.0)
            if answer is None:
                break
            # Matched by identifier and authenticator: a late answer to an
            # earlier batch is not taken for one of this batch.
            n, request = sent.get(answer[1], (None, None))
            if n is not None and answer[0] == rc.ACCOUNTING_RESPONSE and rc.response_ok(answer, request, SECRET):
                del sent[answer[1]]
                answered.append(n)
            else:
                answered += self.late(answer)
        self.unanswered += sent.values()
        return answered

    def late(self, answer):
        """The request of an earlier batch that answer belongs to, if any
        (a slow answer is an answer all the same)."""
        for i, (n, request) in enumerate(self.unanswered):
            if answer[1] == request[1] and rc.response_ok(answer, request, SECRET):
                del self.unanswered[i]
                return [n]
        return []

    def drain(self, client):
        answered = []
        while True:
            answer, _ = client.receive(1.0)
            if answer is None:
                return answered
            answered += self.late(answer)

    @staticmethod
    def address(n):
        return "10.%d.%d.%d" % (n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF)

    @staticmethod
    def msisdn(n):
        return "49170%07d" % n

    def proxy_load(self, stop):
        while not stop.is_set():
            try:
                pc.exchange(self.proxy_port, ("GET %s HTTP/1.0\r\nUser-Agent: %s\r\n\r\n" % (
                    self.origin.url("/fill/" + "p" * 200), "a" * 100)).encode(), timeout=5.0)
            except OSError:
                pass

    def fill(self):
        """Fills the file system, then frees LEFT_FREE bytes of it."""
        filler = os.path.join(self.dir, "FILLER.DAT")
        with open(filler, "wb") as f:
            block = b"\0" * 65536
            try:
                while True:
                    f.write(block)
                    f.flush()
            except OSError:
                pass
        size = os.path.getsize(filler)
        os.truncate(filler, max(0, size - LEFT_FREE))
        return filler

    def stats_file_sizes(self, gw, stop, seen):
        name = "TOLVA-%s.STATS.BIN" % today("%Y%m%d")
        while not stop.is_set():
            try:
                seen.add(os.path.getsize(gw.path(name)))
            except OSError:
                pass
            time.sleep(0.05)

    def test_nothing_answered_unrecorded_and_no_torn_line(self):
        gw = self.start(debug=False)
        client = rc.Client()
        try:
            answered = wait_for(lambda: self.starts(client, 0, 1), what="a first answered start")
            stats_name = "TOLVA-%s.STATS.BIN" % today("%Y%m%d")
            wait_for(lambda: os.path.exists(gw.path(stats_name)), what=stats_name)
            filler = self.fill()

            stop = threading.Event()
            sizes = set()
            helpers = [threading.Thread(target=self.proxy_load, args=(stop,), daemon=True),
                       threading.Thread(target=self.stats_file_sizes, args=(gw, stop, sizes), daemon=True)]
            for t in helpers:
                t.start()
            n = 1
            deadline = time.monotonic() + 40
            try:
                while time.monotonic() < deadline:
                    got = self.starts(client, n, 50)
                    answered += got
                    n += 50
                    if len(self.unanswered) >= 100 and NOT_WRITTEN.search(gw.stderr_text()):
                        break
            finally:
                stop.set()
                for t in helpers:
                    t.join(10)
            answered += self.drain(client)
            self.assertTrue(gw.running(), gw.output())
            self.assertGreaterEqual(len(self.unanswered), 100, "the disk never filled: %d answered" % len(answered))
            self.assertRegex(gw.stderr_text(), NOT_WRITTEN)
            self.assertNotIn(0, sizes, "the statistics file was empty at some moment")

            radius_name = "RADIUS-%s.LOG" % today("%Y%m%d")
            log = gw.read(radius_name)
            connects = [line for line in log.split("\r\n") if line.startswith("Accounting-Connect")]
            self.assertEqual(len(connects), len(answered), "answered %d, log lines %d" % (len(answered), len(connects)))
            logged = {re.search(r"AssignedIP=([\d.]+)", line).group(1) for line in connects}
            self.assertEqual(logged, {self.address(k) for k in answered})
            self.assertTrue(log.endswith("\r\n"), log[-200:])

            # Space comes back: the next start is answered, and the error log
            # holds the report and the end of the failure.
            os.unlink(filler)
            more = wait_for(lambda: self.starts(client, n, 1), what="a start answered again")
            answered += more
            self.assertIn("RADIUS log written again;", gw.stderr_text())
            error_log = gw.read("ERROR-%s.LOG" % today("%Y%m%d")) or ""
            self.assertRegex(error_log, NOT_WRITTEN)
            self.assertIn("RADIUS log written again;", error_log)
        finally:
            client.close()

        # Every access-log line is whole.
        access = gw.read("TOLVA-%s.LOG" % today("%Y%m%d"))
        self.assertTrue(access.endswith("\r\n"), access[-300:])
        lines = access[:-2].split("\r\n")
        self.assertGreater(len(lines), 2, "no proxy request was logged")
        torn = [line for line in lines if not ACCESS_LINE.match(line)]
        self.assertEqual(torn, [], "torn access-log lines")
        with open(gw.path(stats_name), "rb") as f:
            self.assertEqual(len(f.read()), 12)

        # A crash, then a start that reloads the RADIUS log: every answered
        # subscriber is back.
        gw.kill()
        again = self.start(debug=True)
        listen = "Listen for Radius Accounting requests on port %d" % self.acct_port
        wait_for(lambda: listen in (again.read("WAPDEBUG.LOG") or "") or not again.running(), what=listen)
        debug = again.read("WAPDEBUG.LOG")
        missing = [k for k in answered
                   if "Radius:  IP Address %s = Phone Number %s (" % (self.address(k), self.msisdn(k)) not in debug]
        self.assertEqual(missing, [], "answered subscribers missing after the reload")
        self.assertEqual(stats_words()[RADIUS_USERS], len(answered))
        self.assertEqual(again.stop(), 0, again.output())


if __name__ == "__main__":
    main()
