"""KAVRIXCP's real window: an operator opens the sheet, looks at every page
and presses OK. A short hand-written TOLVA.INI, USERS.TXT and the TCP/IP
tuning file (a path outside the program directory, named for the test) are
left as they were: byte for byte, and the tuning file absent. The machine's
own tuning file is not created either. The pages are shown and OK pressed
through the window's accessibility objects (AT-SPI under Xvfb), as a click
does. Skipped when Xvfb, a session bus, at-spi2-core or python3-pyatspi is
missing."""
# ctest-timeout: 200
import os
import sys
import tempfile
import unittest

from gwfixture import Gateway, main
from atspifixture import missing_tools, run_atspi

# Each page with a check box that only it has.
PAGES = (("Service", "Run as a Service"), ("WAP2", "Enable WAP2 (HTTP) Proxy"),
         ("MSISDN", "Activate Radius Accounting for MSISDN Collection"),
         ("Misc", "Route connections via external HTTP Proxy Server"), ("Users", "Access to HTTP Proxy"),
         ("Reports", "Generate Usage Reports"))
MACHINE_DROPIN = "/etc/sysctl.d/60-kavrix-tcpip.conf"
# Written by hand: lower-case names, no CR, few keys; every page would
# otherwise add or normalise keys.
INI = (b"; written by hand\n[tolva]\nhttpproxyport = 8080\nenableradius=1\nIncludeMSISDN=yes\n"
       b"IncludeMSISDNForDomain1=*\nAllowedIPAddress=10.0.0.0 255.0.0.0,192.168.0.0 255.255.0.0\n"
       b"RestrictByIPAddress=on\nRequirePasswordHTTP=y\nDaysToKeepLogFile=0\n[MM1Proxy]\nMM1SendReqLimit=5/x\n")
USERS = b"  zed,pw\nalice,secret\n10.0.0.0,255.0.0.0\n"


def visit_and_ok(directory, dropin):
    """Runs on the display: shows every page, presses OK and waits for the
    panel to end. Exit status: the panel's."""
    from atspifixture import PANEL_ENV, find_all, find_one, panel_app, press, select_page, showing, wait_until
    from panelfixture import panel_window
    with panel_window(directory, dict(PANEL_ENV, KAVRIXCP_TCP_DROPIN=dropin)) as (panel, wid):
        app = panel_app()
        for title, box in PAGES:
            select_page(app, title)
            mark = find_one(app, "check box", box)
            wait_until(lambda: showing(mark), 10, "the %s page" % title)
            print("shown: %s" % title)
        press(find_one(app, "push button", "OK"))
        status = panel.wait(timeout=20)
        print("the panel ended with %d" % status)
        return status


class PanelOkUntouchedTest(unittest.TestCase):
    def test_every_page_shown_then_ok_writes_nothing(self):
        missing = missing_tools()
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        machine_before = open(MACHINE_DROPIN, "rb").read() if os.path.exists(MACHINE_DROPIN) else None
        gw = Gateway(program="KAVRIXCP", ini="")
        outside = tempfile.mkdtemp()
        try:
            with open(gw.path("TOLVA.INI"), "wb") as f:
                f.write(INI)
            with open(gw.path("USERS.TXT"), "wb") as f:
                f.write(USERS)
            dropin = os.path.join(outside, "60-kavrix-tcpip.conf")
            status, output = run_atspi(__file__, gw.dir, dropin)
            self.assertEqual(status, 0, output)
            with open(gw.path("TOLVA.INI"), "rb") as f:
                self.assertEqual(f.read(), INI, msg=output)
            with open(gw.path("USERS.TXT"), "rb") as f:
                self.assertEqual(f.read(), USERS, msg=output)
            self.assertFalse(os.path.exists(dropin), msg="tuning file written: %r" % os.listdir(outside))
            machine_after = open(MACHINE_DROPIN, "rb").read() if os.path.exists(MACHINE_DROPIN) else None
            self.assertEqual(machine_after, machine_before, msg=MACHINE_DROPIN)
        finally:
            gw.cleanup()
            for name in os.listdir(outside):
                os.unlink(os.path.join(outside, name))
            os.rmdir(outside)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--atspi":
        sys.exit(visit_and_ok(sys.argv[2], sys.argv[3]))
    main()
