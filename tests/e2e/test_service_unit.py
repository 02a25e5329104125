"""The systemd unit that the panel's service control writes (the unit path
given to the test driver, a systemctl that does nothing): it runs the gateway
as the program directory's owner and group, gains no rights, and may write
only the program directory (and its own /tmp); installing is refused, with a
message that says why and no unit written, when the program directory or a
program in it can be written by other accounts."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from gwfixture import BIN_DIR, main
from servicefixture import host_dir, tool_env


def systemd_install(directory, unit):
    done = subprocess.run([os.path.join(BIN_DIR, "panel_service_tool"), "systemd-install", directory, unit],
                          capture_output=True, timeout=30, env=tool_env(), stdin=subprocess.DEVNULL)
    return done.returncode, (done.stdout + done.stderr).decode("latin-1")


class ServiceUnitTest(unittest.TestCase):
    def setUp(self):
        self.gw = host_dir({"TOLVA": {"Debug": "No"}})
        self.units = tempfile.mkdtemp(prefix="gwunit.")
        self.unit = os.path.join(self.units, "KAVRIX.service")

    def tearDown(self):
        os.chmod(self.gw.dir, 0o700)
        self.gw.cleanup()
        shutil.rmtree(self.units, ignore_errors=True)

    def unit_text(self):
        with open(self.unit) as f:
            return f.read()

    def test_unit_runs_as_the_directory_owner_with_protections(self):
        status, out = systemd_install(self.gw.dir, self.unit)
        self.assertEqual(status, 0, out)
        text = self.unit_text()
        st = os.stat(self.gw.dir)
        owner = pwd.getpwuid(st.st_uid).pw_name
        lines = text.splitlines()
        for line in ("ExecStart=\"%s\"" % self.gw.path("KAVRIXNT"), "User=" + owner, "NoNewPrivileges=yes",
                     "LimitNOFILE=65536", "ProtectSystem=strict",
                     "ReadWritePaths=\"%s\"" % os.path.realpath(self.gw.dir)):
            self.assertIn(line, lines, text)
        # A private /tmp would hide a program directory that lies in /tmp.
        in_tmp = os.path.realpath(self.gw.dir).startswith(("/tmp/", "/var/tmp/"))
        self.assertEqual("PrivateTmp=yes" in lines, not in_tmp, text)
        self.assertTrue(any(line.startswith("Group=") for line in lines), text)

    def test_install_refused_for_a_directory_others_can_write(self):
        for what, arrange, culprit in (
                ("world-writable directory", lambda: os.chmod(self.gw.dir, 0o777), self.gw.dir),
                ("world-writable gateway", lambda: os.chmod(self.gw.path("KAVRIXS"), 0o777), self.gw.path("KAVRIXS"))):
            with self.subTest(what):
                arrange()
                status, out = systemd_install(self.gw.dir, self.unit)
                self.assertEqual(status, 1, out)
                self.assertIn("The service is not installed: %s can be written by other accounts"
                              % os.path.realpath(culprit), out)
                self.assertFalse(os.path.exists(self.unit), out)
                os.chmod(self.gw.dir, 0o700)
                os.chmod(self.gw.path("KAVRIXS"), 0o755)
        # Put right, it installs.
        self.assertEqual(systemd_install(self.gw.dir, self.unit)[0], 0)
        self.assertTrue(os.path.exists(self.unit), "no unit written")


if __name__ == "__main__":
    main()
