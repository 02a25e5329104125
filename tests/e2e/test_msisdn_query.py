"""Split deployment in one program directory: a RADIUS-only instance owns
the subscriber directory, a NORADIUS instance asks it for the subscriber
behind a phone's address (the private query, codes 254/255) and shows the
MSISDN in its CONNECT line. The primary query server is a test-made one
that knows nobody, then is stopped: the secondary (the RADIUS-only
instance) answers within the waits. The 254/255 bytes are checked with a
python client; a query from an address that is not this machine's gets
nothing. A python http.server is the header-enrichment service asked at
accounting starts: exact callback URL, lines kept in the RADIUS log with the
malformed and framing ones dropped, and a slow or stopped service."""
# ctest-timeout: 120
import os
import re
import socket
import sys
import tempfile
import shutil
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import radclient as rc  # noqa: E402
import wapclient as w  # noqa: E402
from enrichment import EnrichmentService  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-split-secret"
NOT_LOCAL = "127.45.67.89"  # on loopback, yet no address of this machine


def udp_port_bound(port):
    with open("/proc/net/udp") as f:
        return any(int(line.split()[1].split(":")[1], 16) == port for line in f.readlines()[1:])


def enrichment_answer(path):
    """Header lines with a malformed and framing ones among them; a slow
    answer for the subscriber called "slow"."""
    if "PhoneNumber=slow" in path:
        time.sleep(2)
    return (b"X-Sub-Tier: gold\r\nHost: evil.example\r\nX-Bad: a\x01b\r\n"
            b"Proxy-Authorization: Basic eDp5\r\nX-Sub-Id: 77\r\n")


