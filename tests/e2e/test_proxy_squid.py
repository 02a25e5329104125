"""The gateway in front of Debian's squid as its upstream proxy (HTTPProxy):
curl and raw clients fetch from a scripted origin through both proxies, the
origin sees the gateway's X-Forwarded-For and X-WAP-Client-IP, bodies of every
framing arrive whole, and client connections are kept across requests.
Skipped when squid is not installed."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SQUID = shutil.which("squid") or ("/usr/sbin/squid" if os.path.exists("/usr/sbin/squid") else None)

SQUID_CONF = """http_port 127.0.0.1:%(port)d
pid_filename %(dir)s/squid.pid
cache deny all
cache_mem 8 MB
access_log stdio:%(dir)s/access.log
cache_log %(dir)s/cache.log
cache_store_log none
coredump_dir %(dir)s
http_access allow all
visible_hostname kavrix-test
via off
forwarded_for transparent
shutdown_lifetime 0 seconds
workers 1
"""


def start_squid():
    directory = tempfile.mkdtemp(prefix="squid.")
    os.chmod(directory, 0o777)
    port = pc.free_tcp_port()
    with open(os.path.join(directory, "squid.conf"), "w") as f:
        f.write(SQUID_CONF % {"port": port, "dir": directory})
    proc = subprocess.Popen([SQUID, "-N", "-f", os.path.join(directory, "squid.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def ready():
        try:
            pc.connect(port, timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(ready, timeout=30, what="squid listening")
    return proc, port, directory


def stop_squid(proc, directory):
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
    shutil.rmtree(directory, ignore_errors=True)


@unittest.skipUnless(SQUID, "squid is not installed")
class ProxySquidTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({
            "/length": b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\nlength",
            "/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
                        b"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
            "/missing": b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnone",
        })
        cls.squid, cls.squid_port, cls.squid_dir = start_squid()
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes", "HttpProxyPort": str(cls.port), "HTTPProxy": "127.0.0.1:%d" % cls.squid_port,
            "EnableCompression": "No"}})
        cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            stop_squid(cls.squid, cls.squid_dir)
            cls.origin.close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def test_curl_through_gateway_and_squid(self):
        out = subprocess.run(["curl", "-s", "-x", "127.0.0.1:%d" % self.port, self.url("/chunked")],
                             capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"abcdef")
        head = [h for h in self.origin.heads() if b" /chunked " in h][-1].decode("latin-1")
        self.assertTrue(head.startswith("GET /chunked HTTP/1.1\r\n"), head)
        self.assertIn("\r\nX-Forwarded-For: 127.0.0.1\r\n", head)
        self.assertIn("\r\nX-WAP-Client-IP: 127.0.0.1\r\n", head)

    def test_kept_client_connection_over_both_proxies(self):
        with pc.connect(self.port, timeout=20) as s:
            reader = pc.Reader(s, timeout=20)
            for path, status, body in (("/length", 200, b"length"), ("/missing", 404, b"none"),
                                       ("/chunked", 200, b"abcdef"), ("/length", 200, b"length")):
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (self.url(path), self.origin.port))
                          .encode())
                r = reader.response()
                self.assertEqual((r.status, r.body), (status, body), path)


if __name__ == "__main__":
    main()
