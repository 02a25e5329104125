"""WMLScript reaches phones compiled: a WAP phone Gets a .wmls source from a
scripted origin and from the WML folder (host "local") and receives
application/vnd.wap.wmlscriptc byte code equal to what wmlsc --gateway
produces from the same file, with UTF-8 strings or, for a phone that names
only ISO-8859-1, Latin-1 strings; a source that does not compile gives a
Reply with an empty body and the failure in the debug log. Through the HTTP
proxy (compression on, as by default) curl gets the same byte code, and a
source that does not compile as it came. A text reply's charset parameter is
printed on standard output (a file here) when it is encoded, not when the
gateway ends."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import BIN_DIR, Gateway, main, wait_for  # noqa: E402

SCRIPT = (b"extern function greet(who) {\r\n"
          b"  var text = \"Caf\xe9 \" + who;\r\n"
          b"  if (String.length(text) > 40) { text = String.subString(text, 0, 40); }\r\n"
          b"  WMLBrowser.setVar(\"msg\", text);\r\n"
          b"  WMLBrowser.refresh();\r\n"
          b"}\r\n"
          b"function unused(a, b) { return a * b + 1.5; }\r\n")
BROKEN = b"extern function f() { return 1 }"
WMLSC_UTF8 = bytes([0x03, 0x95, 0x81, 0xEA])
WMLSC_LATIN1 = bytes([0x03, 0x95, 0x81, 0x84])
ACCEPT_LATIN1 = b"\x81\x84"  # Accept-Charset: iso-8859-1
ROUTES = {
    "/script.wmls": o.response("200 OK", ["Content-Type: text/vnd.wap.wmlscript",
                                          "Content-Length: %d" % len(SCRIPT)], SCRIPT),
    "/broken.wmls": o.response("200 OK", ["Content-Type: text/vnd.wap.wmlscript; charset=iso-8859-1",
                                          "Content-Length: %d" % len(BROKEN)], BROKEN),
    "/note.txt": o.response("200 OK", ["Content-Type: text/plain; charset=utf-8", "Content-Length: 2"], b"hi"),
}


def wmlsc(source, *options):
    """The byte code wmlsc --gateway makes of source."""
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "in.wmls"), os.path.join(tmp, "out.wmlsc")
        with open(src, "wb") as f:
            f.write(source)
        subprocess.run([os.path.join(BIN_DIR, "wmlsc"), "--gateway"] + list(options) + [src, out],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WmlScriptDeliveryTest(w.PhoneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.byte_code = wmlsc(SCRIPT)
        cls.byte_code_latin1 = wmlsc(SCRIPT, "--no-utf8")
        cls.origin = o.Origin(ROUTES)
        cls.proxy_port = free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes", "IPAddress": "127.0.0.1", "HttpProxyPort": str(cls.proxy_port),
            "EnableCompression": "Yes", "WMLCompression": "Yes"}})
        os.makedirs(cls.gw.path("WML"))
        with open(cls.gw.path("WML/script.wmls"), "wb") as f:
            f.write(SCRIPT)
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")
        cls.gw.wait_proxy_listener(cls.proxy_port)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.origin.stop()

    def setUp(self):
        super().setUp()
        self.phone.connect(1)

    def test_byte_code_is_what_wmlsc_makes(self):
        self.assertEqual(self.byte_code[:1], b"\x01")
        self.assertNotEqual(self.byte_code, self.byte_code_latin1)
        for tid, uri in ((2, self.origin.url("/script.wmls")), (3, "http://local/script.wmls")):
            reply = self.phone.get(tid, uri)
            self.assertIsInstance(reply, w.Reply, uri)
            self.assertEqual((reply.status, reply.content_type), (0x20, WMLSC_UTF8), uri)
            self.assertEqual(reply.body, self.byte_code, uri)

    def test_latin1_phone_gets_latin1_strings(self):
        for tid, uri in ((2, self.origin.url("/script.wmls")), (3, "http://local/script.wmls")):
            reply = self.phone.get(tid, uri, headers=ACCEPT_LATIN1)
            self.assertIsInstance(reply, w.Reply, uri)
            self.assertEqual((reply.status, reply.content_type), (0x20, WMLSC_LATIN1), uri)
            self.assertEqual(reply.body, self.byte_code_latin1, uri)

    def test_source_that_does_not_compile(self):
        reply = self.phone.get(2, self.origin.url("/broken.wmls"))
        self.assertEqual((reply.status, reply.content_type, reply.body), (0x20, WMLSC_UTF8, b""))
        wait_for(lambda: "wmlsCompile failed: syntax error" in self.debug_log(), what="the failure line")

    def test_charset_parameter_printed_when_encoded(self):
        reply = self.phone.get(2, self.origin.url("/note.txt"))
        self.assertIsInstance(reply, w.Reply)
        self.assertEqual((reply.status, reply.content_type, reply.body), (0x20, b"\x03\x83\x81\xea", b"hi"))
        self.assertTrue(self.gw.running())
        try:
            wait_for(lambda: "charset=utf-8\r\n" in self.gw.stdout_text(), what="the charset line")
        except AssertionError as e:
            self.fail("%s; standard output has: %r" % (e, self.gw.stdout_text()[-500:]))

    def curl(self, path):
        """The proxied answer to curl (gzip accepted): its header block and body."""
        out = subprocess.run(["curl", "-s", "-D", "-", "--compressed", "-x", "127.0.0.1:%d" % self.proxy_port,
                              self.origin.url(path)], capture_output=True, timeout=30, check=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        return head.decode("latin-1").lower(), body

    def test_proxy_client_gets_the_byte_code(self):
        head, body = self.curl("/script.wmls")
        self.assertIn("\r\ncontent-type: application/vnd.wap.wmlscriptc\r\n", head + "\r\n")
        self.assertIn("\r\ncontent-length: %d\r\n" % len(self.byte_code), head + "\r\n")
        self.assertEqual(body, self.byte_code)

        head, body = self.curl("/broken.wmls")
        self.assertIn("\r\ncontent-type: text/vnd.wap.wmlscript; charset=iso-8859-1\r\n", head + "\r\n")
        self.assertEqual(body, BROKEN)


if __name__ == "__main__":
    main()
