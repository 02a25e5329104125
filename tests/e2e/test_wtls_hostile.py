#!/usr/bin/env python3
"""KAVRIXS-WTLS against forged datagrams (UDP source addresses are free to
forge): a datagram naming one WAP port of this machine as its sender causes
no answer and no loop between the ports (the namespace's UDP counters); an
alert is never answered and the no_connection alert is limited per source; a
forged ClientHello gets one flight, further small datagrams from its address
none, and the bytes sent to an address that never completed a handshake stay
within 4,096 bytes (refilled over 10 s) plus 3 per byte received, for each key
exchange; handshake floods from one address stop growing memory at the caps;
session files (WTLSCustomCache=Yes) expire with WTLSSessionTimeout. A normal
phone keeps working throughout."""
# ctest-timeout: 300
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wtlsclient as wt  # noqa: E402
from proxyclient import vm_rss_kib  # noqa: E402
from wapclient import PhoneTestCase  # noqa: E402
from gwfixture import main, wait_for  # noqa: E402
from test_wtls_gateway import client_hello_record, gateway  # noqa: E402

NO_CONNECTION = bytes.fromhex("c2ffff00060205") + bytes(4)
WTLS_SKIPPED = "WTLS:  Datagram from a WAP port of this machine, not answered"
WTP_SKIPPED = "Debug:  Datagram from a WAP port of this machine or a WTLS alert, not answered"
NO_SESSION = "WTLS:  Alert - no session"
ALLOWANCE, REFILL_SECONDS, FACTOR = 4096, 10.0, 3
ALERTS_PER_SECOND = 4


