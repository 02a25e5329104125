"""Process modes from options and the program file name: which statistics
area, debug-log name and access-log prefix each instance uses. Arguments that
select no mode are ignored and named in one line on standard error."""
# ctest-tsan: yes
# ctest-timeout: 120
import os
import unittest

from gwfixture import Gateway, main, shm_exists

# name of the program copy, options, statistics area, debug log, access prefix
ROUNDS = [
    [
        # No "-", a word of no mode, "-H" (not help) and a misspelt mode:
        # ignored, a full instance.
        ("KAVRIXS", ["WDPONLY", "-version", "-H", "-RADIUSONY"], "Kavrix_Stats", "WAPDEBUG.LOG", "TOLVA-"),
        ("KAVRIXS", ["-wdponly"], "Kdvrix_Stats", "WDPDEBUG.LOG", "TDLVA-"),
        ("KAVRIXS-RADIUS", [], "Krvrix_Stats", "WRPDEBUG.LOG", "TRLVA-"),
    ],
    [
        ("KAVRIXS", ["/WdpOnly"], "Kdvrix_Stats", "WDPDEBUG.LOG", "TDLVA-"),
    ],
    [
        # Both: the area takes d (the entry applies D last), the logs take R.
        ("KAVRIXS", ["-RADIUSONLY", "-WDPONLY"], "Kdvrix_Stats", "WRPDEBUG.LOG", "TRLVA-"),
    ],
]


# The words of the standard-error line for options that select no mode.
UNRECOGNISED = {("WDPONLY", "-version", "-H", "-RADIUSONY"): "options WDPONLY -version -H -RADIUSONY"}


class ProcessModesTest(unittest.TestCase):
    def test_mode_letters(self):
        for round_cases in ROUNDS:
            gateways = []
            try:
                for name, args, area, debug_log, prefix in round_cases:
                    gateways.append(Gateway(name=name, args=args,
                                            settings={"TOLVA": {"Debug": "Yes"}}).start())
                for gw, (name, args, area, debug_log, prefix) in zip(gateways, round_cases):
                    with self.subTest(name=name, args=args):
                        gw.wait_started(prefix)
                        self.assertTrue(shm_exists(area), area)
                        self.assertIn("Starting ", gw.read(debug_log))
                        other_logs = [f for f in gw.files() if f.endswith("DEBUG.LOG") and f != debug_log]
                        self.assertEqual(other_logs, [])
                        errors = gw.stderr_text()
                        if tuple(args) in UNRECOGNISED:
                            self.assertIn("%s: %s not recognised and ignored (--help lists the options)\n"
                                          % (name, UNRECOGNISED[tuple(args)]), errors)
                            self.assertEqual(errors.count("not recognised"), 1, errors)
                        else:
                            self.assertNotIn("not recognised", errors)
                for gw in gateways:
                    self.assertEqual(gw.stop(), 0)
            finally:
                for gw in gateways:
                    gw.cleanup()

    def test_radius_is_read_from_the_file_name_only(self):
        # A directory whose name contains "-radius" does not make the
        # instance RADIUS-only.
        import tempfile
        parent = tempfile.mkdtemp(prefix="gwtest.")
        directory = os.path.join(parent, "site-radius")
        os.mkdir(directory)
        gw = Gateway(directory=directory, settings={"TOLVA": {"Debug": "No"}})
        try:
            gw.start()
            gw.wait_started("TOLVA-")
            self.assertTrue(shm_exists("Kavrix_Stats"))
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.cleanup()
            import shutil
            shutil.rmtree(parent, ignore_errors=True)


if __name__ == "__main__":
    main()
