"""CONNECT tunnels through the running gateway, straight to the server:
curl -k -x and curl -p -x to an openssl s_server origin and a scripted origin,
an openssl s_client handshake through -proxy, early bytes behind the CONNECT
head echoed by an echo server, the end of a tunnel when the server closes,
the access-log line, and every refusal answered exactly: the port rules with
TunnelNonStandardPorts and TunnelSmtpPort switched live, blocked hosts,
identity hosts on ports other than 443, bad port texts and the gateway's own
listener."""
# ctest-timeout: 120
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import tunnelpeers as tp  # noqa: E402
from gwfixture import Gateway, ini_text, main, wait_for  # noqa: E402


def own_answer(status_line, text):
    return ("%s\r\nConnection: close\r\nContent-type: text/plain\r\nContent-length: %d\r\n\r\n%s"
            % (status_line, len(text), text)).encode()


def port_refusal(port):
    return own_answer("HTTP/1.1 403 Access Denied",
                      "Error:  Access denied.  This proxy will not allow tunnelled connections to port %d" % port)


class ProxyTunnelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tls = tp.TlsOrigin()
        cls.echo = tp.Server(tp.echo)
        cls.greeter = tp.Server(tp.greet_and_close)
        cls.origin = pc.Origin({"/plain": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain"})
        # Well-known ports, where this test may listen on them (root in its own namespace).
        cls.privileged = {p: tp.Server(tp.echo, p) for p in (25, 443) if tp.can_bind(p)}
        cls.port = pc.free_tcp_port()
        cls.settings = {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "TunnelNonStandardPorts": "Yes",
            "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "id.invalid",
            "BlockedHost1": "blocked.invalid",
        }
        cls.gw = Gateway(settings={"TOLVA": cls.settings})
        cls.access_log = cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.tls.close()
            for server in [cls.echo, cls.greeter] + list(cls.privileged.values()):
                server.close()
            cls.origin.close()

    def proxy(self):
        return "http://127.0.0.1:%d" % self.port

    def connect(self, target, early=b""):
        """A CONNECT with early bytes in the same send -> (socket, answer head)."""
        s = pc.connect(self.port)
        s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n%s" % (target.encode(), target.encode(), early))
        return s

    def test_curl_k_x_to_s_server(self):
        out = subprocess.run(["curl", "-sk", "-x", self.proxy(), "https://127.0.0.1:%d/" % self.tls.port],
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"s_server -accept 127.0.0.1:%d" % self.tls.port, out.stdout)
        target = "127.0.0.1:%d" % self.tls.port
        line = wait_for(lambda: next((l for l in (self.gw.read(self.access_log) or "").splitlines()
                                      if '"CONNECT %s"' % target in l), None), what="access-log line")
        bytes_logged = int(re.search(r'"CONNECT %s" 200 (\d+)' % re.escape(target), line).group(1))
        self.assertGreater(bytes_logged, len(out.stdout))  # the TLS records of both directions

    def test_curl_p_x_plain_http_through_the_tunnel(self):
        out = subprocess.run(["curl", "-s", "-p", "-x", self.proxy(),
                              "http://127.0.0.1:%d/plain" % self.origin.port],
                             capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"plain")
        head = [h for h in self.origin.heads() if b" /plain " in h][-1]
        self.assertNotIn(b"X-Forwarded-For", head)  # the tunnel passes the client's bytes unchanged

    def test_s_client_handshake(self):
        out = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % self.port,
                              "-connect", "127.0.0.1:%d" % self.tls.port, "-brief"],
                             input=b"", capture_output=True, timeout=30)
        self.assertIn(b"CONNECTION ESTABLISHED", out.stdout + out.stderr)

    def test_early_bytes_are_echoed(self):
        early = b"\x16\x03\x01early bytes|"
        with self.connect("127.0.0.1:%d" % self.echo.port, early) as s:
            reader = pc.Reader(s)
            self.assertEqual(reader._take(19 + len(early)), b"HTTP/1.1 200 OK\r\n\r\n" + early)
            s.sendall(b"more")
            self.assertEqual(reader._take(4), b"more")

    def test_tunnel_ends_when_the_server_closes(self):
        with self.connect("127.0.0.1:%d" % self.greeter.port) as s:
            self.assertEqual(pc.read_until_close(s), b"HTTP/1.1 200 OK\r\n\r\nbye")

    def refusal_for(self, target):
        """The answer to a CONNECT to target, until the gateway closes (a
        tunnel that opens gives its first bytes within the time-out)."""
        with self.connect(target, b"early") as s:
            return pc.read_until_close(s, timeout=2)

    def reconfigure(self, probe_target, expected, prefix=False, **changes):
        """Rewrites TOLVA.INI with changes and polls until probe_target is
        answered with expected, or an answer starting with it (the proxy
        settings are re-read each second)."""
        settings = dict(self.settings)
        settings.update(changes)
        self.gw.write("TOLVA.INI", ini_text({"TOLVA": settings}))

        def answered():
            answer = self.refusal_for(probe_target)
            return answer.startswith(expected) if prefix else answer == expected
        wait_for(answered, timeout=10, what="settings %s in force" % changes)

    def test_refusals_are_exact(self):
        here = "127.0.0.1:%d" % self.port
        cases = [
            ("127.0.0.1:25", port_refusal(25)),  # TunnelSmtpPort off
            ("blocked.invalid:443", own_answer(
                "HTTP/1.1 403 Access Denied", "Error:  Access denied.  Connection not allowed to server blocked.invalid")),
            ("id.invalid:80", port_refusal(80)),      # an identity host, by tunnel only on 443
            ("id.invalid:8080", port_refusal(8080)),
            ("127.0.0.1:99999", own_answer(
                "HTTP/1.1 400 Bad Request", "Error:  Unsupported request for server 127.0.0.1:99999, port 0")),
            ("127.0.0.1:https", own_answer(
                "HTTP/1.1 400 Bad Request", "Error:  Unsupported request for server 127.0.0.1:https, port 0")),
            (here, own_answer("HTTP/1.1 403 Access Denied",
                              "Error:  Connection not allowed to server 127.0.0.1 -- Connection loop detected")),
        ]
        for target, expected in cases:
            self.assertEqual(self.refusal_for(target), expected, target)
        # An identity host passes the port rules on 443 (and then cannot be resolved).
        answer = self.refusal_for("id.invalid:443")
        self.assertTrue(answer.startswith(b"HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n"), answer)
        self.assertIn(b"Error:  Unable to connect to server id.invalid", answer)
        errors = self.gw.read("ERROR-" + self.access_log[6:]) or ""
        self.assertIn("This proxy will not allow tunnelled connections to port 80", errors)

        try:
            self.reconfigure("127.0.0.1:8443", port_refusal(8443), TunnelNonStandardPorts="No")
            self.assertEqual(self.refusal_for("127.0.0.1:22"), port_refusal(22))
            if 443 in self.privileged:  # without a port: 443
                with self.connect("127.0.0.1", b"to 443|") as s:
                    self.assertEqual(pc.Reader(s)._take(19 + 7), b"HTTP/1.1 200 OK\r\n\r\nto 443|")
            self.reconfigure("127.0.0.1:2525", port_refusal(2525), TunnelNonStandardPorts="No", TunnelSmtpPort="Yes")
            self.assertEqual(self.refusal_for("127.0.0.1:25"), port_refusal(25))
            if 25 in self.privileged:  # both on: port 25 tunnels
                self.reconfigure("127.0.0.1:2525", b"HTTP/1.1 504", TunnelNonStandardPorts="Yes",
                                 TunnelSmtpPort="Yes", prefix=True)
                with self.connect("127.0.0.1:25", b"smtp|") as s:
                    self.assertEqual(pc.Reader(s)._take(19 + 5), b"HTTP/1.1 200 OK\r\n\r\nsmtp|")
        finally:
            self.gw.write("TOLVA.INI", ini_text({"TOLVA": self.settings}))
            wait_for(lambda: self.refusal_for("127.0.0.1:25") == port_refusal(25) and
                     self.refusal_for("127.0.0.1:8443") != port_refusal(8443), timeout=10,
                     what="the first settings again")


if __name__ == "__main__":
    main()
