"""KAVRIXCP run as root on behalf of the program directory's owner, the way
sudo starts it (SUDO_UID names that account): the operator adds an account on
the Users page and presses OK. USERS.TXT must stay the directory owner's, in
its group and mode, and that account (which the service runs as) must still
read it, with the new account in it. The owner is an existing account that is
not root ("nobody"), so nothing is added to the machine. The page is worked
through the window's accessibility objects (AT-SPI under Xvfb). Skipped when
not run as root, or when Xvfb, a session bus, at-spi2-core or
python3-pyatspi is missing."""
# ctest-timeout: 200
import grp
import os
import pwd
import subprocess
import sys
import unittest

from gwfixture import Gateway, ini_text, main
from atspifixture import missing_tools, run_atspi

OWNER = "nobody"
USERS = b"alice,wonder1\r\n10.20.0.0,255.255.0.0\r\n"
ADDED = b"carol,pw3\r\n"


def add_and_ok(directory, sudo_uid):
    """Runs on the display: starts the panel raised for sudo_uid, adds carol on
    the Users page and presses OK. Exit status: the panel's."""
    from atspifixture import PANEL_ENV, add_account, find_one, panel_app, press, select_page, showing, wait_until
    from panelfixture import panel_window

    with panel_window(directory, dict(PANEL_ENV, SUDO_UID=sudo_uid)) as (panel, wid):
        app = panel_app()
        select_page(app, "Users")
        mark = find_one(app, "check box", "Access to HTTP Proxy")
        wait_until(lambda: showing(mark), 10, "the Users page")
        add_account(app, "carol", "pw3")
        press(find_one(app, "push button", "OK"))
        status = panel.wait(timeout=20)
        print("the panel ended with %d" % status)
        return status


class PanelRaisedUsersTest(unittest.TestCase):
    def test_users_file_stays_the_directory_owners(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (the panel raised for another account)")
        missing = missing_tools()
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        owner = pwd.getpwnam(OWNER)
        group = grp.getgrgid(owner.pw_gid)
        gw = Gateway(program="KAVRIXCP", ini=ini_text({"TOLVA": {"RequirePasswordHTTP": "Yes"}}))
        try:
            with open(gw.path("USERS.TXT"), "wb") as f:
                f.write(USERS)
            os.chmod(gw.path("USERS.TXT"), 0o600)
            for name in [gw.dir] + [gw.path(n) for n in os.listdir(gw.dir)]:
                os.chown(name, owner.pw_uid, owner.pw_gid)
            status, output = run_atspi(__file__, gw.dir, str(owner.pw_uid))
            self.assertEqual(status, 0, output)
            st = os.lstat(gw.path("USERS.TXT"))
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (owner.pw_uid, owner.pw_gid, 0o600),
                             "USERS.TXT is %d:%d %o, not %s:%s 600" % (st.st_uid, st.st_gid, st.st_mode & 0o7777,
                                                                       OWNER, group.gr_name))
            # The service's account reads it, with the account just added.
            read = subprocess.run(["cat", gw.path("USERS.TXT")], capture_output=True, user=owner.pw_uid,
                                  group=owner.pw_gid, extra_groups=[], timeout=10)
            self.assertEqual(read.returncode, 0, read.stderr.decode("latin-1"))
            self.assertIn(ADDED, read.stdout)
            self.assertIn(b"alice,wonder1\r\n", read.stdout)
            left = [n for n in os.listdir(gw.dir) if n.startswith("USERS.TXT.")]
            self.assertEqual(left, [], "temporary files left")
        finally:
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--atspi":
        sys.exit(add_and_ok(sys.argv[2], sys.argv[3]))
    main()