class FakePrimary:
    """A query server that knows nobody (answers 'not found')."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.queries = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.1)
        while self.running:
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries.append(data)
            if len(data) >= 2:
                self.sock.sendto(bytes([255, data[1], 0, 5, 0]), peer)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class MsisdnQueryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gwtest.")
        cls.acct_port = rc.free_udp_port()
        cls.service = EnrichmentService(enrichment_answer)
        cls.primary = FakePrimary()
        settings = {"TOLVA": {
            "Debug": "Yes",
            "EnableThreadPool": "Yes",
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct_port),
            "VekWAPRadiusPrimary": "127.0.0.1:%d" % cls.primary.port,
            "VekWAPRadiusSecondary": "127.0.0.1:%d" % cls.acct_port,
            "HHECallbackURL": "http://127.0.0.1:%d/hhe?op=1" % cls.service.port,
        }}
        cls.radius = Gateway(name="KAVRIXS-RADIUS", settings=settings, directory=cls.dir)
        cls.wap = Gateway(args=["-NORADIUS"], settings=settings, directory=cls.dir)
        cls.radius.start()
        cls.wap.start()
        cls.radius.wait_started("TRLVA-")
        cls.access_log = cls.wap.wait_started("TOLVA-")
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct_port in cls.rdebug(),
                 what="accounting socket")
        wait_for(lambda: udp_port_bound(w.PORT_CONNECTIONLESS), what="WAP port 9200")

    @classmethod
    def tearDownClass(cls):
        try:
            for gw in (cls.wap, cls.radius):
                status = gw.stop()
                if status != 0:
                    raise AssertionError("%s exit status %d" % (gw.name, status))
        finally:
            for gw in (cls.wap, cls.radius):
                gw.cleanup()
            cls.service.stop()
            if cls.primary.running:
                cls.primary.stop()
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def rdebug(cls):
        return cls.radius.read("WRPDEBUG.LOG") or ""

    def start_session(self, ident, address, msisdn, user):
        request = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, ident, [
            rc.u32(rc.ACCT_STATUS_TYPE, rc.START), rc.ipv4(rc.FRAMED_IP_ADDRESS, address),
            rc.attr(rc.CALLING_STATION_ID, msisdn), rc.attr(rc.USER_NAME, user)]), SECRET)
        client = rc.Client()
        try:
            answer = client.exchange(self.acct_port, request, timeout=5.0, retries=1)
        finally:
            client.close()
        self.assertIsNotNone(answer, "no Accounting-Response for %s" % address)
        self.assertTrue(rc.response_ok(answer, request, SECRET), answer)

    def connect_line(self, address):
        pattern = re.compile(r"^%s (\S+) \[\S+ \S+\] \"CONNECT " % re.escape(address), re.M)
        match = pattern.search(self.wap.read(self.access_log) or "")
        return match.group(1) if match else None

    def phone_get(self, address):
        with w.Phone(address=address) as phone:
            phone.send(w.connectionless(1, w.wsp_get("http://example.test/")), port=w.PORT_CONNECTIONLESS)

    def query(self, address, ident, sock=None):
        """The RADIUS-only instance's answer to a 254 query from 127.0.0.1."""
        own = sock is None
        sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            if own:
                sock.bind(("127.0.0.1", 0))
            text = address.encode()
            sock.sendto(bytes([254, ident]) + (len(text) + 5).to_bytes(2, "big") + text + b"\0",
                        ("127.0.0.1", self.acct_port))
            if not own:
                return None
            sock.settimeout(5.0)
            return sock.recvfrom(4096)[0]
        finally:
            if own:
                sock.close()

    def test_split_deployment(self):
        self.subscriber_through_the_secondary()
        self.query_bytes()
        self.enrichment_callbacks()
        self.primary_stopped()

    def subscriber_through_the_secondary(self):
        self.start_session(1, "127.0.0.7", "4917077", "walt")
        self.phone_get("127.0.0.7")
        wait_for(lambda: self.connect_line("127.0.0.7"), what="CONNECT line of 127.0.0.7")
        self.assertEqual(self.connect_line("127.0.0.7"), "4917077")
        # The primary knew nobody, so the secondary was asked with the same query.
        self.assertGreaterEqual(len(self.primary.queries), 1)
        self.assertEqual(self.primary.queries[0][2:], b"\x00\x0e127.0.0.7\x00")
        self.assertIn("Radius:  Found IP Address 127.0.0.7 : 4917077 - walt", self.rdebug())

    def query_bytes(self):
        text = b"X-MSISDN: 4917077\r\nX-User-Account: walt\r\n\r\n\0"
        self.assertEqual(self.query("127.0.0.7", 0x33), bytes([255, 0x33, 0, 4 + len(text)]) + text)
        self.assertEqual(self.query("10.99.99.99", 0x34), bytes([255, 0x34, 0, 5, 0]))
        refused = "Radius:  MSISDN query from %s refused, not an address of this machine" % NOT_LOCAL
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            stranger.bind((NOT_LOCAL, 0))
            self.query("127.0.0.7", 0x35, sock=stranger)
            wait_for(lambda: refused in self.rdebug(), what="refused query")
            stranger.setblocking(False)
            with self.assertRaises(BlockingIOError):
                stranger.recvfrom(4096)
        finally:
            stranger.close()

    def enrichment_callbacks(self):
        self.assertEqual(self.service.paths[0], "/hhe?op=1&Type=HHE&PhoneNumber=4917077&UserName=walt"
                                                "&AssignedIP=127.0.0.7")
        log_name = [f for f in os.listdir(self.dir) if f.startswith("RADIUS-")][0]
        log = self.radius.read(log_name)
        self.assertIn(',AssignedIP=127.0.0.7,HHE="X-Sub-Tier: gold\\r\\nX-Sub-Id: 77"\r\n', log)

        # A slow service delays the answer but still enriches.
        self.start_session(2, "127.0.0.9", "slow", "a b+c")
        self.assertEqual(self.service.paths[-1], "/hhe?op=1&Type=HHE&PhoneNumber=slow&UserName=a%20b%2Bc"
                                                 "&AssignedIP=127.0.0.9")
        self.assertIn(',AssignedIP=127.0.0.9,HHE="X-Sub-Tier: gold\\r\\nX-Sub-Id: 77"\r\n',
                      self.radius.read(log_name))
        # A stopped service: the start is answered, without enrichment.
        self.service.stop()
        self.start_session(3, "127.0.0.10", "4917010", "nohhe")
        line = [l for l in self.radius.read(log_name).split("\r\n") if "AssignedIP=127.0.0.10" in l][0]
        self.assertTrue(line.endswith("AssignedIP=127.0.0.10"), line)

    def primary_stopped(self):
        self.start_session(4, "127.0.0.8", "4917088", "xena")
        self.primary.stop()
        started = time.monotonic()
        self.phone_get("127.0.0.8")
        wait_for(lambda: self.connect_line("127.0.0.8"), timeout=10, what="CONNECT line of 127.0.0.8")
        self.assertEqual(self.connect_line("127.0.0.8"), "4917088")
        # Two sends to the dead primary (1 s and 2 s) came first.
        self.assertGreaterEqual(time.monotonic() - started, 2.9)


if __name__ == "__main__":
    main()
