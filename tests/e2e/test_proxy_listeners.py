"""The proxy's listeners and request reader against the running gateway: the
three ports of TOLVA.INI open with their debug lines and serve connections
(parked connection threads are reused), a changed port is reopened within
the settings period, a busy port is retried with the bind error line, the
reader's refusals are exact, an endless header is refused fast without the
gateway's memory growing, slow clients do not hold up others, and SIGINT
stops the gateway with exit 0 while clients hold connections."""
# ctest-timeout: 150
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, ini_text, main, wait_for  # noqa: E402


def answer(status_line, text, connection="Connection: close\r\n"):
    return ("%s\r\n%sContent-type: text/plain\r\nContent-length: %d\r\n\r\n%s"
            % (status_line, connection, len(text), text)).encode()


UNSUPPORTED = answer("HTTP/1.1 400 Bad Request", "Error:  Unsupported request")
HEADER_TOO_LARGE = answer("HTTP/1.1 431 Request Header Fields Too Large", "Error:  Request header too large")
BODY_TOO_LARGE = answer("HTTP/1.1 413 Request Entity Too Large", "Error:  Request body too large")
ICAP_BAD = b"ICAP/1.0 400 Bad Request - Missing or Invalid Encaspluated Header\r\n\r\n"


class ProxyListenersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port1 = pc.free_tcp_port()
        cls.port2 = pc.free_tcp_port()
        cls.icap = pc.free_tcp_port()
        cls.settings = {
            "Debug": "Yes",
            "EnableThreadPool": "Yes",
            "HttpProxyPort": str(cls.port1),
            "HttpProxyPort2": str(cls.port2),
            "ICAPServerPort": str(cls.icap),
        }
        cls.gw = Gateway(settings={"TOLVA": cls.settings})
        cls.gw.start_proxy(cls.port1, cls.port2)
        line = "ICAP server started on port number %d" % cls.icap
        wait_for(lambda: line in cls.debug(), what=line)

    @classmethod
    def tearDownClass(cls):
        try:
            # Clients that hold connections open (idle and mid-request) do not
            # keep the gateway from stopping: the stop wakes their waits (the
            # half request would otherwise wait 120 s for its next byte).
            before = cls.debug().count("Processing connection from")
            held = [pc.connect(cls.port1) for _ in range(3)]
            held[0].sendall(b"GET / HTTP/1.1\r\nX-Half: ")
            wait_for(lambda: cls.debug().count("Processing connection from") >= before + 3, what="held connections")
            status = cls.gw.stop(timeout=20)
            for s in held:
                s.close()
            if status != 0:
                raise AssertionError("gateway exit status %d" % status)
        finally:
            cls.gw.cleanup()

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def write_settings(self, **changes):
        self.settings.update(changes)
        self.gw.write("TOLVA.INI", ini_text({"TOLVA": self.settings}))

    def test_every_listener_serves_and_threads_are_reused(self):
        for port in (self.port1, self.port2, self.icap):
            self.assertEqual(pc.exchange(port, b"GET / FOO/1.0\r\n\r\n"), UNSUPPORTED)
        wait_for(lambda: "Debug:  Reusing ThreadProcessHttpConnection" in self.debug(), what="reuse line")

    def test_reader_refusals_are_exact(self):
        cases = [
            (self.port1, b"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", UNSUPPORTED),
            (self.port1, b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", UNSUPPORTED),
            (self.port1, b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", UNSUPPORTED),
            (self.port1, b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX", UNSUPPORTED),
            (self.port2, b"POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", BODY_TOO_LARGE),
            (self.icap, b"REQMOD icap://g/r ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=4294967296\r\n\r\n",
             ICAP_BAD),
            (self.icap, b"REQMOD icap://g/r ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=99999\r\n\r\n", ICAP_BAD),
        ]
        for port, request, expected in cases:
            self.assertEqual(pc.exchange(port, request), expected, request)

    def test_endless_header_gets_431_fast_without_memory_growth(self):
        pid = self.gw.proc.pid
        rss_before = pc.vm_rss_kib(pid)
        with pc.connect(self.port1, timeout=10) as s:
            stop = threading.Event()

            def flood():
                block = b"a" * 65536
                try:
                    s.sendall(b"GET / HTTP/1.1\r\nX-Endless: ")
                    for _ in range(128):  # 8 MiB
                        if stop.is_set():
                            break
                        s.sendall(block)
                except OSError:
                    pass

            writer = threading.Thread(target=flood)
            start = time.monotonic()
            writer.start()
            got = pc.read_until_close(s, timeout=5)
            elapsed = time.monotonic() - start
            stop.set()
            writer.join()
        self.assertEqual(got, HEADER_TOO_LARGE)
        self.assertLess(elapsed, 2.0)
        self.assertLess(pc.vm_rss_kib(pid) - rss_before, 4096)

    def test_slow_clients_do_not_hold_up_a_normal_client(self):
        slow = []
        try:
            # From another address than the normal client's: one address gets
            # at most 100 connections waiting for a request, the rest are closed.
            for _ in range(200):
                s = pc.connect(self.port2, source="127.0.0.9")
                slow.append(s)
                try:
                    s.sendall(b"GET http://example.invalid/ HTTP/1.1\r\nHost: exa")
                except OSError:
                    pass
            start = time.monotonic()
            self.assertEqual(pc.exchange(self.port2, b"GET / FOO/1.0\r\n\r\n"), UNSUPPORTED)
            self.assertLess(time.monotonic() - start, 2.0)
        finally:
            for s in slow:
                s.close()

    def test_changed_and_busy_ports(self):
        # A changed port: the old listener closes, the new one opens.
        new_port = pc.free_tcp_port()
        self.write_settings(HttpProxyPort2=str(new_port))
        self.gw.wait_proxy_listener(new_port, timeout=5)
        self.assertEqual(pc.exchange(new_port, b"GET / FOO/1.0\r\n\r\n"), UNSUPPORTED)
        with self.assertRaises(ConnectionRefusedError):
            pc.connect(self.port2, timeout=2)
        self.__class__.port2 = new_port

        # A busy port: the bind error, retried until the port is free.
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        busy = blocker.getsockname()[1]
        try:
            self.write_settings(ICAPServerPort=str(busy))
            wait_for(lambda: "ICAPServer:  Error 98 from socket bind" in self.debug(), timeout=5,
                     what="bind error line")
        finally:
            blocker.close()
        wait_for(lambda: "ICAP server started on port number %d" % busy in self.debug(), timeout=45,
                 what="listener opened after the retry pause")
        self.__class__.icap = busy
        self.assertEqual(pc.exchange(busy, b"GET / FOO/1.0\r\n\r\n"), UNSUPPORTED)


if __name__ == "__main__":
    main()
