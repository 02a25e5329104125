"""A WAP phone browses through the running gateway: a scripted origin on
loopback serves a WML deck (the Reply carries it compiled, byte for byte),
an image (exact Reply bytes), a 404, a redirect (the redirect card), bodies
over the size limits (the size-limit card), and a large image delivered in
segments that the phone reassembles; a blocked host is refused without a
connection; files of the WML folder are served for the host "local", never a
file outside it; the same Get works on the connectionless port; an https URL is fetched over
TLS (the program with HTTPS, AllowHttpsWithoutWtls on). Each request
gives one access-log line. tshark captures the WAP ports throughout, and the
last check (named to run last) decodes every datagram the gateway sent with
no malformed mark and finds the segmented Reply reassembled."""
# ctest-timeout: 120
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

DECK = b"<wml><card><p>Hi</p></card></wml>"
# DECK for WML 1.1: version, public id, charset utf-8, empty string table;
# wml, card and p with content, the inline string "Hi", three ENDs.
DECK_COMPILED = bytes([0x01, 0x04, 0x6A, 0x00, 0x7F, 0x67, 0x60, 0x03]) + b"Hi\0" + bytes([0x01, 0x01, 0x01])
WML_TYPE_UTF8 = bytes([0x03, 0x94, 0x81, 0xEA])
IMAGE = b"GIF89a"
BIG = bytes(range(256)) * 20  # 5,120 bytes: four segments of at most 1,400
LIMIT = 254 * 8192
ROUTES = {
    "/deck.wml": o.response("200 OK", ["Content-Type: text/vnd.wap.wml", "Content-Length: %d" % len(DECK)], DECK),
    "/image.gif": o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 6"], IMAGE),
    "/logged.gif?x=1": o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 6"], IMAGE),
    "/missing": o.response("404 Not Found", ["Content-Type: text/plain", "Content-Length: 4"], b"nope"),
    "/moved": o.response("302 Found", ["Location: http://127.0.0.1/next?a=1&b=2", "Content-Length: 0"]),
    "/big.gif": o.response("200 OK", ["Content-Type: image/gif", "Content-Length: %d" % len(BIG)], BIG),
    "/oversized": o.response("200 OK", ["Content-Type: image/gif"], bytes(LIMIT)),
    "/oversized-cl": o.response("200 OK", ["Content-Type: image/gif"], bytes(16384)),
}


