"""What an operator sees on the console: the start summary on standard output
lists the ports actually listened on; a port in use, a numeric setting taken
other than as written and a missing settings file are named on standard
error (the setting also in the error log); a listener that opens later says
so; --help prints the options and exits 0 without binding anything; a
program directory where no log can be created refuses the start. Proxied
cookies and credentials never reach a log, and the logs are created 0640.
"""
# ctest-timeout: 120
import base64
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwfixture as gf  # noqa: E402
import origin as og  # noqa: E402
import proxyclient as pc  # noqa: E402

COOKIE = "sid=c00kie-s3cret"
SET_COOKIE = "srv=set-c00kie-s3cret"
PASSWORD = "pr0xy-pw-s3cret"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ConsoleOfARunningGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = og.Origin(routes={"/": og.response(headers=["Set-Cookie: " + SET_COOKIE,
                                                                 "Content-Length: 2"], body=b"ok")})
        cls.proxy_port = pc.free_tcp_port()
        cls.acct_port = free_udp_port()
        # The ICAP port is held by another program while the gateway starts.
        cls.blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.blocker.bind(("0.0.0.0", 0))
        cls.blocker.listen(1)
        cls.icap_port = cls.blocker.getsockname()[1]
        cls.gw = gf.Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "EnableRadius": "Yes",
            "RadiusSecret": "s",
            "RadiusAccountingPort": "%dl3" % cls.acct_port,
            "HttpProxyPort": str(cls.proxy_port),
            "HttpProxyPort2": "88888",
            "ICAPServerPort": str(cls.icap_port),
            "SessionTimeout": "1O",
        }})
        # A second instance of another mode, in a directory without TOLVA.INI.
        cls.bare = gf.Gateway(args=["-RADIUSONLY"])
        cls.gw.start()
        cls.bare.start()
        try:
            gf.wait_for(lambda: "Ctrl-C or SIGTERM" in cls.gw.stdout_text() or not cls.gw.running(),
                        what="the start summary")
            gf.wait_for(lambda: "Ctrl-C or SIGTERM" in cls.bare.stdout_text() or not cls.bare.running(),
                        what="the start summary of the instance without TOLVA.INI")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            for gw in (cls.gw, cls.bare):
                if gw.running():
                    assert gw.stop() == 0, gw.output()
        finally:
            cls.gw.cleanup()
            cls.bare.cleanup()
            cls.origin.stop()
            cls.blocker.close()

    def summary(self):
        text = self.gw.stdout_text()
        return text[:text.index("Ctrl-C or SIGTERM")]

    def test_summary_lists_the_ports_bound(self):
        summary = self.summary()
        self.assertIn("Vek.WAP Proxy v2016.01.19 started: full instance\n", summary)
        self.assertIn("Program directory: %s/\n" % self.gw.dir, summary)
        listening = re.findall(r"^Listening on (TCP|UDP) (\d+) \(([^)]*)\)$", summary, re.M)
        ports = {(proto, int(port)) for proto, port, _ in listening}
        self.assertIn(("TCP", self.proxy_port), ports)
        self.assertIn(("UDP", self.acct_port), ports)
        self.assertIn(("UDP", 9201), ports)
        self.assertNotIn(("TCP", self.icap_port), ports)  # held by the blocker
        self.assertEqual(len(listening), len(ports))
        self.assertRegex(summary, r"Logs in the program directory: access TOLVA-\d{8}\.LOG, errors "
                                  r"ERROR-\d{8}\.LOG, RADIUS RADIUS-\d{8}\.LOG, debug WAPDEBUG\.LOG\n")

    def test_port_in_use_named_and_listener_opened_later(self):
        errors = self.gw.stderr_text()
        self.assertRegex(errors, r"KAVRIXS: ICAP server: cannot listen on TCP port %d \(ICAPServerPort=%d\): "
                                 r"Address already in use; trying again every 30 s\n" % (self.icap_port, self.icap_port))
        # Once the port is free, the next try opens it and says so.
        self.blocker.close()
        gf.wait_for(lambda: "Listening on TCP %d (ICAP server, ICAPServerPort)\n" % self.icap_port
                    in self.gw.stdout_text(), timeout=45.0, what="the ICAP listener opened later")

    def test_settings_taken_otherwise_are_named(self):
        errors = self.gw.stderr_text()
        expected = [
            "TOLVA.INI: RadiusAccountingPort=%dl3 is not a number; using %d" % (self.acct_port, self.acct_port),
            "TOLVA.INI: HttpProxyPort2=88888 is out of range (0 to 65535); using none",
            "TOLVA.INI: SessionTimeout=1O is not a number; using 1",
        ]
        for text in expected:
            self.assertEqual(errors.count("KAVRIXS: " + text + "\n"), 1, errors)  # once per reading
        error_log = self.gw.read("ERROR-" + self.gw.access_log_name()[len("TOLVA-"):]) or ""
        for text in expected:
            self.assertIn('"%s"' % text, error_log)

    def test_missing_settings_file_named(self):
        self.assertIn("KAVRIXS: no settings file %s/TOLVA.INI: every setting keeps its built-in value until it "
                      "is created\n" % self.bare.dir, self.bare.stderr_text())
        self.assertIn("Vek.WAP Proxy v2016.01.19 started: RADIUS only\n", self.bare.stdout_text())
        self.assertIn("Listening on no port yet", self.bare.stdout_text())

    def test_proxied_secrets_never_reach_a_log_and_logs_are_0640(self):
        out = subprocess.run(["curl", "-s", "-x", "http://127.0.0.1:%d" % self.proxy_port,
                              "-H", "Cookie: " + COOKIE, "-u", "bob:" + PASSWORD,
                              "-U", "carol:" + PASSWORD, self.origin.url("/")],
                             capture_output=True, timeout=20)
        self.assertEqual(out.stdout, b"ok", out.stderr)
        self.assertIn(COOKIE, self.origin.last().header("Cookie"))
        # The debug log shows the request and the response, without the values.
        gf.wait_for(lambda: "Set-Cookie:" in (self.gw.read("WAPDEBUG.LOG") or ""), what="the response in the log")
        debug = self.gw.read("WAPDEBUG.LOG")
        self.assertIn("\r\nCookie:\r\n", debug)
        for name in self.gw.files():
            if name.upper().endswith((".LOG", ".BAK")):
                text = self.gw.read(name) or ""
                for secret in ("c00kie-s3cret", "set-c00kie-s3cret", PASSWORD,
                               base64.b64encode(b"bob:" + PASSWORD.encode()).decode(),
                               base64.b64encode(b"carol:" + PASSWORD.encode()).decode()):
                    self.assertNotIn(secret, text, name)
                self.assertEqual(stat.S_IMODE(os.stat(self.gw.path(name)).st_mode), 0o640, name)


