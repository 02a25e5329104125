#!/usr/bin/env python3
"""Phones reach the gateway over WTLS on ports 9203 and 9202 (KAVRIXS-WTLS
with the independent python WTLS client): the no_connection alert to a
datagram of no connection, the server's order of preference in the
ServerHello (decoded by tshark with the ClientHello), a WSP Connect and Get
over 9203 and a connectionless Get over 9202 whose Replies equal the same Get
on the plain port 9201 byte for byte, the identity headers the origin sees
for a secured phone, a segmented Reply and a segmented Post over WTLS, and a
clean SIGINT stop with WTLS connections open (last check)."""
# ctest-timeout: 120
# ctest-tsan: yes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
import wtlsclient as wt  # noqa: E402
from gwfixture import Gateway, main, udp_port_held, wait_for  # noqa: E402

TSHARK = shutil.which("tshark")
IMAGE = b"GIF89a"
BIG = bytes(range(256)) * 20  # 5,120 bytes: four segments of at most 1,400
BODY = bytes(range(256)) * 11  # a Post of 2,816 bytes
ROUTES = {
    "/image.gif": o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 6"], IMAGE),
    "/big.gif": o.response("200 OK", ["Content-Type: image/gif", "Content-Length: %d" % len(BIG)], BIG),
    "/post": o.response("200 OK", ["Content-Type: text/plain", "Content-Length: 2"], b"ok"),
}


MAKE_IDENTITY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                             "make_demo_wtls_identity.sh")


def make_identity(directory):
    """The demonstration key pair (a small key: these tests use the anonymous suites)."""
    subprocess.run([MAKE_IDENTITY, directory], check=True, timeout=60,
                   env=dict(os.environ, KAVRIX_WTLS_KEY_BITS="1024", KAVRIX_WTLS_CN="kavrix-test"))


def gateway(settings, prepare=None):
    """A started KAVRIXS-WTLS (demonstration pair, anonymous key exchanges only)
    with its WTLS ports bound on 127.0.0.1."""
    gw = Gateway(program="KAVRIXS-WTLS", settings={"TOLVA": dict({
        "Debug": "Yes", "IPAddress": "127.0.0.1", "IncludeMSISDN": "Yes",
        "IncludeMSISDNForDomain1": "127.0.0.1"}, **settings)})
    make_identity(gw.dir)
    if prepare:
        prepare(gw)
    gw.start()
    gw.wait_started()
    wait_for(lambda: "WTLS initialization complete" in (gw.read("WAPDEBUG.LOG") or ""), what="the WTLS start")
    wait_for(lambda: udp_port_held(9203) and udp_port_held(9202), what="the WTLS ports")
    return gw


def raw_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    return s


def client_hello_record(key_ids, suites, random=bytes(16)):
    hello = wt.handshake_message(wt.CLIENT_HELLO, wt.client_hello(
        random, b"", [wt.key_exchange_id(k) for k in key_ids], (), suites))
    return wt.encode_record(wt.CT_HANDSHAKE, 0, hello)


def pcap(datagrams):
    """A pcap (raw IPv4) of (source port, destination port, payload) datagrams."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    for i, (sport, dport, payload) in enumerate(datagrams):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + udp
        out += struct.pack("<IIII", 1000 + i, 0, len(ip), len(ip)) + ip
    return out


def tshark_fields(datagrams, *fields):
    """tshark's verbose text and the named fields of each packet of datagrams."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "wtls.pcap")
        with open(path, "wb") as f:
            f.write(pcap(datagrams))
        tree = subprocess.run([TSHARK, "-r", path, "-V"], capture_output=True, text=True, timeout=60)
        assert tree.returncode == 0, tree.stderr
        args = [TSHARK, "-r", path, "-T", "fields", "-E", "separator=|"]
        for field in fields:
            args += ["-e", field]
        rows = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
    return tree.stdout, [line.split("|") for line in rows.strip().split("\n")]


class WtlsGatewayCase(unittest.TestCase):
    """One gateway per class; the subclass names its settings."""
    settings = {}
    gw = None
    prepare = None

    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(ROUTES)
        cls.gw = gateway(cls.settings, cls.prepare)

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0, cls.gw.output()
        finally:
            cls.gw.cleanup()
            cls.origin.stop()

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")

    def client(self, port=9203, key_exchanges=("DH_anon",), suites=wt.DEFAULT_SUITES):
        c = wt.WtlsClient(port=port, key_exchanges=key_exchanges, suites=suites)
        self.addCleanup(lambda: c.sock.close())
        return c

    def server_flight(self, hello):
        """Sends a ClientHello record from a fresh port -> the gateway's answer."""
        s = raw_socket()
        try:
            s.sendto(hello, ("127.0.0.1", 9203))
            return s.getsockname()[1], s.recv(70000)
        finally:
            s.close()


def old_and_new_session_files(gw):
    """Two files in WTLSDATA: one written 16 days ago, one just now."""
    os.makedirs(gw.path("WTLSDATA"))
    gw.write("WTLSDATA/old.DAT", b"old")
    gw.write("WTLSDATA/new.DAT", b"new")
    old = time.time() - 16 * 86400
    os.utime(gw.path("WTLSDATA/old.DAT"), (old, old))


