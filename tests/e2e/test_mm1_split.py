"""MMS send requests (m-send-req) of a split deployment: a WDP-only instance
and a full instance share one program directory. The WDP-only instance,
started first, owns the WAP ports and sends every phone request through the
full instance's HTTP proxy; it runs no proxy settings thread, so its own
throttle stays off. The full instance throttles what its proxy relays, from
phones and from HTTP clients alike, through the machine-wide lock. Checked:
submissions of both roads spaced by the interval; a submission kept beyond
the wait limit by another holder of the lock refused on both roads (504 from
the proxy, relayed to the phone); the full instance killed with SIGKILL
while it holds the lock does not block the next submission."""
# ctest-timeout: 150
import fcntl
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, stats_words, wait_for  # noqa: E402

LOCK_FILE = "/dev/shm/Vek--MM1CheckSubmit"
INTERVAL = 2.0   # MM1SendReqLimit 1/2
WAIT_LIMIT = 3.0  # MM1SendTimeout 3
MM1_MAX_DELAY, MM1_WAIT_EXCEEDED = 26, 28
MMS_TYPE = b"\xbe"  # application/vnd.wap.mms-message, well-known 0x3E
# Not 127.0.0.1: the WDP-only instance reaches the proxy from there, and a
# phone of the same address would make its X-Forwarded-For look like a loop.
PHONE = "127.0.0.5"
SEND_REQ = b"\x8c\x80\x98\x31\x00\x8d\x90"  # m-send-req, transaction id "1", version 1.0


def udp_port_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def proxy_listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def lock_held_elsewhere():
    """True while another process holds the throttle's lock."""
    fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o660)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


class Mm1SplitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.arrivals = []
        cls.origin = o.Origin(answer=cls.record)
        cls.port = pc.free_tcp_port()
        cls.dir = tempfile.mkdtemp(prefix="gwtest.")
        settings = {
            "TOLVA": {"Debug": "Yes", "IPAddress": "127.0.0.1", "HttpProxyPort": str(cls.port)},
            "MM1Proxy": {"MM1SendReqLimit": "1/2", "MM1SendTimeout": "3", "MM1SendTimeoutReject": "Yes"},
        }
        cls.wdp = Gateway(args=["-WDPONLY"], settings=settings, directory=cls.dir)
        cls.full = Gateway(settings=settings, directory=cls.dir)
        cls.wdp.start()
        cls.wdp.wait_started("TDLVA-")
        wait_for(lambda: udp_port_bound(w.PORT_WTP), what="the WDP-only instance's WAP ports")
        cls.start_full()

    @classmethod
    def start_full(cls):
        cls.full.start()
        # The proxy settings thread reads section MM1Proxy before it opens the listener.
        wait_for(lambda: proxy_listening(cls.port) or not cls.full.running(), what="the proxy listener")
        assert cls.full.running(), cls.full.output()

    @classmethod
    def tearDownClass(cls):
        try:
            for gw in (cls.full, cls.wdp):
                if gw.running():
                    gw.send(signal.SIGINT)
            for gw in (cls.full, cls.wdp):
                if gw.proc and gw.proc.returncode is None:
                    assert gw.wait_exit() == 0, gw.name
        finally:
            for gw in (cls.full, cls.wdp):
                gw.cleanup()
            cls.origin.stop()
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def record(cls, request):
        cls.arrivals.append((time.monotonic(), request))
        return o.response("200 OK", ["Content-Length: 2"], b"ok")

    def setUp(self):
        self.assertTrue(self.wdp.running() and self.full.running(), "an instance ended")

    # --- the two roads ---
    def phone_send(self, tid=2):
        """An m-send-req from a phone of the WDP-only instance -> (Reply, seconds)."""
        with w.Phone(PHONE) as phone:
            phone.connect(1)
            start = time.monotonic()
            reply = phone.post(tid, self.origin.url("/mms"), MMS_TYPE, b"", SEND_REQ)
            return reply, time.monotonic() - start

    def http_send(self):
        """An m-send-req of an HTTP client of the full instance's proxy -> (raw answer, seconds)."""
        request = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/vnd.wap.mms-message\r\n"
                   b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                   % (self.origin.url("/mms").encode(), self.origin.port, len(SEND_REQ), SEND_REQ))
        start = time.monotonic()
        answer = pc.exchange(self.port, request, timeout=15)
        return answer, time.monotonic() - start

    def http_send_cut_short(self):
        try:
            self.http_send()
        except OSError:
            pass  # its instance was killed under it

    def test_submissions_of_both_roads_are_spaced(self):
        first = len(self.arrivals)
        reply, _ = self.phone_send()
        self.assertEqual(reply.status, 0x20)
        answer, _ = self.http_send()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        reply, _ = self.phone_send()
        self.assertEqual(reply.status, 0x20)
        times = [t for t, _ in self.arrivals[first:]]
        self.assertEqual(len(times), 3)
        for earlier, later in zip(times, times[1:]):
            self.assertGreaterEqual(later - earlier, INTERVAL - 0.3)
        self.assertGreaterEqual(stats_words()[MM1_MAX_DELAY], 1500)
        # Only the proxy's instance throttles.
        self.assertIn("Enter MM1CheckSubmit", self.full.read("WAPDEBUG.LOG"))
        self.assertNotIn("Enter MM1CheckSubmit", self.wdp.read("WDPDEBUG.LOG"))

    def test_beyond_the_wait_limit_both_roads_are_refused(self):
        exceeded = stats_words()[MM1_WAIT_EXCEEDED]
        before = len(self.arrivals)
        results = {}
        fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o660)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)  # another holder keeps the lock throughout
            threads = [threading.Thread(target=lambda: results.update(phone=self.phone_send())),
                       threading.Thread(target=lambda: results.update(http=self.http_send()))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
        finally:
            os.close(fd)
        answer, seconds = results["http"]
        text = b"Error:  Unable to connect to server 127.0.0.1, port %d" % self.origin.port
        self.assertEqual(answer, b"HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nContent-type: text/plain\r\n"
                                 b"Content-length: %d\r\n\r\n%s" % (len(text), text))
        self.assertGreaterEqual(seconds, WAIT_LIMIT - 0.1)
        reply, seconds = results["phone"]
        self.assertEqual(reply.status, 0x64)  # the proxy's 504, relayed
        self.assertGreaterEqual(seconds, WAIT_LIMIT - 0.1)
        self.assertEqual(len(self.arrivals), before)
        self.assertEqual(stats_words()[MM1_WAIT_EXCEEDED], exceeded + 2)

    def test_holder_killed_with_sigkill_does_not_block_the_next(self):
        answer, _ = self.http_send()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        # The next one holds the lock while it waits out the interval.
        threading.Thread(target=self.http_send_cut_short, daemon=True).start()
        wait_for(lock_held_elsewhere, interval=0.01, what="the full instance holding the lock")
        self.full.kill()
        self.assertEqual(self.full.proc.returncode, -signal.SIGKILL)
        self.start_full()
        answer, seconds = self.http_send()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertLess(seconds, WAIT_LIMIT - 0.5)


if __name__ == "__main__":
    main()