class HelpAndRefusals(unittest.TestCase):
    def test_help_exits_0_without_binding(self):
        port = pc.free_tcp_port()
        for option in ("--help", "-h", "/?"):
            gw = gf.Gateway(settings={"TOLVA": {"HttpProxyPort": str(port), "Debug": "Yes"}}, args=[option])
            try:
                gw.start()
                self.assertEqual(gw.wait_exit(10.0), 0, option)
                out = gw.stdout_text()
                self.assertTrue(out.startswith("Usage: KAVRIXS [option]...\n"), out)
                for word in ("WDPONLY", "WTLSONLY", "NOWDP", "RADIUSONLY", "NORADIUS", "Exit status"):
                    self.assertIn(word, out)
                self.assertEqual(gw.stderr_text(), "")
                self.assertFalse(gf.shm_exists("Kavrix_Stats"), option)
                self.assertEqual([f for f in gw.files() if not f.startswith(".")], ["KAVRIXS", "TOLVA.INI"])
            finally:
                gw.cleanup()

    def test_unwritable_program_directory_refuses_the_start(self):
        directory = tempfile.mkdtemp(prefix="gwtest.")
        try:
            shutil.copy2(os.path.join(gf.BIN_DIR, "KAVRIXS"), directory)
            with open(os.path.join(directory, "TOLVA.INI"), "w") as f:
                f.write("[TOLVA]\r\nDebug=Yes\r\n")
            os.chmod(directory, 0o555)
            cmd = [os.path.join(directory, "KAVRIXS")]
            if os.geteuid() == 0:
                # root writes anywhere: the gateway runs as an account that
                # may read the directory but not write it.
                os.chmod(directory, 0o755)
                cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd
            env = dict(os.environ)
            env.update(gf.SANITIZER_ENV)
            p = subprocess.run(cmd, cwd="/", env=env, capture_output=True, timeout=30)
            self.assertEqual(p.returncode, 255, p)
            errors = p.stderr.decode("latin-1")
            self.assertIn("KAVRIXS: cannot create files in %s/: Permission denied: start refused, no logs "
                          "could be written (the RADIUS log among them)\n" % directory, errors)
            self.assertIn("cannot write the log file %s/TOLVA-" % directory, errors)
            self.assertNotIn("started", p.stdout.decode("latin-1"))
            self.assertEqual(sorted(os.listdir(directory)), ["KAVRIXS", "TOLVA.INI"])
            self.assertFalse(gf.shm_exists("Kavrix_Stats"))  # the area went with the refusal
        finally:
            os.chmod(directory, 0o755)
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    gf.main()
