"""Each console event that stops the gateway (SIGTERM = shutdown, SIGHUP =
close, SIGQUIT = Ctrl-Break) gives the orderly stop with exit status 0. The
three instances run side by side in different modes, and each writes its
service events with its own time zone's offset."""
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


if __name__ == "__main__":
    main()
