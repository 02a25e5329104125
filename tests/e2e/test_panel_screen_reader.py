"""KAVRIXCP's real window read the way a screen reader reads it, over AT-SPI
under Xvfb: with a fake gateway's figures (a stand-in holds the statistics
area the way a running gateway does), every value line of the Service page
and the WAP2 page's MM1 lines are read as their current text with the label
of their line (their description, and the caption that labels them), a new
figure is announced as a change of that text, and on every page each control
has a name, the name of its label, distinct from the others of the page (the
three RADIUS/ICAP port fields included; the Misc page's address list named).
Skipped when Xvfb, a session bus, at-spi2-core or python3-pyatspi is missing.
"""
# ctest-timeout: 240
import mmap
import os
import struct
import sys
import unittest

from gwfixture import Gateway, ini_text, main
from atspifixture import missing_tools, run_atspi

AREA = "/dev/shm/Kavrix_Stats"

# The Service page's lines for test_panel_pages_service's figures: (label of
# the line, caption that labels it or None, the text or a prefix of it).
SERVICE_LINES = [
    ("Status", "Status:", "Active for 3 days, 4 hours and "),
    ("Users", "Users:", "37 current, 88 max active today, 212 max active"),
    ("Users", None, "911 user sessions today, 20733 user sessions total"),
    ("Requests", "Requests:", "40517 today, 1482301 total"),
    ("Requests", None, "6 active requests, 19 max active today, 41 max active"),
    ("Inbound", "Inbound:", "27182818 bytes today, 918273645 bytes total"),
    ("Outbound", "Outbound:", "86421357 bytes today, 3141592653 bytes total"),
    ("Radius Users", "Radius Users:", "29 active users, 64 max active today, 150 max active"),
]
MM1_LINES = [
    ("MM1 Send Queue Depth", "MM1 Send Queue Depth:", "3 current, 12 max today, 57 max since last restart"),
    ("Longest Delay in MM1 Send Queue", "Longest Delay in MM1 Send Queue:",
     "2.125 seconds today, 9.250 seconds since last restart"),
    ("MM1 requests exceeded max wait", None, "2 requests exceeded max wait today, 14 since last restart"),
]
CONTROL_ROLES = ("text", "password text", "check box", "radio button", "push button", "list", "combo box")
PAGES = ("Service", "WAP2", "MSISDN", "Misc", "Users", "Reports")


def check_lines(page, lines, problems):
    from atspifixture import find_all, labelled_by, showing
    labels = find_all(page, "label")
    for label, caption, text in lines:
        found = [n for n in labels if n.description == label and showing(n) and n.name.startswith(text)]
        if not found:
            seen = [(n.name, n.description) for n in labels if n.description == label]
            problems.append("no line %r reading %r; lines with that label: %r" % (label, text, seen))
            continue
        if caption is not None and caption not in labelled_by(found[0]):
            problems.append("line %r not labelled by %r: %r" % (label, caption, labelled_by(found[0])))


def probe(directory, dropin):
    """Runs on the display: holds the fake area, starts the panel and reads
    its tree. Prints each problem; exit status 0 when there is none."""
    import pyatspi
    from atspifixture import (PANEL_ENV, find_all, find_one, panel_app, select_page, showing, wait_until, pump)
    from panelfixture import panel_window
    from test_panel_pages_service import ACTIVE_USERS, FakeGatewayArea, figures

    words = figures()
    area = FakeGatewayArea(words)
    problems = []
    try:
        with panel_window(directory, dict(PANEL_ENV, KAVRIXCP_TCP_DROPIN=dropin)) as (panel, wid):
            app = panel_app()
            # The sheet's pages, in tab order, under the tabs' layered pane.
            pages = [p for p in wait_until(lambda: find_all(app, "layered pane"), 15, "the pages")[0]]
            status = wait_until(lambda: find_all(pages[0], "label", lambda n: n.description == "Status"), 15,
                                "the Service page's status line")[0]
            wait_until(lambda: status.name.startswith("Active for"), 15, "the status of a running gateway")
            check_lines(pages[0], SERVICE_LINES, problems)

            # A new figure is announced as a change of the line's text.
            changes = []
            listener = lambda event: changes.append((event.source.description, event.source.name))
            pyatspi.Registry.registerEventListener(listener, "object:property-change:accessible-name")
            pump(0.5)
            words[ACTIVE_USERS] = 38
            with open(AREA, "r+b") as f, mmap.mmap(f.fileno(), 132) as m:
                m[4 * ACTIVE_USERS:4 * ACTIVE_USERS + 4] = struct.pack("<I", 38)
            try:
                wait_until(lambda: any(d == "Users" and n.startswith("38 current") for d, n in changes), 10,
                           "the announcement of the new Users line")
            except AssertionError as e:
                problems.append("%s; announced: %r" % (e, changes))
            pyatspi.Registry.deregisterEventListener(listener, "object:property-change:accessible-name")

            for index, title in enumerate(PAGES):
                select_page(app, title)
                page = pages[index]
                wait_until(lambda: showing(page), 10, "the %s page" % title)
                if title == "WAP2":
                    pump(1.5)  # the MM1 lines come with the page's first tick
                    check_lines(page, MM1_LINES, problems)
                controls = [n for n in find_all(page, None, lambda n: n.getRoleName() in CONTROL_ROLES)
                            if showing(n) and n.getRoleName() != "list" or
                            (n.getRoleName() == "list" and n.parent.getRoleName() != "combo box" and showing(n))]
                names = [n.name for n in controls]
                print("%s: %s" % (title, names))
                for n in controls:
                    if not n.name:
                        problems.append("%s page: a %s without a name" % (title, n.getRoleName()))
                twice = sorted({name for name in names if name and names.count(name) > 1})
                if twice:
                    problems.append("%s page: names given twice: %r" % (title, twice))
                if title == "Misc" and "Addresses Allowed to Use Gateway" not in names:
                    problems.append("Misc page: the address list is not named by its label: %r" % names)
                if title == "MSISDN":
                    for port in ("Accounting Port", "Authentication Port", "ICAP Port"):
                        if port not in names:
                            problems.append("MSISDN page: no field %r: %r" % (port, names))
            press(find_one(app, "push button", "Cancel"))
            panel.wait(timeout=20)
    finally:
        area.close()
    for p in problems:
        print("PROBLEM: " + p)
    return 1 if problems else 0


def press(button):
    from atspifixture import press as do_press
    do_press(button)


class PanelScreenReaderTest(unittest.TestCase):
    def test_values_and_controls_as_a_screen_reader_reads_them(self):
        missing = missing_tools()
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        if os.path.exists(AREA):
            self.skipTest("a gateway holds %s on this machine" % AREA)
        ini = ini_text({"TOLVA": {"HTTPProxyPort": "8080", "EnableRadius": "Yes", "RadiusServerPort": "1812",
                                  "ICAPServerPort": "1344", "RestrictByIPAddress": "Yes",
                                  "AllowedIPAddress": "10.0.0.0 255.0.0.0", "RequirePasswordHTTP": "Yes"},
                        "MM1Proxy": {"MM1SendReqLimit": "10/1"}})
        gw = Gateway(program="KAVRIXCP", ini=ini)
        try:
            status, output = run_atspi(__file__, gw.dir, gw.path("tcpip.conf"))
            self.assertEqual(status, 0, output)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--atspi":
        sys.exit(probe(sys.argv[2], sys.argv[3]))
    main()
