"""The reload's hour rule under a faked clock: a start at 07:59 on the first
of March reads the RADIUS log of the last day of February and then that of
the first of March; a start at 08:00 reads only the latter. Two instances
(a full one and a RADIUS-only one, so that they run side by side) in their
own program directories."""
import unittest

from gwfixture import Gateway, main, wait_for

FEB = ("RADIUS-20260228.LOG",
       "Accounting-Connect,28/Feb/2026:22:00:00 +0000,PhoneNumber=4917310001,AssignedIP=10.31.0.1\r\n"
       "Accounting-Connect,28/Feb/2026:22:00:01 +0000,PhoneNumber=4917310003,AssignedIP=10.31.0.3\r\n")
MAR = ("RADIUS-20260301.LOG",
       "Accounting-Connect,01/Mar/2026:06:00:00 +0000,PhoneNumber=4917310002,AssignedIP=10.31.0.2\r\n"
       "Accounting-Disconnect,01/Mar/2026:06:30:00 +0000,AssignedIP=10.31.0.3\r\n")


class ReloadHoursTest(unittest.TestCase):
    def test_yesterday_is_read_only_before_eight(self):
        runs = [
            ("KAVRIXS", "WAPDEBUG.LOG", "TOLVA-", "@2026-03-01 07:59:00"),
            ("KAVRIXS-RADIUS", "WRPDEBUG.LOG", "TRLVA-", "@2026-03-01 08:00:00"),
        ]
        gateways = []
        try:
            for name, _, _, fake in runs:
                gw = Gateway(program="KAVRIXS", name=name, tz="UTC", faketime=fake,
                             settings={"TOLVA": {"Debug": "Yes", "SkipRadiusReload": "No"}})
                for file_name, text in (FEB, MAR):
                    gw.write(file_name, text)
                gateways.append(gw.start())
            for gw, (_, debug_log, prefix, _) in zip(gateways, runs):
                wait_for(lambda: "Leave InitRadius" in (gw.read(debug_log) or ""), what="RADIUS start")
            early = gateways[0].read("WAPDEBUG.LOG")
            self.assertIn("Radius:  IP Address 10.31.0.1 = Phone Number 4917310001 ()", early)
            self.assertIn("Radius:  IP Address 10.31.0.2 = Phone Number 4917310002 ()", early)
            self.assertIn("Radius:  IP Address 10.31.0.3 removed", early)
            self.assertLess(early.index("10.31.0.1 = "), early.index("10.31.0.2 = "))
            late = gateways[1].read("WRPDEBUG.LOG")
            self.assertNotIn("10.31.0.1", late)
            self.assertIn("Radius:  IP Address 10.31.0.2 = Phone Number 4917310002 ()", late)
            self.assertIn("Radius:  IP Address 10.31.0.3 not found", late)
            for gw in gateways:
                self.assertEqual(gw.stop(), 0)
        finally:
            for gw in gateways:
                gw.cleanup()


if __name__ == "__main__":
    main()
