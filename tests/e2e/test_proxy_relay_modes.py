"""The relay's other ways against the running gateway, with curl and raw
sockets: text bodies compressed with gzip in chunks of 32,768 bytes that
gunzip to the origin's exact bytes, the 768-byte threshold, what is never
compressed (images, encoded bodies, HTTP/1.0 clients), WML decks compiled to
WBXML with their new type, the If-Modified-Since rewrite to 304, the
MaxDownloadSize refusal, and chunked request bodies that reach the origin
de-chunked with a Content-Length."""
# ctest-timeout: 90
import gzip
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, main  # noqa: E402

DATE = "Sun, 06 Nov 1994 08:49:37 GMT"
DECK = (b'<?xml version="1.0"?>\n<!DOCTYPE wml PUBLIC "-//WAPFORUM//DTD WML 1.1//EN" '
        b'"http://www.wapforum.org/DTD/wml_1.1.xml">\n'
        b'<wml><card id="main" title="Hi"><p>Hello from the origin</p></card></wml>\n')


def text_body(size, seed=1):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    out = b""
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return out[:size]


def answer(body, content_type=b"text/html", extra=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n" % (content_type, len(body), extra)
            + body)


BIG = text_body(102400)


class ProxyRelayModesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(BIG)
        cls.origin = pc.Origin({
            # The body comes in pieces, so compressed chunks leave while it arrives.
            "/big": [head, BIG[:30000], 0.05, BIG[30000:70000], 0.05, BIG[70000:]],
            "/768": answer(b"a" * 768, b"text/plain"),
            "/769": answer(b"a" * 769, b"text/plain"),
            "/image": answer(b"\x89PNG" + b"p" * 2000, b"image/png"),
            "/encoded": answer(b"z" * 2000, b"text/plain", b"Content-Encoding: deflate\r\n"),
            "/deck": answer(DECK, b"text/vnd.wap.wml; charset=utf-8"),
            "/modified": answer(b"<html>page</html>", b"text/html", b"Last-Modified: %s\r\n" % DATE.encode()),
            "/huge": b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 2097152\r\n\r\n",
            "/post": lambda head, body: answer(b"got %d" % len(body), b"text/plain"),
        })
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes", "HttpProxyPort": str(cls.port), "MaxDownloadSize": "1"}})
        cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def get(self, path, headers="Accept-Encoding: gzip, deflate\r\n", version="HTTP/1.1"):
        return pc.request_once(self.port, ("GET %s %s\r\n%s\r\n" % (self.url(path), version, headers)).encode())

    def test_big_text_body_is_gzip_chunked(self):
        r = self.get("/big")
        self.assertEqual(r.header("Content-encoding"), "gzip")
        self.assertEqual(r.header("Transfer-encoding"), "chunked")
        self.assertIsNone(r.header("Content-Length"))
        sizes = []
        raw = r.raw_body
        while True:
            line, _, raw = raw.partition(b"\r\n")
            size = int(line, 16)
            if size == 0:
                self.assertEqual(raw, b"\r\n")
                break
            sizes.append(size)
            raw = raw[size + 2:]
        self.assertGreaterEqual(len(sizes), 2)
        self.assertEqual(set(sizes[:-1]), {32768})
        self.assertEqual(gzip.decompress(r.body), BIG)
        out = subprocess.run(["curl", "-s", "--compressed", "-x", "127.0.0.1:%d" % self.port, self.url("/big")],
                             capture_output=True, timeout=20)
        self.assertEqual(out.stdout, BIG)

    def test_threshold_and_what_is_never_compressed(self):
        self.assertIsNone(self.get("/768").header("Content-encoding"))
        r = self.get("/769")
        self.assertEqual(r.header("Content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(r.body), b"a" * 769)
        for path, body in (("/image", b"\x89PNG" + b"p" * 2000), ("/encoded", b"z" * 2000)):
            r = self.get(path)
            self.assertEqual(r.body, body, path)
            self.assertEqual(r.header("Content-Length"), str(len(body)), path)
        r = self.get("/769", version="HTTP/1.0")
        self.assertIsNone(r.header("Content-encoding"))
        self.assertEqual(r.body, b"a" * 769)

    def test_wml_deck_is_compiled(self):
        r = self.get("/deck", headers="")
        self.assertEqual(r.header("Content-type"), "application/vnd.wap.wmlc")
        self.assertEqual(int(r.header("Content-length")), len(r.body))
        self.assertEqual(r.body[0], 0x03)  # WBXML 1.3
        self.assertLess(len(r.body), len(DECK))

    def test_not_modified_rewrite(self):
        with pc.connect(self.port) as s:
            s.sendall(("GET %s HTTP/1.1\r\nIf-Modified-Since: %s\r\n\r\n" % (self.url("/modified"), DATE)).encode())
            reader = pc.Reader(s)
            r = reader.response()
            self.assertEqual(r.head, b"HTTP/1.1 304 NM")
            # The connection goes on: nothing of the dropped body is left behind.
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % self.url("/768")).encode())
            self.assertEqual(reader.response().body, b"a" * 768)
        later = "Sun, 06 Nov 1994 08:49:38 GMT"
        r = pc.request_once(self.port, ("GET %s HTTP/1.1\r\nIf-Modified-Since: %s\r\n\r\n"
                                        % (self.url("/modified"), later)).encode())
        self.assertEqual((r.status, r.body), (200, b"<html>page</html>"))

    def test_size_limit(self):
        got = pc.exchange(self.port, ("GET %s HTTP/1.1\r\n\r\n" % self.url("/huge")).encode())
        self.assertEqual(got, b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-type: text/plain\r\n"
                              b"Content-length: 35\r\n\r\nResponse exceeds maximum size limit")

    def test_chunked_post_reaches_the_origin_with_a_length(self):
        body = text_body(5000, seed=2)
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000]) for i in range(0, 5000, 1000))
        r = pc.request_once(self.port, ("POST %s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                        "Content-Type: text/plain\r\n\r\n" % self.url("/post")).encode()
                            + chunks + b"0\r\n\r\n")
        self.assertEqual(r.body, b"got 5000")
        _, head, received = [x for x in self.origin.requests if b"/post " in x[1]][-1]
        self.assertEqual(received, body)
        self.assertIn(b"\r\nContent-Length: 5000\r\n", head)
        self.assertNotIn(b"chunked", head.lower())


if __name__ == "__main__":
    main()
