"""Each console event that stops the gateway (SIGTERM = shutdown, SIGHUP =
close, SIGQUIT = Ctrl-Break) gives the orderly stop with exit status 0. The
three instances run side by side in different modes, and each writes its
service events with its own time zone's offset. A Ctrl-C in the first seconds
of a start (the access log has its STARTSERVICE line, the settings threads
are still on their first pass) says the start was stopped before it
completed, never that the instance started with the few ports open by then."""
# ctest-tsan: yes
import signal
import unittest

from gwfixture import ACCESS_EVENT_RE, Gateway, main

CASES = [
    # signal, options, access-log prefix, TZ, expected offset
    (signal.SIGTERM, [], "TOLVA-", "America/New_York", ("-", "05", "00")),
    (signal.SIGHUP, ["-RADIUSONLY"], "TRLVA-", "Asia/Kolkata", ("+", "05", "30")),
    (signal.SIGQUIT, ["-WDPONLY"], "TDLVA-", "UTC", ("+", "00", "00")),
]


class StopSignalsTest(unittest.TestCase):
    def test_each_stop_event_stops_cleanly(self):
        gateways = []
        try:
            for sig, args, prefix, tz, _ in CASES:
                gateways.append(Gateway(args=args, tz=tz, settings={"TOLVA": {"Debug": "No"}}).start())
            logs = [gw.wait_started(case[2]) for gw, case in zip(gateways, CASES)]
            for gw, case in zip(gateways, CASES):
                gw.send(case[0])
            for gw, log, (sig, args, prefix, tz, offset) in zip(gateways, logs, CASES):
                with self.subTest(signal=sig.name):
                    self.assertEqual(gw.wait_exit(), 0)
                    lines = gw.read(log).split("\r\n")[:-1]
                    self.assertEqual([ACCESS_EVENT_RE.match(l).group(10) for l in lines],
                                     ["STARTSERVICE", "STOPSERVICE"])
                    self.assertEqual(ACCESS_EVENT_RE.match(lines[0]).group(7, 8, 9), offset)
                    self.assertIsNone(gw.read("WAPDEBUG.LOG"))  # Debug off
        finally:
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