class WspBrowseTest(w.PhoneTestCase):
    gw = None
    capture = None

    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(ROUTES)
        cls.tmp = tempfile.mkdtemp(prefix="gwcapture.")
        cls.pcap = os.path.join(cls.tmp, "wap.pcapng")
        if shutil.which("tshark"):
            cls.capture = subprocess.Popen(
                ["tshark", "-i", "lo", "-f", "udp portrange 9200-9201", "-w", cls.pcap],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
            capturing = []
            wait_for(lambda: capturing.append(cls.capture.stderr.readline()) or b"Capturing on" in capturing[-1]
                     or cls.capture.poll() is not None, what="tshark capturing")
        cls.tls_origin = o.TlsOrigin(cls.tmp, names=("secure.localhost",), routes=ROUTES)
        cls.gw = Gateway(program="KAVRIXS-WTLS", settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "BlockedHost1": "localhost",
            "AllowHttpsWithoutWtls": "Yes",
        }})
        with open(cls.tls_origin.cafile) as f:
            cls.gw.write("CACERTS.PEM", f.read())
        os.makedirs(cls.gw.path("WML/sub"))
        cls.gw.write("WML/index.wml", DECK)
        cls.gw.write("WML/sub/pic.wbmp", b"\x00\x00\x01\x01\x80")
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.origin.stop()
            cls.tls_origin.stop()
            cls.stop_capture()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def stop_capture(cls):
        if cls.capture and cls.capture.poll() is None:
            os.killpg(cls.capture.pid, signal.SIGINT)
            cls.capture.wait(20)

    def setUp(self):
        super().setUp()
        self.phone.connect(1)

    def get(self, tid, uri):
        reply = self.phone.get(tid, uri)
        self.assertIsInstance(reply, w.Reply, uri)
        return reply

    def error_log(self):
        return self.gw.read(self.gw.access_log_name("ERROR-")) or ""

    def access_log(self):
        return self.gw.read(self.gw.access_log_name()) or ""

    def assert_error_card(self, reply, status, text):
        self.assertEqual((reply.status, reply.content_type), (status, b"\x94"))
        self.assertTrue(reply.body.startswith(b"\x01\x04\x6a"), reply.body[:8])  # a compiled deck
        wait_for(lambda: text in self.error_log(), what=text)

    # --- checks ---

    def test_deck_arrives_compiled(self):
        data = self.phone.transaction(2, w.wsp_get(self.origin.url("/deck.wml")))
        self.assertEqual(data, b"\x12\x80\x02\x04\x20\x04" + WML_TYPE_UTF8 + DECK_COMPILED)

    def test_image_exact_reply(self):
        data = self.phone.transaction(2, w.wsp_get(self.origin.url("/image.gif")))
        self.assertEqual(data, b"\x12\x80\x02\x04\x20\x01\x9d" + IMAGE)

    def test_not_found(self):
        reply = self.get(2, self.origin.url("/missing"))
        self.assertEqual((reply.status, reply.content_type, reply.body), (0x44, b"\x83", b"nope"))

    def test_blocked_host_is_refused_without_a_connection(self):
        before = self.origin.connections
        reply = self.get(2, self.origin.url("/image.gif", host="localhost"))
        self.assert_error_card(reply, 0x43, "Error: Connection not allowed to server localhost")
        self.assertEqual(self.origin.connections, before)

    def test_redirect_card(self):
        reply = self.get(2, self.origin.url("/moved"))
        self.assertEqual((reply.status, reply.content_type), (0x32, WML_TYPE_UTF8))
        self.assertIn(b"\x9chttp://127.0.0.1/next?a=1&b=2\x00", reply.headers)
        self.assertTrue(reply.body.startswith(b"\x01\x04\x6a"), reply.body)
        self.assertIn(b"127.0.0.1/next?a=1&b=2", reply.body)

    def test_bodies_over_the_limits(self):
        reply = self.get(2, self.origin.url("/oversized"))
        self.assert_error_card(reply, 0x20, "Content response size exceeds limit")
        reply = self.phone.connectionless(0x44, w.wsp_get(self.origin.url("/oversized-cl")))
        self.assertEqual((reply.wtp, reply.status, reply.content_type), (b"\x44", 0x20, b"\x94"))

    def test_large_reply_arrives_in_segments(self):
        datagrams = []
        data = self.phone.transaction(2, w.wsp_get(self.origin.url("/big.gif")), received=datagrams)
        reply = w.Reply(data)
        self.assertEqual((reply.status, reply.content_type), (0x20, b"\x9d"))
        self.assertEqual(reply.body, BIG)
        self.assertEqual(reply.headers, b"")  # no Content-Length up to 8,000 bytes
        segments = [d for d in datagrams if w.Pdu(d).type == w.SEGMENTED_RESULT]
        self.assertGreaterEqual(len(segments), 3)
        self.assertTrue(all(len(d) <= 1400 + 4 for d in datagrams), [len(d) for d in datagrams])

    def test_local_files_stay_in_the_wml_folder(self):
        data = self.phone.transaction(2, w.wsp_get("http://local/index.wml"))
        self.assertEqual(data, b"\x12\x80\x02\x04\x20\x04" + WML_TYPE_UTF8 + DECK_COMPILED)
        reply = self.get(3, "http://LOCAL/sub/pic.wbmp")
        self.assertEqual((reply.status, reply.content_type, reply.body), (0x20, b"\xa1", b"\x00\x00\x01\x01\x80"))
        for tid, uri in enumerate(["http://local/../TOLVA.INI", "http://local/sub/../../TOLVA.INI",
                                   "http://local/nosuch.wml", "http://local/sub"], start=4):
            reply = self.get(tid, uri)
            self.assertEqual((reply.status, reply.body), (0x44, b""), uri)

    def test_connectionless_get(self):
        reply = self.phone.connectionless(0x21, w.wsp_get(self.origin.url("/deck.wml")))
        self.assertIsNotNone(reply)
        self.assertEqual(reply.data, b"\x21\x04\x20\x04" + WML_TYPE_UTF8 + DECK_COMPILED)

    def test_https_over_tls(self):
        # The HTTPS client context is the last start step, after the WAP ports open.
        tids = iter(range(2, 1000))
        url = self.tls_origin.url("/image.gif", host="127.0.0.1")
        wait_for(lambda: self.get(next(tids), url).content_type != b"\x94", what="an https reply")
        data = self.phone.transaction(next(tids), w.wsp_get(url))
        self.assertEqual(data[3:], b"\x04\x20\x01\x9d" + IMAGE)
        self.assertEqual(self.tls_origin.last().request_line, "GET /image.gif HTTP/1.0")

    def test_access_log_line_per_request(self):
        url = self.origin.url("/logged.gif?x=1")
        self.get(2, url)
        pattern = re.compile(r'^127\.0\.0\.1 - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                             r'"GET %s" 200 13 "" ""\r$' % re.escape(url.split("?")[0]), re.M)  # query cut (LogTruncateUrlQuery)
        wait_for(lambda: pattern.search(self.access_log()), what="the access-log line")
        self.assertEqual(len(pattern.findall(self.access_log())), 1)

    def test_z_every_datagram_decodes_in_tshark(self):
        """Runs last: the capture holds every datagram of this file's checks."""
        if not self.capture:
            self.skipTest("tshark is not installed")
        # One more segmented reply, then the capture ends.
        self.phone.transaction(2, w.wsp_get(self.origin.url("/big.gif")))
        time.sleep(0.5)  # tshark writes what it captured on SIGINT; let loopback deliver first
        self.stop_capture()

        def tshark(*args):
            return subprocess.run(["tshark", "-r", self.pcap] + list(args), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, check=True).stdout.decode()

        sent = tshark("-Y", "udp.srcport == 9200 || udp.srcport == 9201", "-T", "fields", "-e", "frame.number")
        self.assertGreater(len(sent.split()), 20)
        malformed = tshark("-Y", "_ws.malformed && (udp.srcport == 9200 || udp.srcport == 9201)")
        self.assertEqual(malformed.strip(), "")
        statuses = tshark("-Y", "udp.srcport == 9201 && wsp.pdu_type == 0x04", "-T", "fields",
                          "-e", "wsp.reply.status").split()
        for status in ("0x20", "0x44", "0x43", "0x32"):
            self.assertIn(status, [s if s.startswith("0x") else "0x%02x" % int(s) for s in statuses])
        reassembled = tshark("-Y", "udp.srcport == 9201 && wtp.reassembled.length", "-T", "fields",
                             "-e", "wtp.reassembled.length", "-e", "wsp.pdu_type").split("\n")
        lengths = [line.split("\t") for line in reassembled if line.strip()]
        self.assertTrue(any(int(n) > len(BIG) and t in ("0x04", "4") for n, t in lengths), lengths)


if __name__ == "__main__":
    main()
