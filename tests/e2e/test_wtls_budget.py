#!/usr/bin/env python3
"""KAVRIXS-WTLS (demonstration pair of 2,048 bits, WTLSUseTrialCert=Yes, RSA)
sends toward handshakes that have not completed only what one budget per
source address allows: 8,192 bytes of credit at most, 3 bytes per byte
received, a refill of 4,096 bytes over 10 s. ClientHellos with new randoms
from a live phone's address and port (the handshake beside its connection),
from a new port of that address, and from 200 ports of one fresh address get
no more, and the phone keeps browsing; 60 phones behind one address starting
full handshakes ten a second all complete. One forged datagram (ClientHello,
ClientKeyExchange with Y = 2, ChangeCipherSpec; or a ClientHello naming the
phone's session and ChangeCipherSpec) never keeps the phone's next full
handshake from its port from completing. A forger on the path sends from the
phone's address, which these tests do from the phone's own socket."""
# ctest-timeout: 240
import os
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wapclient as w  # noqa: E402
import wtlsclient as wt  # noqa: E402
from gwfixture import main, own_namespace, wait_for  # noqa: E402
from test_wtls_gateway import IMAGE, MAKE_IDENTITY, WtlsGatewayCase  # noqa: E402
from test_wtls_hostile import udp_counters  # noqa: E402

MOST_CREDIT, FACTOR, ALLOWANCE, REFILL_SECONDS = 8192, 3, 4096, 10.0
GATEWAY = ("127.0.0.1", w.PORT_WTLS_WTP)
HANDLED = "WTLS:  After CWTLS_Manager_T_unitDataInd"


def full_size_identity(gw):
    """The demonstration pair at its default size in place of the small one."""
    for name in ("kavrix.key", "kavrix.crt"):
        os.remove(gw.path(name))
    subprocess.run([MAKE_IDENTITY, gw.dir], check=True, timeout=60,
                   env=dict(os.environ, KAVRIX_WTLS_CN="kavrix-test"))


def forged_hello(key_exchange="RSA", session_id=b"", seq=0):
    hello = wt.handshake_message(wt.CLIENT_HELLO, wt.client_hello(
        os.urandom(16), session_id, [wt.key_exchange_id(key_exchange)], (), wt.DEFAULT_SUITES))
    return wt.encode_record(wt.CT_HANDSHAKE, seq, hello)


def change_cipher_spec(seq):
    return wt.encode_record(wt.CT_CHANGE_CIPHER_SPEC, seq, b"\x01")


def drain(socks, quiet):
    """Every datagram already queued on socks, and what follows until quiet
    seconds pass without one: (bytes, time of the last)."""
    total, last = 0, None
    while True:
        ready, _, _ = select.select(socks, [], [], quiet)
        if not ready:
            return total, last
        for s in ready:
            total += len(s.recv(70000))
            last = time.monotonic()


