"""KAVRIXCP run as root on behalf of the program directory's owner (SUDO_UID
names that account), whose directory is moved away after the panel started
and replaced by a symbolic link to another directory: the operator adds an
account and changes a switch on the Users page and presses OK. USERS.TXT and
TOLVA.INI are written in the directory the panel started in, still the
owner's; the directory the link names is left as it was. The page is worked
through the window's accessibility objects (AT-SPI under Xvfb). Skipped when
not run as root, or when Xvfb, a session bus, at-spi2-core or
python3-pyatspi is missing."""
# ctest-timeout: 200
import os
import pwd
import shutil
import sys
import tempfile
import unittest

from gwfixture import Gateway, ini_text, main
from atspifixture import missing_tools, run_atspi

OWNER = "nobody"
USERS = b"alice,wonder1\r\n10.20.0.0,255.255.0.0\r\n"


def move_change_and_ok(directory, moved, other, sudo_uid):
    """Runs on the display: starts the panel raised for sudo_uid, moves its
    directory to moved and puts a link to other in its place, then adds carol,
    flips "Access to HTTP Proxy" and presses OK. Exit status: the panel's."""
    from atspifixture import PANEL_ENV, add_account, find_one, panel_app, press, select_page, showing, wait_until
    from panelfixture import panel_window

    with panel_window(directory, dict(PANEL_ENV, SUDO_UID=sudo_uid)) as (panel, wid):
        app = panel_app()
        select_page(app, "Users")
        mark = find_one(app, "check box", "Access to HTTP Proxy")
        wait_until(lambda: showing(mark), 10, "the Users page")
        os.rename(directory, moved)
        os.symlink(other, directory)
        add_account(app, "carol", "pw3")
        press(mark)
        press(find_one(app, "push button", "OK"))
        status = panel.wait(timeout=20)
        print("the panel ended with %d" % status)
        return status


class PanelRaisedMovedTest(unittest.TestCase):
    def test_writes_stay_in_the_directory_opened(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (the panel raised for another account)")
        missing = missing_tools()
        if missing:
            self.skipTest("missing %s" % ", ".join(missing))
        owner = pwd.getpwnam(OWNER)
        gw = Gateway(program="KAVRIXCP", ini=ini_text({"TOLVA": {"RequirePasswordHTTP": "Yes"}}))
        moved = gw.dir.rstrip("/") + ".moved"
        # Another directory, root's.
        other = tempfile.mkdtemp(prefix="gwother.")
        try:
            with open(gw.path("USERS.TXT"), "wb") as f:
                f.write(USERS)
            os.chmod(gw.path("USERS.TXT"), 0o600)
            for name in [gw.dir] + [gw.path(n) for n in os.listdir(gw.dir)]:
                os.chown(name, owner.pw_uid, owner.pw_gid)
            with open(os.path.join(gw.dir, "TOLVA.INI"), "rb") as f:
                settings_before = f.read()
            status, output = run_atspi(__file__, gw.dir.rstrip("/"), moved, other, str(owner.pw_uid))
            self.assertEqual(status, 0, output)
            self.assertTrue(os.path.islink(gw.dir.rstrip("/")), output)

            # Nothing created where the link leads.
            self.assertEqual(sorted(os.listdir(other)), [])

            # Both files were written in the directory the panel opened.
            for name in ("USERS.TXT", "TOLVA.INI"):
                st = os.lstat(os.path.join(moved, name))
                self.assertEqual((st.st_uid, st.st_gid), (owner.pw_uid, owner.pw_gid), name)
            with open(os.path.join(moved, "USERS.TXT"), "rb") as f:
                users = f.read()
            self.assertIn(b"carol,pw3\r\n", users)
            self.assertIn(b"alice,wonder1\r\n", users)
            with open(os.path.join(moved, "TOLVA.INI"), "rb") as f:
                self.assertNotEqual(f.read(), settings_before)
        finally:
            if os.path.islink(gw.dir.rstrip("/")):
                os.unlink(gw.dir.rstrip("/"))
            if os.path.isdir(moved):
                os.rename(moved, gw.dir.rstrip("/"))
            shutil.rmtree(other, ignore_errors=True)
            gw.cleanup()


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--atspi":
        sys.exit(move_change_and_ok(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]))
    main()
