"""CONNECT tunnels through the gateway and Debian's squid as its upstream
proxy (HTTPProxy): curl -k -x and curl -p -x reach an openssl s_server origin
and a scripted origin, openssl s_client completes a handshake, the client
sees squid's own answer to the CONNECT, and early bytes behind the head are
echoed once squid has opened the tunnel. Skipped when squid is not
installed."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import tunnelpeers as tp  # noqa: E402
from gwfixture import Gateway, main  # noqa: E402
from test_proxy_squid import SQUID, start_squid, stop_squid  # noqa: E402


@unittest.skipUnless(SQUID, "squid is not installed")
class ProxyTunnelSquidTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tls = tp.TlsOrigin()
        cls.echo = tp.Server(tp.echo)
        cls.origin = pc.Origin({"/plain": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain"})
        cls.squid, cls.squid_port, cls.squid_dir = start_squid()
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes", "HttpProxyPort": str(cls.port), "HTTPProxy": "127.0.0.1:%d" % cls.squid_port,
            "TunnelNonStandardPorts": "Yes"}})
        cls.access_log = cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            stop_squid(cls.squid, cls.squid_dir)
            cls.tls.close()
            cls.echo.close()
            cls.origin.close()

    def proxy(self):
        return "http://127.0.0.1:%d" % self.port

    def test_curl_k_x_and_p_x(self):
        out = subprocess.run(["curl", "-sk", "-x", self.proxy(), "https://127.0.0.1:%d/" % self.tls.port],
                             capture_output=True, timeout=30)
        self.assertIn(b"s_server -accept 127.0.0.1:%d" % self.tls.port, out.stdout, out.stderr)
        out = subprocess.run(["curl", "-s", "-p", "-x", self.proxy(), "http://127.0.0.1:%d/plain" % self.origin.port],
                             capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"plain")

    def test_s_client_handshake(self):
        out = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % self.port,
                              "-connect", "127.0.0.1:%d" % self.tls.port, "-brief"],
                             input=b"", capture_output=True, timeout=30)
        self.assertIn(b"CONNECTION ESTABLISHED", out.stdout + out.stderr)

    def test_squid_answers_and_early_bytes_follow(self):
        with pc.connect(self.port, timeout=20) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\nearly|" %
                      (self.echo.port, self.echo.port))
            reader = pc.Reader(s, timeout=20)
            while b"\r\n\r\n" not in reader.buf:
                reader._fill()
            head, _, reader.buf = reader.buf.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            self.assertNotEqual(head, b"HTTP/1.1 200 OK")  # squid's own line, not the gateway's
            self.assertEqual(reader._take(6), b"early|")


if __name__ == "__main__":
    main()
