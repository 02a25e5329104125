"""Each console event that stops the gateway (SIGTERM = shutdown, SIGHUP =
close, SIGQUIT = Ctrl-Break) gives the orderly stop with exit status 0. The
three instances run side by side in different modes, beside programs that keep
the processors busy, and each writes its service events with its own time
zone's offset. Every thread of each instance but the main one has the console
signals blocked (only the main loop takes them, so none is lost to a thread
that ends or sits in a system call); each instance gets its stop signal and
then a burst of every console signal, and stops once; the log indexer it
starts has none of them blocked. A Ctrl-C in the first seconds of a start
(the access log has its STARTSERVICE line, the settings threads are still on
their first pass) says the start was stopped before it completed, never that
the instance started with the few ports open by then."""
# ctest-tsan: yes
import os
import signal
import subprocess
import sys
import threading
import unittest

from gwfixture import ACCESS_EVENT_RE, Gateway, main, wait_for

CASES = [
    # signal, options, access-log prefix, TZ, expected offset
    (signal.SIGTERM, [], "TOLVA-", "America/New_York", ("-", "05", "00")),
    (signal.SIGHUP, ["-RADIUSONLY"], "TRLVA-", "Asia/Kolkata", ("+", "05", "30")),
    (signal.SIGQUIT, ["-WDPONLY"], "TDLVA-", "UTC", ("+", "00", "00")),
]

CONSOLE_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)
CONSOLE_BITS = sum(1 << (sig - 1) for sig in CONSOLE_SIGNALS)
BURST_ROUNDS = 25  # of the four console signals, after the stop signal

# Stands in for the log indexer that the full instance starts (EnableReports):
# notes the signals it was started with blocked. The shell reads its own
# status itself: a command it starts would see the shell's mask of that moment.
MASK_INDEXER = """#!/bin/sh
dir=$(dirname "$0")
while read -r key value; do [ "$key" = SigBlk: ] && echo "$value" > "$dir/indexer.mask"; done < /proc/self/status
"""

# A program that keeps one processor busy for at most 60 s.
HOG = "import time\nend = time.monotonic() + 60\nwhile time.monotonic() < end:\n    pass\n"


def thread_masks(pid):
    """{thread id: SigBlk} of every thread of process pid."""
    masks = {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "status")) as f:
                for line in f:
                    if line.startswith("SigBlk:"):
                        masks[int(tid)] = int(line.split()[1], 16)
        except OSError:
            pass  # the thread ended meanwhile
    return masks


def send_burst(gw, first):
    """The instance's stop signal, then every console signal BURST_ROUNDS
    times, as fast as they can be sent."""
    for sig in [first] + list(CONSOLE_SIGNALS) * BURST_ROUNDS:
        try:
            gw.send(sig)
        except ProcessLookupError:
            return


class StopSignalsTest(unittest.TestCase):
    def test_each_stop_event_stops_cleanly(self):
        gateways = []
        hogs = [subprocess.Popen([sys.executable, "-c", HOG]) for _ in range(2)]
        try:
            for sig, args, prefix, tz, _ in CASES:
                settings = {"TOLVA": {"Debug": "No", "EnableReports": "Yes" if not args else "No"}}
                gw = Gateway(args=args, tz=tz, settings=settings)
                if not args:
                    gw.write("tolvalog", MASK_INDEXER)
                    os.chmod(gw.path("tolvalog"), 0o755)
                gateways.append(gw.start())
            logs = [gw.wait_started(case[2]) for gw, case in zip(gateways, CASES)]
            full = gateways[0]
            wait_for(lambda: full.read("indexer.mask"), what="the log indexer's start")
            self.assertEqual(int(full.read("indexer.mask"), 16) & CONSOLE_BITS, 0,
                             "console signals blocked in the log indexer")
            unblocked = {}
            for gw, case in zip(gateways, CASES):
                # Every thread of the start has been started once the summary is out.
                wait_for(lambda: "Ctrl-C or SIGTERM stops" in gw.stdout_text() or not gw.running(),
                         what="the start summary")
                # The main thread takes them: while it waits for one, its
                # mask shows them unblocked.
                masks = thread_masks(gw.proc.pid)
                masks.pop(gw.proc.pid, None)
                unblocked["%s, %d other threads" % (case[0].name, len(masks))] = sorted(
                    tid for tid, mask in masks.items() if mask & CONSOLE_BITS != CONSOLE_BITS)
            self.assertEqual([tids for tids in unblocked.values() if tids], [],
                             "threads with console signals unblocked: %s" % unblocked)
            senders = [threading.Thread(target=send_burst, args=(gw, case[0]))
                       for gw, case in zip(gateways, CASES)]
            for sender in senders:
                sender.start()
            for sender in senders:
                sender.join()
            for gw, log, (sig, args, prefix, tz, offset) in zip(gateways, logs, CASES):
                with self.subTest(signal=sig.name):
                    self.assertEqual(gw.wait_exit(), 0)
                    self.assertEqual(gw.stdout_text().count("\nstopping, this takes about "), 1)
                    lines = gw.read(log).split("\r\n")[:-1]
                    self.assertEqual([ACCESS_EVENT_RE.match(l).group(10) for l in lines],
                                     ["STARTSERVICE", "STOPSERVICE"])
                    self.assertEqual(ACCESS_EVENT_RE.match(lines[0]).group(7, 8, 9), offset)
                    self.assertIsNone(gw.read("WAPDEBUG.LOG"))  # Debug off
        finally:
            for hog in hogs:
                hog.kill()
                hog.wait()
            for gw in gateways:
                gw.cleanup()

    def test_ctrl_c_during_the_start_is_not_a_start(self):
        gw = Gateway(settings={"TOLVA": {"Debug": "No"}})
        try:
            gw.start()
            gw.wait_started()
            gw.send(signal.SIGINT)
            self.assertEqual(gw.wait_exit(), 0)
            out = gw.stdout_text()
            self.assertTrue(out.startswith("Vek.WAP Proxy v2016.01.19 start stopped before it completed: "
                                           "full instance\nstopping, this takes about "), out)
            self.assertTrue(out.endswith("\nstopped\n"), out)
            for summary_line in (" started: ", "Listening on ", "Ctrl-C or SIGTERM stops"):
                self.assertNotIn(summary_line, out)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    main()