class WtlsBudgetTest(WtlsGatewayCase):
    settings = {"WTLSUseTrialCert": "Yes"}
    prepare = staticmethod(full_size_identity)

    def handled_since(self, offset):
        """How many datagrams the gateway handled since the debug log ended at offset."""
        return self.gw.debug_log_from(offset).count(HANDLED.encode())

    def phone(self, address):
        """A phone at address that completed a full RSA handshake and browses."""
        c = wt.WtlsClient(key_exchanges=("RSA",), local=(address, 0)).handshake()
        self.addCleanup(c.sock.close)
        self.assertTrue(c.established, "the phone's handshake")
        phone = wt.WtlsPhone(c)
        phone.connect(1)
        self.browses(phone, 2)
        return c, phone

    def browses(self, phone, tid):
        result = phone.transaction(tid, w.wsp_get(self.origin.url("/image.gif")))
        self.assertIsNotNone(result, "no Result for transaction %d" % tid)
        self.assertEqual(w.Reply(result).body, IMAGE)

    def flood(self, what, senders, datagrams):
        """Sends datagram i from senders[i % len(senders)], reading the answers
        as they come, until the gateway handled them all and nothing more
        arrives; checks the bytes out against the budget."""
        before, log_end = udp_counters(), self.gw.debug_log_end()
        sent = received = 0
        last = start = time.monotonic()
        for i, d in enumerate(datagrams):
            senders[i % len(senders)].sendto(d, GATEWAY)
            sent += len(d)
            got, when = drain(senders, 0.002)
            received, last = received + got, when or last
        wait_for(lambda: self.handled_since(log_end) >= len(datagrams), timeout=60,
                 what="the gateway to handle the %d datagrams" % len(datagrams))
        got, when = drain(senders, 1.0)
        received, last = received + got, when or last
        if own_namespace():  # the counters are this test's alone: nothing was lost
            self.assertEqual(udp_counters()["RcvbufErrors"], before["RcvbufErrors"], "answers dropped")
        elapsed = max(last, start) - start
        bound = MOST_CREDIT + FACTOR * sent + ALLOWANCE * elapsed / REFILL_SECONDS
        sys.stderr.write("%s: in %d, out %d bytes (x%.2f) in %.1f s, bound %d\n" % (
            what, sent, received, received / sent, elapsed, bound))
        self.assertLessEqual(received, bound, "%s: %d bytes out for %d in over %.1f s" % (
            what, received, sent, elapsed))
        self.assertGreater(received, 0, "%s: nothing at all answered" % what)

    def test_client_hellos_from_a_live_phones_port(self):
        c, phone = self.phone("127.0.0.61")
        self.flood("150 ClientHellos from the phone's port", [c.sock], [forged_hello() for _ in range(150)])
        self.browses(phone, 3)

    def test_client_hellos_from_a_new_port_of_a_live_phones_address(self):
        _, phone = self.phone("127.0.0.62")
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(other.close)
        other.bind(("127.0.0.62", 0))
        self.flood("150 ClientHellos from a new port of its address", [other], [forged_hello() for _ in range(150)])
        self.browses(phone, 3)

    def test_client_hellos_each_from_its_own_port_of_a_fresh_address(self):
        socks = []
        for _ in range(200):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(s.close)
            s.bind(("127.0.0.63", 0))
            socks.append(s)
        self.flood("200 ClientHellos each from its own port", socks, [forged_hello() for _ in socks])

    def test_sixty_phones_behind_one_address(self):
        results = [None] * 60
        counted = {"in": 0, "out": 0}  # bytes the phones sent, bytes they got
        lock = threading.Lock()
        start = time.monotonic() + 0.5

        def count(key, datagram):
            with lock:
                counted[key] += len(datagram)
            return [datagram]

        def run(i):
            time.sleep(max(0.0, start + i / 10 - time.monotonic()))
            c = wt.WtlsClient(key_exchanges=("RSA",), local=("127.0.0.64", 0))
            c.outgoing, c.incoming = (lambda d: count("in", d)), (lambda d: count("out", d))
            try:
                c.handshake()
                results[i] = time.monotonic() - start if c.established else "not established"
            except wt.WtlsError as e:
                results[i] = repr(e)
            finally:
                c.sock.close()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(60)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        failed = [(i, r) for i, r in enumerate(results) if not isinstance(r, float)]
        self.assertEqual(failed, [], "phones that did not complete")
        sys.stderr.write("60 phones: in %d, out %d bytes (x%.2f); the last completed %.2f s after the first "
                         "started\n" % (counted["in"], counted["out"], counted["out"] / counted["in"], max(results)))
        self.assertLessEqual(max(results), 14.0, "completion times: %s" % results)

    def test_forged_keys_leave_the_phones_next_handshake_working(self):
        forgeries = {
            "ClientHello, ClientKeyExchange with Y = 2, ChangeCipherSpec":
                lambda c: forged_hello("DH_anon") + wt.encode_record(
                    wt.CT_HANDSHAKE, 1, wt.handshake_message(wt.CLIENT_KEY_EXCHANGE, b"\x00\x01\x02")) +
                change_cipher_spec(2),
            "ClientHello naming the phone's session, ChangeCipherSpec":
                lambda c: forged_hello("RSA", c.session.id) + change_cipher_spec(1),
        }
        for n, (what, forge) in enumerate(forgeries.items()):
            with self.subTest(forgery=what):
                c, _ = self.phone("127.0.0.%d" % (65 + n))
                sock = c.sock
                sent = received = 0
                for i in range(10):
                    self.assertIsNotNone(c.session, "no session to name")
                    forged = forge(c)
                    sock.sendto(forged, GATEWAY)
                    got, _ = drain([sock], 0.5)  # the forged handshake's flight
                    self.assertGreater(got, 0, "no flight for the forgery")
                    sent, received = sent + len(forged), received + got
                    c = wt.WtlsClient(key_exchanges=("RSA",), sock=sock)
                    try:
                        c.handshake()
                    except wt.WtlsError as e:
                        self.fail("the phone's handshake %d of 10 after the forgery: %r" % (i + 1, e))
                    self.assertTrue(c.established, "the phone's handshake %d of 10" % (i + 1))
                sys.stderr.write("%s: in %d, out %d bytes (x%.2f); the phone's next handshake 10 of 10\n" % (
                    what, sent, received, received / sent))
                phone = wt.WtlsPhone(c)
                phone.connect(1)
                self.browses(phone, 2)


if __name__ == "__main__":
    main()
