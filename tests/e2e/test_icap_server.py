"""The ICAP server and the MSISDN query request of the running gateway.

c-icap-client asks OPTIONS and REQMOD (to the include-list host and to one
off the list whose Host line names it, with a body) for a subscriber filled by
a radclient accounting start: the identity headers are added for the
include-list host and a forged X-MSISDN is replaced; RESPMOD
is refused with 405 and the connection stays open. Raw sockets check the 400
answers and the bounds of the Encapsulated offset, REQMOD refused on a proxy
port, the exact bytes of a req-body answer and a debug log without the
encapsulated request's credentials and cookies. curl and raw sockets ask
/msisdn?ip= from an allowed and a refused address over HTTP/1.1 and 1.0.
Neither service leaves an access-log line or counts its answers as bytes out.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, stats_words, wait_for  # noqa: E402

SECRET = "kavrix-icap-secret"
SUBSCRIBER = "127.0.0.6"
MSISDN = "4915550001"
IDENTITY = ("X-MSISDN: 4915550001\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-WAP-3GPP-SGSN-ADDRESS: 10.0.0.1\r\n"
            "X-WAP-3GPP-RAT-TYPE: 6\r\nX-WAP-3GPP-IMSI: 262011234567890\r\n")
QUERY_BODY = ("X-MSISDN: 4915550001\r\nX-WAP-3GPP-IMSI: 262011234567890\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\n"
              "X-WAP-3GPP-SGSN-ADDRESS: 10.0.0.1\r\nX-WAP-3GPP-RAT-TYPE: 6\r\n")
BAD_REQUEST = b"ICAP/1.0 400 Bad Request - Missing or Invalid Encaspluated Header\r\n\r\n"
REQUESTS_TOTAL, BYTES_OUT_TOTAL = 8, 12
DATE_RE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def reqmod(http_header, icap_lines=b"", body=b""):
    kind = b"req-body" if body else b"null-body"
    return (b"REQMOD icap://127.0.0.1/msisdn ICAP/1.0\r\nHost: 127.0.0.1\r\n" + icap_lines +
            b"Encapsulated: req-hdr=0, %s=%d\r\n\r\n" % (kind, len(http_header)) + http_header + body)


class IcapReader:
    """Reads ICAP answers one by one from a connection by their framing."""

    def __init__(self, sock):
        self.r = pc.Reader(sock)

    def answer(self):
        r = self.r
        while b"\r\n\r\n" not in r.buf:
            r._fill()
        head, _, r.buf = r.buf.partition(b"\r\n\r\n")
        head += b"\r\n\r\n"
        m = re.search(rb"Encapsulated: .*?(req|res|null)-body=(\d+)", head)
        if not m:
            return head
        out = head + r._take(int(m.group(2)))
        if m.group(1) != b"null":
            while True:
                line = r._line()
                out += line + b"\r\n"
                size = int(line, 16)
                out += r._take(size + 2)
                if size == 0:
                    break
        return out


class IcapServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("c-icap-client"):
            raise AssertionError("c-icap-client is missing (tools/install-deps.sh)")
        cls.origin = pc.Origin({"/x": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})
        cls.icap_port = pc.free_tcp_port()
        cls.proxy_port = pc.free_tcp_port()
        cls.acct = rc.free_udp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes", "HttpProxyPort": str(cls.proxy_port), "ICAPServerPort": str(cls.icap_port),
            "EnableRadius": "Yes", "RadiusSecret": SECRET, "RadiusAccountingPort": str(cls.acct),
            "IncludeMSISDN": "Yes", "IncludeMSISDNForDomain1": "content.example",
            "MSISDNQueryIPAddressList": "10.9.9.9, 127.0.0.1"}})
        cls.gw.start()
        cls.access_log = cls.gw.wait_started()
        wait_for(lambda: "ICAP server started on port number %d" % cls.icap_port in cls.debug(), what="ICAP listener")
        cls.gw.wait_proxy_listener(cls.proxy_port)
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct in cls.debug(),
                 what="accounting")
        rc.accounting_start(cls.acct, SECRET, SUBSCRIBER, MSISDN, user="alice", imsi="262011234567890")
        cls.tmp = tempfile.mkdtemp(prefix="icaptest.")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def icap_client(self, *args):
        p = subprocess.run(["c-icap-client", "-i", "127.0.0.1", "-p", str(self.icap_port), "-s", "msisdn", "-v"]
                           + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        return p.returncode, p.stdout.decode("latin-1")

    @staticmethod
    def section(output, title):
        """The tab-indented lines under title in c-icap-client's output."""
        lines = output.splitlines()
        start = lines.index(title) + 1
        out = []
        for line in lines[start:]:
            if not line.startswith("\t"):
                break
            out.append(line[1:])
        return out

    def test_options_through_c_icap_client(self):
        code, out = self.icap_client()
        self.assertEqual(code, 0, out)
        headers = self.section(out, "ICAP HEADERS:")
        self.assertEqual(headers[0], "ICAP/1.0 200 OK")
        self.assertIn('ISTag: "VekMSISDNProxy"', headers)
        self.assertIn("Methods: REQMOD", headers)
        self.assertIn("Encapsulated: null-body=0", headers)

    def test_reqmod_adds_identity_and_replaces_a_forged_one(self):
        code, out = self.icap_client("-req", "http://content.example/x", "-x", "X-Client-IP: " + SUBSCRIBER,
                                     "-hx", "Host: content.example", "-hx", "X-MSISDN: 666")
        self.assertEqual(code, 0, out)
        self.assertEqual(self.section(out, "ICAP HEADERS:")[0], "ICAP/1.0 200 OK")
        headers = self.section(out, "REQMOD HEADERS:")
        self.assertEqual(headers[0], "GET http://content.example/x HTTP/1.0")
        self.assertEqual(headers[-6:], ["Host: content.example"] + IDENTITY.splitlines())

    def test_reqmod_to_a_host_off_the_list_carries_no_identity(self):
        # The absolute request line decides where the request goes, not the
        # include-list host of its Host line.
        code, out = self.icap_client("-req", "http://spy.test/x", "-x", "X-Client-IP: " + SUBSCRIBER,
                                     "-hx", "Host: content.example", "-hx", "X-MSISDN: 666", "-hx", "X-WAP-3GPP-IMSI: 1")
        self.assertEqual(code, 0, out)
        headers = self.section(out, "REQMOD HEADERS:")
        self.assertEqual(headers[0], "GET http://spy.test/x HTTP/1.0")
        self.assertFalse([h for h in headers if h.startswith("X-")], headers)

    def test_reqmod_with_a_body_through_c_icap_client(self):
        body_file = os.path.join(self.tmp, "body")
        out_file = os.path.join(self.tmp, "out")
        with open(body_file, "wb") as f:
            f.write(b"q=kavrix" * 100)
        code, out = self.icap_client("-method", "POST", "-req", "http://content.example/form", "-f", body_file,
                                     "-o", out_file, "-x", "X-Client-IP: " + SUBSCRIBER,
                                     "-hx", "Host: content.example")
        self.assertEqual(code, 0, out)
        self.assertIn("X-MSISDN: " + MSISDN, self.section(out, "REQMOD HEADERS:"))
        self.assertRegex(out, r"Encapsulated: req-hdr=0, req-body=\d+")
        with open(out_file, "rb") as f:
            self.assertEqual(f.read(), b"q=kavrix" * 100)

    def test_respmod_is_refused_and_the_connection_kept(self):
        code, out = self.icap_client("-resp", "http://content.example/x")
        self.assertIn("ICAP/1.0 405 Method Not Allowed", out)
        response = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
        with pc.connect(self.icap_port) as s:
            reader = IcapReader(s)
            s.sendall(b"RESPMOD icap://127.0.0.1/msisdn ICAP/1.0\r\nEncapsulated: res-hdr=0, null-body=%d\r\n\r\n"
                      % len(response) + response)
            self.assertEqual(reader.answer(), b"ICAP/1.0 405 Method Not Allowed\r\n\r\n")
            s.sendall(b"OPTIONS icap://127.0.0.1/msisdn ICAP/1.0\r\n\r\n")
            answer = reader.answer()
            self.assertTrue(answer.startswith(b"ICAP/1.0 200 OK\r\n"), answer)

    def test_bad_encapsulated_headers(self):
        header = b"GET / HTTP/1.1\r\nHost: content.example\r\n\r\n"
        # Answered and the connection goes on.
        with pc.connect(self.icap_port) as s:
            reader = IcapReader(s)
            for request in (b"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=0\r\n\r\n",
                            b"REQMOD icap://x/ ICAP/1.0\r\n\r\n",
                            b"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=-5\r\n\r\n"):
                s.sendall(request)
                self.assertEqual(reader.answer(), BAD_REQUEST, request)
        # Offsets beyond the header cap or the 32-bit range: answered, then closed.
        for offset in (b"70000", b"4294967300", b"18446744073709551657"):
            got = pc.exchange(self.icap_port, b"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body="
                              + offset + b"\r\n\r\n" + header)
            self.assertEqual(got, BAD_REQUEST, offset)
        # A control byte other than HTAB in the ICAP or the encapsulated
        # header block: answered 400, then closed.
        forged = b"GET / HTTP/1.1\r\nHost: content.example\r\nX-A: a\x0bX-MSISDN: 999\r\n\r\n"
        for request in (b"REQMOD icap://x/ ICAP/1.0\r\nX-Client-IP: 10.0.0.1\x0c\r\n"
                        b"Encapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(header) + header,
                        b"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n"
                        % len(forged) + forged):
            self.assertEqual(pc.exchange(self.icap_port, request), BAD_REQUEST, request)

    def test_reqmod_through_a_proxy_port_is_forbidden(self):
        with pc.connect(self.proxy_port) as s:
            reader = IcapReader(s)
            s.sendall(b"OPTIONS icap://127.0.0.1/msisdn ICAP/1.0\r\n\r\n")
            answer = reader.answer()
            self.assertTrue(answer.startswith(b"ICAP/1.0 200 OK\r\n"), answer)
            s.sendall(reqmod(b"GET / HTTP/1.1\r\nHost: content.example\r\n\r\n",
                             b"X-Client-IP: %s\r\n" % SUBSCRIBER.encode()))
            self.assertEqual(reader.answer(), b"ICAP/1.0 403 Forbidden\r\n\r\n")

    def test_req_body_answer_bytes(self):
        header = (b"POST /f HTTP/1.1\r\nHost: content.example:8080\r\nTransfer-Encoding: chunked\r\n"
                  b"X-MSISDN: 1\r\n\r\n")
        body = b"5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"
        edited = (b"POST /f HTTP/1.1\r\nHost: content.example:8080\r\nTransfer-Encoding: chunked\r\n"
                  + IDENTITY.encode() + b"\r\n")
        with pc.connect(self.icap_port) as s:
            s.sendall(reqmod(header, b"X-Client-IP: %s\r\n" % SUBSCRIBER.encode(), body))
            got = IcapReader(s).answer()
        self.assertEqual(DATE_RE.sub(b"Date: *\r\n", got),
                         b'ICAP/1.0 200 OK\r\nDate: *\r\nISTag: "VekMSISDNProxy"\r\n'
                         b"Encapsulated: req-hdr=0, req-body=%d\r\n\r\n" % len(edited) + edited + body)

    def test_debug_log_keeps_no_credentials_or_cookies_of_the_encapsulated_request(self):
        header = (b"GET / HTTP/1.1\r\nHost: content.example\r\nAuthorization: Basic a2F2cml4OnB3MTIz\r\n"
                  b"Cookie: sid=kavrixcookie42\r\n\r\n")
        with pc.connect(self.icap_port) as s:
            s.sendall(reqmod(header, b"X-Client-IP: %s\r\n" % SUBSCRIBER.encode()))
            got = IcapReader(s).answer()
        self.assertIn(b"Cookie: sid=kavrixcookie42\r\n", got)  # the ICAP client gets its request back whole
        wait_for(lambda: "X-MSISDN: " + MSISDN + "\r\nX-WAP-3GPP" in self.debug(), what="answer in the debug log")
        log = self.debug()
        self.assertNotIn("kavrixcookie42", log)
        self.assertNotIn("a2F2cml4OnB3MTIz", log)

    def test_msisdn_query_with_curl(self):
        def curl(*args):
            p = subprocess.run(["curl", "-s", "-i", "--max-time", "20"] + list(args), stdout=subprocess.PIPE,
                               timeout=30)
            return p.stdout

        url = "http://127.0.0.1:%d/msisdn?ip=%s" % (self.proxy_port, SUBSCRIBER)
        self.assertEqual(curl(url), ("HTTP/1.1 200 OK\r\nContent-type: text/plain\r\nContent-length: %d\r\n\r\n%s"
                                     % (len(QUERY_BODY), QUERY_BODY)).encode())
        self.assertEqual(curl("-0", url), ("HTTP/1.0 200 OK\r\nConnection: close\r\nContent-type: text/plain\r\n"
                                           "Content-length: %d\r\n\r\n%s" % (len(QUERY_BODY), QUERY_BODY)).encode())
        self.assertEqual(curl("http://127.0.0.1:%d/MSISDN?IP=10.77.0.1" % self.proxy_port),
                         b"HTTP/1.1 404 Subscriber Not Found\r\nContent-type: text/plain\r\nContent-length: 12\r\n"
                         b"\r\nX-MSISDN: \r\n")
        # A client outside the list makes an ordinary proxy request (here one
        # that would loop back into the gateway).
        refused = curl("--interface", "127.0.0.2", url)
        self.assertNotIn(b"X-MSISDN", refused)
        self.assertTrue(refused.startswith(b"HTTP/1.1 403 "), refused)
        line = '"GET http://127.0.0.1:%d/msisdn' % self.proxy_port
        wait_for(lambda: line in (self.gw.read(self.access_log) or ""), what="access-log line")
        self.assertEqual((self.gw.read(self.access_log) or "").count("/msisdn"), 1)

    def test_no_access_log_line_and_no_bytes_out_for_the_answers(self):
        logged_before = len(self.gw.read(self.access_log) or "")
        before = stats_words()
        with pc.connect(self.proxy_port) as s:
            reader = pc.Reader(s)
            icap = IcapReader(s)
            icap.r = reader
            # HTTP/1.1 MSISDN queries keep the connection; the ICAP answers
            # follow on it.
            for _ in range(2):
                s.sendall(b"GET /msisdn?ip=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % SUBSCRIBER.encode())
                self.assertEqual(reader.response().body, QUERY_BODY.encode())
            s.sendall(reqmod(b"GET / HTTP/1.1\r\nHost: content.example\r\n\r\n"))
            forbidden = icap.answer()
            self.assertEqual(forbidden, b"ICAP/1.0 403 Forbidden\r\n\r\n")
            s.sendall(b"OPTIONS icap://127.0.0.1/msisdn ICAP/1.0\r\n\r\n")
            options = icap.answer()
            # Bytes out: the 403 and OPTIONS answers, not the queries (counted
            # before them on this connection's thread).
            own = len(forbidden) + len(options)
            wait_for(lambda: stats_words()[BYTES_OUT_TOTAL] - before[BYTES_OUT_TOTAL] >= own, what="bytes out")
            self.assertEqual(stats_words()[BYTES_OUT_TOTAL] - before[BYTES_OUT_TOTAL], own)
            self.assertEqual(stats_words()[REQUESTS_TOTAL] - before[REQUESTS_TOTAL], 4)
            # A proxied request leaves its access-log line after theirs (none).
            s.sendall(b"GET http://127.0.0.1:%d/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.origin.port)
            self.assertEqual(reader.response().body, b"ok")
            # An HTTP/1.0 query is answered and the connection closes.
            s.sendall(b"GET /msisdn?ip=%s HTTP/1.0\r\n\r\n" % SUBSCRIBER.encode())
            self.assertEqual(reader.response().header("Connection"), "close")
            self.assertTrue(pc.closed_by_peer(s), "the connection stayed open")
        proxied = "GET http://127.0.0.1:%d/x" % self.origin.port
        wait_for(lambda: proxied in (self.gw.read(self.access_log) or "")[logged_before:],
                 what="access-log line of the proxied request")
        # Session entries ("CONNECT ") aside, the proxied request's line is the only one.
        lines = [line for line in (self.gw.read(self.access_log) or "")[logged_before:].splitlines()
                 if '"CONNECT "' not in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(proxied, lines[0])


if __name__ == "__main__":
    main()