def udp_counters():
    """The namespace's UDP counters (InDatagrams, OutDatagrams, ...)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def send_spoofed(source_port, destination_port, payload, source="127.0.0.1", destination="127.0.0.1"):
    """Sends a UDP datagram with a forged source through a raw socket."""
    udp = struct.pack("!HHHH", source_port, destination_port, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source), socket.inet_aton(destination))
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        s.sendto(ip + udp, (destination, 0))


def udp_socket(address="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    return s


def drain(s, quiet=0.7):
    """Every datagram that reaches s until quiet seconds pass without one."""
    got = []
    s.settimeout(quiet)
    while True:
        try:
            got.append(s.recv(70000))
        except socket.timeout:
            return got


def asan_build(pid):
    with open("/proc/%d/maps" % pid) as f:
        if "asan" in f.read():
            return True
    with open("/proc/%d/exe" % pid, "rb") as f:
        return b"__asan_init" in f.read()


class WtlsHostileTest(PhoneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = gateway({"WTLSUseTrialCert": "Yes", "WTLSCustomCache": "Yes", "WTLSSessionTimeout": "1"})

    def log_end(self):
        """Where the debug log ends now (the floods make it long: read from here)."""
        return self.gw.debug_log_end()

    def count_since(self, text, offset):
        return self.gw.debug_log_from(offset).decode("latin-1").count(text)

    def wait_lines(self, text, offset, what, count=1):
        wait_for(lambda: self.count_since(text, offset) >= count, timeout=60, what=what)

    def phone_works(self, kx="RSA"):
        c = wt.WtlsClient(key_exchanges=(kx,)).handshake()
        self.addCleanup(c.sock.close)
        self.assertTrue(c.established, "a normal phone's handshake")
        return c

    def test_forged_datagram_between_wap_ports_makes_no_loop(self):
        cases = [  # (forged source port, destination port, payload)
            (9203, 9202, b"\x00"),
            (9202, 9202, b"\x00"),
            (9201, 9202, b"\x00"),
            (9203, 9203, b"\x43\x00\x00"),
            (9202, 9201, NO_CONNECTION),
            (9202, 9200, NO_CONNECTION),
            (9200, 9201, b"\x0b\x00\x01"),
        ]
        for source, destination, payload in cases:
            with self.subTest(source=source, destination=destination):
                marker = WTLS_SKIPPED if destination in (9202, 9203) else WTP_SKIPPED
                lines = self.log_end()
                before = udp_counters()
                send_spoofed(source, destination, payload)
                self.wait_lines(marker, lines, "the forged datagram's handling")
                # A loop shows at once as thousands of datagrams; watch a while.
                worst = 0
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    now = udp_counters()
                    worst = max(worst, now["OutDatagrams"] - before["OutDatagrams"])
                    time.sleep(0.05)
                self.assertLessEqual(worst, 1, "datagrams sent after a forged %d -> %d: %d (%s -> %s)" % (
                    source, destination, worst, before, udp_counters()))
        self.phone_works()

    def test_alerts_are_not_answered_and_no_connection_alerts_are_limited(self):
        s = udp_socket("127.0.0.30")
        self.addCleanup(s.close)
        # An alert record, to the WTLS port and to the WTP port: no answer.
        for port, marker in ((9203, NO_SESSION), (9201, WTP_SKIPPED)):
            lines = self.log_end()
            s.sendto(NO_CONNECTION, ("127.0.0.1", port))
            self.wait_lines(marker, lines, "the alert's handling on %d" % port)
            self.assertEqual(drain(s, 0.3), [], "answer to an alert on %d" % port)
        # Anything else of no connection gets the alert, at a limited rate.
        lines = self.log_end()
        start = time.monotonic()
        for i in range(40):
            s.sendto(bytes([0x01, i]), ("127.0.0.1", 9202))
        self.wait_lines(NO_SESSION, lines, "40 datagrams handled", 40)
        elapsed = time.monotonic() - start
        alerts = drain(s, 0.3)
        self.assertGreaterEqual(len(alerts), 1, "no alert at all")
        self.assertTrue(all(a[:7] == NO_CONNECTION[:7] for a in alerts), alerts)
        self.assertLessEqual(len(alerts), ALERTS_PER_SECOND * (1 + elapsed) + 1,
                             "%d alerts in %.2f s" % (len(alerts), elapsed))
        self.phone_works()

    def test_forged_client_hello_gets_one_flight_and_no_amplification(self):
        # Plain records numbered like the ClientHello (a retransmission, or
        # anyone's forgery) and a protected record that does not open.
        small = [b"\x43\x00\x00", b"\xc1\x00\x00\x00\x01\x01",
                 b"\xe4\x00\x00\x00\x08" + bytes(8), b"\x41\x00\x00\x01", b"\xc3\x00\x00\x00\x00"]
        for i, kx in enumerate(("RSA", "RSA_anon", "DH_anon")):
            with self.subTest(kx=kx):
                address = "127.0.0.%d" % (40 + i)  # an address that never completed a handshake
                s = udp_socket(address)
                self.addCleanup(s.close)
                sent = [0]
                start = time.monotonic()

                def send(datagram, to=s):
                    to.sendto(datagram, ("127.0.0.1", 9203))
                    sent[0] += len(datagram)

                hello = client_hello_record((kx,), wt.DEFAULT_SUITES, random=os.urandom(16))
                send(hello)
                s.settimeout(10)
                flight = s.recv(70000)
                self.assertEqual(flight[0] & 0x0F, wt.CT_HANDSHAKE, flight.hex())
                received = [flight]
                # Small datagrams of the half-open handshake: never a flight.
                for d in small * 5:
                    send(d)
                got = drain(s)
                self.assertEqual(got, [], "answers to small datagrams after a ClientHello (%s)" % kx)
                # The same ClientHello ten times at once: a resend at most every
                # 0.5 s since the flight, 3 per handshake.
                for _ in range(10):
                    send(hello)
                got = drain(s)
                allowed = min(3, int((time.monotonic() - start) / 0.5))
                self.assertLessEqual(len(got), allowed, "resends of the flight: %d" % len(got))
                received += got
                # 39 ClientHello messages in one record: one answer at most.
                messages = b"".join(wt.handshake_message(wt.CLIENT_HELLO, wt.client_hello(
                    os.urandom(16), b"", [wt.key_exchange_id(kx)], (), wt.DEFAULT_SUITES)) for _ in range(39))
                send(wt.encode_record(wt.CT_HANDSHAKE, 1, messages))
                got = drain(s)
                self.assertLessEqual(len(got), 1, "answers to 39 ClientHellos in one record: %d" % len(got))
                received += got
                # New ClientHellos from new ports of the address: each starts a
                # handshake, their flights come out of the address's budget.
                others = [udp_socket(address) for _ in range(60)]
                for o in others:
                    self.addCleanup(o.close)
                    send(client_hello_record((kx,), wt.DEFAULT_SUITES, random=os.urandom(16)), o)
                for o in others:
                    received += drain(o, 0.1)
                elapsed = time.monotonic() - start
                out = sum(len(d) for d in received)
                bound = ALLOWANCE * (1 + elapsed / REFILL_SECONDS) + FACTOR * sent[0]
                sys.stderr.write("%s: flight %d bytes for a %d-byte ClientHello; in %d, out %d bytes "
                                 "(x%.2f) in %.1f s, bound %d\n" % (
                                     kx, len(flight), len(hello), sent[0], out, out / sent[0], elapsed, bound))
                self.assertLessEqual(out, bound, "bytes out %d for %d in over %.1f s" % (out, sent[0], elapsed))
        self.phone_works()

    def test_handshake_floods_stop_growing_memory_at_the_caps(self):
        pid = self.gw.proc.pid
        asan = asan_build(pid)

        def full_handshakes(n):
            for _ in range(n):
                c = wt.WtlsClient(key_exchanges=("RSA",), local=("127.0.0.50", 0)).handshake()
                c.sock.close()  # the connection stays open on the gateway

        def half_open(n):
            for i in range(n):
                if i % 100 == 0:  # in batches the gateway's receive buffer holds
                    if i:
                        self.wait_lines("WTLS:  Received", base, "a batch handled", 100)
                    base = self.log_end()
                with udp_socket("127.0.0.51") as s:
                    s.sendto(client_hello_record(("RSA",), wt.DEFAULT_SUITES, random=os.urandom(16)),
                             ("127.0.0.1", 9203))

        for flood, warm, rounds in ((full_handshakes, 200, 300), (half_open, 300, 1500)):
            with self.subTest(flood=flood.__name__):
                flood(warm)  # past the caps (128 established, 32 half-open per address)
                flood(rounds)
                r1 = vm_rss_kib(pid)
                lines = self.log_end()
                flood(rounds)
                self.wait_lines("WTLS:  Received", lines, "the flood's datagrams handled", rounds)
                r2 = vm_rss_kib(pid)
                sys.stderr.write("%s: RSS %d KiB, then %d KiB after %d more\n" % (flood.__name__, r1, r2, rounds))
                if not asan:  # the sanitizer keeps freed memory in quarantine
                    self.assertLess(r2 - r1, 768, "RSS grew by %d KiB over %d more (%s)" % (
                        r2 - r1, rounds, flood.__name__))
        self.phone_works()

    def test_session_files_expire_with_the_session_timeout(self):
        c = self.phone_works("RSA_anon")
        session = c.session
        self.assertIsNotNone(session, "no resumable session")
        path = self.gw.path(os.path.join("WTLSDATA", session.id.hex() + ".DAT"))
        wait_for(lambda: os.path.exists(path), what="the session file")
        r = c.resume()
        self.addCleanup(r.sock.close)
        self.assertTrue(r.resumed, "a fresh session file resumes")
        # Unused for longer than WTLSSessionTimeout (1 minute): a full handshake.
        old = time.time() - 125
        os.utime(path, (old, old))
        r2 = r.resume()
        self.addCleanup(r2.sock.close)
        self.assertTrue(r2.established, "the phone's handshake after the timeout")
        self.assertFalse(r2.resumed, "a session unused for 125 s resumed with a 1-minute timeout")


if __name__ == "__main__":
    main()