class WtlsGatewayTest(WtlsGatewayCase):
    settings = {}
    prepare = staticmethod(old_and_new_session_files)

    def test_old_session_files_go_at_the_first_clean_up(self):
        wait_for(lambda: not os.path.exists(self.gw.path("WTLSDATA/old.DAT")), what="the old file removed")
        self.assertTrue(os.path.exists(self.gw.path("WTLSDATA/new.DAT")))
        self.assertIn("ThreadDailyClea", self.gw.thread_names())  # the name cut to 15 characters

    def test_start_summary_names_the_wtls_ports(self):
        out = self.gw.stdout_text()
        self.assertIn("Listening on UDP 9202 (WAP connectionless over WTLS, 127.0.0.1)", out)
        self.assertIn("Listening on UDP 9203 (WAP over WTLS, 127.0.0.1)", out)

    def test_datagram_of_no_connection_gets_the_alert(self):
        s = raw_socket()
        self.addCleanup(s.close)
        s.sendto(bytes([1, 2, 3, 4, 5]), ("127.0.0.1", 9203))
        self.assertEqual(s.recv(100), bytes.fromhex("C2 FF FF 00 06 02 05 04 02 03 04"))
        wait_for(lambda: "WTLS:  Alert - no session" in (self.gw.read("WAPDEBUG.LOG") or ""),
                 what="the alert's log line")

    @unittest.skipUnless(TSHARK, "tshark not installed")
    def test_server_hello_prefers_the_server_order(self):
        hello = client_hello_record(("DH_anon", "RSA_anon"), (("3DES_CBC_EDE", "SHA"), ("DES_CBC", "SHA")))
        port, flight = self.server_flight(hello)
        tree, rows = tshark_fields([(port, 9203, hello), (9203, port, flight)], "wtls.handshake.type",
                                   "wtls.handshake.server_hello.cipher.bulk",
                                   "wtls.handshake.server_hello.cipher.mac")
        self.assertNotIn("Malformed", tree)
        self.assertIn("Server Hello", tree)
        self.assertEqual(rows[1][0].split(",")[0], "2")  # the ServerHello first
        self.assertEqual(rows[1][1:3], ["5", "3"])  # DES_CBC/SHA: first of the server's list offered

    def test_get_over_9203_equals_the_plain_reply(self):
        plain = w.Phone()
        self.addCleanup(plain.close)
        plain.connect(1)
        expected = plain.transaction(2, w.wsp_get(self.origin.url("/image.gif")))
        self.assertEqual(expected, b"\x12\x80\x02\x04\x20\x01\x9d" + IMAGE)

        c = self.client(key_exchanges=("RSA_anon",)).handshake()
        phone = wt.WtlsPhone(c)
        phone.connect(1)
        self.assertEqual(phone.transaction(2, w.wsp_get(self.origin.url("/image.gif"))), expected)
        request = self.origin.last()
        self.assertEqual(request.request_line, "GET /image.gif HTTP/1.0")
        self.assertEqual(request.header("X-Network-Info"), ["UDP, 127.0.0.1,secured"])
        self.assertEqual(request.header("X-WAP-Client-IP"), ["127.0.0.1:%d" % c.sock.getsockname()[1]])
        self.assertEqual(request.header("X-WAP-Proxy-IP"), [])
        wait_for(lambda: "WTLS:  Decoded " in (self.gw.read("WAPDEBUG.LOG") or ""), what="the decoded block's line")

    def test_connectionless_get_over_9202_equals_the_plain_reply(self):
        plain = w.Phone()
        self.addCleanup(plain.close)
        expected = plain.connectionless(0x21, w.wsp_get(self.origin.url("/image.gif")))
        c = self.client(port=9202).handshake()
        phone = wt.WtlsPhone(c)
        reply = phone.connectionless(0x21, w.wsp_get(self.origin.url("/image.gif")))
        self.assertIsNotNone(reply)
        self.assertEqual(reply.data, expected.data)
        self.assertEqual(reply.data, b"\x21\x04\x20\x01\x9d" + IMAGE)

    def test_segmented_reply_and_post(self):
        c = self.client(suites=(("3DES_CBC_EDE", "SHA"),)).handshake()
        phone = wt.WtlsPhone(c)
        phone.connect(1)
        datagrams = []
        reply = w.Reply(phone.transaction(2, w.wsp_get(self.origin.url("/big.gif")), received=datagrams))
        self.assertEqual((reply.status, reply.body), (0x20, BIG))
        self.assertGreaterEqual(len([d for d in datagrams if w.Pdu(d).type == w.SEGMENTED_RESULT]), 3)

        tid = 3
        segments = w.invoke_segments(tid, w.wsp_post(self.origin.url("/post"), b"\x80", body=BODY), 1000)
        for segment in segments:
            phone.send(segment)
        result = None
        while result is None:
            data = phone.recv(10, w.answers_tid(tid))
            self.assertIsNotNone(data, "no Result of the segmented Post")
            if w.Pdu(data).type == w.NACK:
                # The gateway's workers may take the segments out of order and
                # find a gap at the last one: resend what the Negative Ack
                # lists, marked as retransmissions, as a phone does.
                for n in data[4:4 + data[3]]:
                    phone.send(bytes([segments[n][0] | 0x01]) + segments[n][1:])
            elif w.Pdu(data).type == w.RESULT:
                result = data
        phone.send(w.ack(tid))
        self.assertEqual(w.Reply(result).body, b"ok")
        posts = [r for r in self.origin.requests if r.path == "/post"]
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0].body, BODY)

    def test_z_sigint_with_connections_open(self):
        """Runs last: the gateway ends with exit 0 while WTLS connections are open."""
        clients = [self.client(key_exchanges=("DH_anon_512",)).handshake() for _ in range(3)]
        wt.WtlsPhone(clients[0]).connect(1)
        self.assertEqual(self.gw.stop(signal.SIGINT), 0)


if __name__ == "__main__":
    main()
