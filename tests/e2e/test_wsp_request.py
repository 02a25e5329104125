"""WSP Get, Head and Post of WAP phones against the running gateway and a
scripted origin on loopback, fetched directly: the request that reaches the
origin is checked line by line, with the subscriber's identity (from a
radclient accounting start) only for the include-list host; malformed PDUs
get their Abort; the admission refusals that this gateway can show (no
subscriber number under RadiusRequireCLI, a scheme other than http) give
their error cards; injected line breaks and phone-supplied identity headers
never reach the origin.

Phones use several loopback addresses: 127.0.0.2 has a subscriber with every
3GPP value, 127.0.0.3 one whose RADIUS values carry line breaks, 127.0.0.4
none (refused: RadiusRequireCLI is on)."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import radclient as rc  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-e2e-secret"
VIA = "Via: Vek.WAP Proxy v2016.01.19"
BASE_ACCEPT = ("Accept: text/vnd.wap.wml, text/vnd.wap.wmlscript, image/vnd.wap.wbmp, application/vnd.wap.wmlc, "
               "application/vnd.wap.wmlscriptc")
NO_CONTENT = o.response("204 No Content")
PHONE_A, PHONE_B, PHONE_NONE = "127.0.0.2", "127.0.0.3", "127.0.0.4"


class WspRequestTest(unittest.TestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(answer=lambda request: NO_CONTENT)
        cls.acct_port = rc.free_udp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct_port),
            "RadiusServerPort": str(rc.free_udp_port()),
            "IncludeMSISDN": "Yes",
            "IncludeMSISDNForDomain1": "127.0.0.1",
            "RadiusRequireCLI": "Yes",
        }}).start()
        cls.gw.wait_started()
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct_port in cls.debug_log(),
                 what="accounting socket")
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")
        rc.accounting_start(cls.acct_port, SECRET, PHONE_A, "4917012345", user="alice",
                            imsi="262011234567890", nas=None)
        # Line breaks in RADIUS values: the NAS is trusted, its bytes are not.
        start = rc.packet(rc.ACCOUNTING_REQUEST, 7, [
            rc.u32(rc.ACCT_STATUS_TYPE, rc.START), rc.ipv4(rc.FRAMED_IP_ADDRESS, PHONE_B),
            rc.attr(rc.CALLING_STATION_ID, "4917000003\r\nX-Evil: 1"),
            rc.attr(rc.USER_NAME, "bob\r\nX-Injected: 1"),
            rc.vsa_3gpp(rc.IMSI, "26201\r\nX-Evil-Imsi: 1")], authenticator=bytes(16))
        client = rc.Client()
        answer = client.exchange(cls.acct_port, rc.sign_accounting(start, SECRET))
        client.close()
        assert answer is not None, "no Accounting-Response"
        wait_for(lambda: "Radius:  IP Address %s = Phone Number" % PHONE_B in cls.debug_log()
                 or "IP Address %s" % PHONE_B in cls.debug_log(), what="second subscriber")

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0, cls.gw.output()
        finally:
            cls.gw.cleanup()
            cls.origin.stop()

    @classmethod
    def debug_log(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")
        self.phones = []

    def tearDown(self):
        for phone in self.phones:
            phone.close()

    def phone(self, address=PHONE_A, connect=True, headers=b""):
        phone = w.Phone(address)
        self.phones.append(phone)
        if connect:
            phone.connect(1, headers=headers)
        return phone

    def fetch(self, phone, tid, uri, headers=b"", method=w.WSP_GET):
        before = self.origin.count()
        reply = phone.get(tid, uri, headers, method)
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual(reply.status, 0x24)  # 204
        return self.origin.wait_requests(before + 1)[before]

    def error_log(self):
        name = self.gw.access_log_name("ERROR-")
        return self.gw.read(name) or ""

    def identity_lines(self, phone):
        return [
            "X-MSISDN: 4917012345",
            "X-WAP-3GPP-SGSN-MCC-MNC: 26201",
            "X-WAP-3GPP-SGSN-ADDRESS: 10.0.0.1",
            "X-WAP-3GPP-RAT-TYPE: 6",
            "X-WAP-3GPP-IMSI: 262011234567890",
            "X-Forwarded-For: %s" % phone.address,
            "X-WAP-Client-IP: %s:%d" % (phone.address, phone.port),
            "X-WAP-Proxy-IP: 127.0.0.1:9201",
        ]

    # --- checks ---

    def test_get_to_an_include_host_line_by_line(self):
        connect_headers = (b"\x80" + b"text/html\0" + b"\xa9" + b"ConnectPhone/1.0\0" + b"\x83" + b"de\0")
        phone = self.phone(headers=connect_headers)
        headers = (b"\x80" + b"text/vnd.wap.wml\0" + b"\x80" + b"image/gif\0" + b"\x83" + b"en\0" +
                   b"\xa4" + b"http://ref.example/\0" +
                   w.text_header("X-Phone", "yes") + w.text_header("X-WAP-Client-IP", "10.9.9.9:1") +
                   w.text_header("X-MSISDN", "000") + w.text_header("X-WAP-3GPP-IMSI", "000") +
                   w.text_header("Host", "other.example"))
        request = self.fetch(phone, 2, self.origin.url("/page?a=1&b=2"), headers)
        self.assertEqual(request.lines, [
            "GET /page?a=1&b=2 HTTP/1.0",
            "X-Network-info: CSD, 4917012345,unsecured",
            "x-up-devcap-max-pdu: 1500",
            "Connection: close",
            "Host: 127.0.0.1:%d" % self.origin.port,
            VIA,
            BASE_ACCEPT + ", text/html, image/gif, */*",
            "Accept-language: en",
            "User-Agent: ConnectPhone/1.0",
            "Referer: http://ref.example/",
            "X-Phone: yes",
        ] + self.identity_lines(phone))

    def test_head_and_form_post(self):
        phone = self.phone()
        request = self.fetch(phone, 2, self.origin.url("/h"), method=w.WSP_HEAD)
        self.assertEqual(request.lines[0], "HEAD /h HTTP/1.0")
        self.assertEqual(request.lines[-len(self.identity_lines(phone)):], self.identity_lines(phone))

        before = self.origin.count()
        # application/x-www-form-urlencoded (0x92); the trailing NULs go.
        reply = phone.post(3, self.origin.url("/form"), b"\x92", b"", b"a=1&b=2\0\0")
        self.assertIsInstance(reply, w.Reply)
        request = self.origin.wait_requests(before + 1)[before]
        self.assertEqual(request.lines[0], "POST /form HTTP/1.0")
        self.assertEqual(request.lines[-2:], ["Content-Length: 7",
                                              "Content-Type: application/x-www-form-urlencoded"])
        self.assertEqual(request.lines[-3], "X-WAP-Proxy-IP: 127.0.0.1:9201")
        self.assertEqual(request.body, b"a=1&b=2")

    def test_other_host_gets_no_identity(self):
        phone = self.phone()
        request = self.fetch(phone, 2, self.origin.url("/x", host="localhost"))
        self.assertEqual(request.lines, [
            "GET /x HTTP/1.0",
            "x-up-devcap-max-pdu: 1500",
            "Connection: close",
            "Host: localhost:%d" % self.origin.port,
            VIA,
            BASE_ACCEPT + ", */*",
            "X-Forwarded-For: %s" % phone.address,
            "X-WAP-Client-IP: %s:%d" % (phone.address, phone.port),
        ])

    def test_connectionless_get(self):
        phone = self.phone(connect=False)
        before = self.origin.count()
        reply = phone.connectionless(0x33, w.wsp_get(self.origin.url("/cl")))
        self.assertIsNotNone(reply)
        self.assertEqual(reply.wtp, b"\x33")
        self.assertEqual(reply.status, 0x24)
        request = self.origin.wait_requests(before + 1)[before]
        self.assertEqual(request.lines[:3], ["GET /cl HTTP/1.0", "X-Network-info: CSD, 4917012345,unsecured",
                                             "x-up-devcap-max-pdu: 16384"])
        # X-WAP-Proxy-IP names the connectionless socket.
        self.assertEqual(request.lines[-1], "X-WAP-Proxy-IP: 127.0.0.1:9200")

    def test_line_breaks_never_reach_the_origin(self):
        phone = self.phone(PHONE_B)
        request = self.fetch(phone, 2, self.origin.url("/a\r\nX-Injected: 1\r\n\r\nGET /b"))
        self.assertEqual(request.lines[0], "GET /a%0D%0AX-Injected:%201%0D%0A%0D%0AGET%20/b HTTP/1.0")
        # The RADIUS side keeps a value up to its first control byte.
        self.assertEqual(request.lines[1], "X-Network-info: CSD, 4917000003,unsecured")
        self.assertIn("X-MSISDN: 4917000003", request.lines)
        names = [line.partition(":")[0] for line in request.lines[1:]]
        for bad in ("X-Injected", "X-Evil", "X-Evil-Imsi", "GET /b HTTP/1.0"):
            self.assertNotIn(bad, names)
        self.assertEqual(len(request.raw), len(request.head))  # nothing after the header block

        # A host with a line break is refused without a connection.
        before = self.origin.connections
        reply = phone.get(3, "http://127.0.0.1\r\nX-Injected: 1/")
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.content_type), (0x20, b"\x94"))
        self.assertEqual(self.origin.connections, before)
        wait_for(lambda: "Error: Unable to connect to server 127.0.0.1%0D%0AX-Injected\"" in self.error_log(),
                 what="the error-log line")

    def test_missing_subscriber_number_is_refused(self):
        phone = self.phone(PHONE_NONE)
        before = self.origin.count()
        reply = phone.get(2, self.origin.url("/none"))
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.content_type), (0x20, b"\x94"))
        wait_for(lambda: "Error: Unable to determine phone number from dial-in server." in self.error_log(),
                 what="the error-log line")
        # The refusal dropped the session once its worker ended: the next
        # request has none.
        wait_for(lambda: not self.gw.thread_names().get("ThreadWDPProces"), what="WDP workers done")
        answer = phone.get(3, self.origin.url("/none"))
        self.assertIsInstance(answer, w.Pdu)
        self.assertEqual((answer.type, answer.reason), (w.ABORT, w.DISCONNECT))
        self.assertEqual(self.origin.count(), before)

    def test_unsupported_scheme(self):
        phone = self.phone()
        reply = phone.get(2, "ftp://files.example/x")
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.content_type), (0x20, b"\x94"))
        wait_for(lambda: "Unsupported request type ftp://files.example/x" in self.error_log(),
                 what="the error-log line")

    def test_https_over_plain_wtp_is_refused_without_a_connection(self):
        phone = self.phone()
        before = self.origin.connections
        reply = phone.get(2, "https://127.0.0.1:%d/secure" % self.origin.port)
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.content_type), (0x20, b"\x94"))
        wait_for(lambda: "Error: Unable to connect to server 127.0.0.1\"" in self.error_log(),
                 what="the error-log line")
        self.assertEqual(self.origin.connections, before)  # no attempt, over https or http

    def test_malformed_requests_get_their_abort(self):
        phone = self.phone()
        bad = bytes([w.WSP_GET]) + w.uintvar(200) + b"http://short/"
        answer = phone.request(w.invoke(5, bad), lambda d: w.Pdu(d).type == w.ABORT and w.answers_tid(5)(d))
        self.assertEqual(answer, w.expected_abort(5, w.PROTOERR))
        phone.send(w.connectionless(9, bad), port=w.PORT_CONNECTIONLESS)
        self.assertIsNone(phone.recv(1.0, lambda d: d[:1] == b"\x09"))
        self.assertIn("Debug:  Corrupt PDU - length error", self.debug_log())

    def test_access_log_line_per_request(self):
        phone = self.phone()
        self.fetch(phone, 2, self.origin.url("/logged"))
        name = self.gw.access_log_name()
        pattern = re.compile(r'^%s 4917012345 \[[^]]+\] "GET http://127\.0\.0\.1:%d/logged" 204 \d+ "" ""\r?$'
                             % (re.escape(phone.address), self.origin.port), re.M)
        wait_for(lambda: pattern.search(self.gw.read(name) or ""), what="the access-log line")


if __name__ == "__main__":
    main()
