#!/usr/bin/env python3
"""The WTLS server layer against the independent python WTLS client.

The server is tests/cwtls/wtls_echo_server (the layer's manager on a loopback
UDP port, echoing application data, answering unplaceable datagrams with the
no_connection alert as the gateway does). Covered: full handshakes for every
key exchange family and size with the three bulk ciphers, data both ways
across key refreshes, the server's order of preference, resumption through
the layer's own cache and through a caller's cache, dropped and repeated
flights, a wrong Finished, the handshake alerts, the half-open caps under a
ClientHello flood, the purge, and the server flight of a fixed ClientHello
decoded by tshark.
"""
# ctest-timeout: 240
# ctest-tsan: yes
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwfixture  # noqa: E402
import wtlsclient as w  # noqa: E402

TSHARK = shutil.which("tshark")
FAST = (0.4, 0.8, 1.6, 3.2)  # client retransmission waits for the loss tests


class EchoServer:
    def __init__(self, *options):
        self.proc = subprocess.Popen(
            [os.path.join(gwfixture.BIN_DIR, "wtls_echo_server"), "--port", "0"] + list(options),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if line[:1] != ["ready"]:
            raise AssertionError("echo server did not start: %r" % line)
        self.port = int(line[1])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def counts(self):
        _, connections, half_open = self.command("counts")
        return int(connections), int(half_open)

    def stop(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.assert_exit = self.proc.wait(30)
        self.proc.stdout.close()
        self.proc.stdin.close()


def raw_socket(address="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.settimeout(5)
    return s


def client_hello_record(key_ids, suites, random=bytes(16), version=1, session_id=b""):
    hello = w.handshake_message(w.CLIENT_HELLO, w.client_hello(
        random, session_id, [w.key_exchange_id(k) for k in key_ids], (), suites, version=version))
    return w.encode_record(w.CT_HANDSHAKE, 0, hello)


class ServerTest(unittest.TestCase):
    options = ()

    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer(*cls.options)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        assert cls.server.assert_exit == 0, "echo server exit %d" % cls.server.assert_exit

    def client(self, key_exchanges=("DH_anon",), suites=w.DEFAULT_SUITES, **options):
        c = w.WtlsClient(port=self.server.port, key_exchanges=key_exchanges, suites=suites, **options)
        self.addCleanup(lambda: c.sock.close())
        return c

    def echo(self, c, data):
        c.send(data)
        self.assertEqual(c.recv(5), data)

    def alert_for(self, datagram, sock=None):
        """Sends datagram from a fresh port; the (level, description) of the alert that comes back."""
        s = sock or raw_socket()
        try:
            s.sendto(datagram, ("127.0.0.1", self.server.port))
            reply = s.recv(70000)
        finally:
            if sock is None:
                s.close()
        records = w.parse_records(reply)
        self.assertEqual(records[-1].content_type, w.CT_ALERT, reply.hex())
        body = records[-1].payload
        self.assertEqual(len(body), 6, reply.hex())
        return body[0], body[1], body[2:], reply


class HandshakeTest(ServerTest):
    def test_every_key_exchange_with_each_bulk_cipher_and_data_both_ways(self):
        for kx in ("DH_anon", "DH_anon_512", "DH_anon_768", "RSA_anon", "RSA_anon_512", "RSA_anon_768", "RSA"):
            for suite in (("RC5_CBC", "SHA"), ("3DES_CBC_EDE", "SHA"), ("DES_CBC", "SHA")):
                with self.subTest(kx=kx, suite=suite):
                    c = self.client((kx,), (suite,)).handshake()
                    self.assertEqual((w.KEY_EXCHANGES[c.key_exchange][0], c.bulk, c.mac),
                                     (kx, w.suite_ids(suite)[0], w.suite_ids(suite)[1]))
                    self.echo(c, b"hello " + kx.encode())
                    c.close()

    def test_other_macs_and_key_refresh_across_epochs(self):
        for suite in (("RC5_CBC", "MD5"), ("RC5_CBC", "SHA_40"), ("RC5_CBC_56", "SHA_80"), ("3DES_CBC_EDE", "MD5_80")):
            with self.subTest(suite=suite):
                c = self.client(("DH_anon_512",), (suite,)).handshake()
                # 2^5 records per epoch: 70 records each way cross two refreshes.
                for i in range(70):
                    self.echo(c, bytes([i]) * (i + 1))
                c.close()

    def test_server_order_of_preference(self):
        c = self.client(("DH_anon", "RSA_anon", "RSA"),
                        (("DES_CBC", "SHA"), ("3DES_CBC_EDE", "SHA"), ("RC5_CBC", "SHA"))).handshake()
        self.assertEqual((c.bulk, c.mac), (3, 3))
        self.assertEqual(w.KEY_EXCHANGES[c.key_exchange][0], "RSA")
        self.assertEqual(c.server_hello.client_key_id, 3)
        c.close()
        d = self.client(("DH_anon", "RSA_anon"), (("DES_CBC", "SHA"), ("3DES_CBC_EDE", "SHA"))).handshake()
        self.assertEqual((d.bulk, d.mac), (5, 3))
        self.assertEqual(w.KEY_EXCHANGES[d.key_exchange][0], "RSA_anon")
        d.close()

    def test_resumption_from_new_port_and_same_socket(self):
        c = self.client(("RSA",)).handshake()
        self.echo(c, b"first")
        r = c.resume()
        self.addCleanup(lambda: r.sock.close())
        self.assertTrue(r.resumed, r.describe())
        self.echo(r, b"resumed")
        s = r.resume(same_socket=True)
        self.assertTrue(s.resumed, s.describe())
        self.echo(s, b"again")
        # session_close_notify forgets the session: the next try is a full
        # handshake. The server's workers take datagrams side by side, so a
        # ClientHello from another port may overtake the alert: it is tried
        # again until the alert had its turn.
        s.close(1)
        session = w.Session(r.session.id, r.session.master, 3, 3, 8, 5)
        deadline = time.monotonic() + 5
        unknown = self.client(("RSA",), session=session).handshake()
        while unknown.resumed and time.monotonic() < deadline:
            unknown.close()
            unknown = self.client(("RSA",), session=session).handshake()
        self.assertFalse(unknown.resumed, unknown.describe())
        unknown.close()

    def test_dropped_and_repeated_flights(self):
        # The server's first flight is lost once, then its Finished flight.
        lost = [lambda d: d[:1] == b"\xC3", lambda d: d[:1] == b"\xC1"]

        def drop_once(datagram):
            if lost and lost[0](datagram):
                lost.pop(0)
                return []
            return [datagram]
        c = self.client(("DH_anon",), retransmit=FAST)
        c.incoming = drop_once
        c.handshake()
        self.assertEqual(lost, [])
        self.echo(c, b"after losses")
        c.close()
        # Every datagram arrives twice, both ways.
        d = self.client(("RSA_anon",), retransmit=FAST)
        d.outgoing = lambda datagram: [datagram, datagram]
        d.incoming = lambda datagram: [datagram, datagram]
        d.handshake()
        d.send(b"twice")
        self.assertEqual(d.recv(5), b"twice")
        self.assertIsNone(d.recv(0.5), "the repeated record was dropped by the server")
        d.close()

    def test_lost_last_flight_of_a_resumption(self):
        c = self.client(("DH_anon",), retransmit=FAST).handshake()
        session = c.session
        c.close()
        r = self.client(("DH_anon",), retransmit=FAST, session=session)
        dropped = []

        def drop_last_flight(datagram):
            if r._step == "server_finished" and not dropped:
                dropped.append(datagram)
                return []
            return [datagram]
        r.outgoing = drop_last_flight
        r.handshake()
        self.assertTrue(r.resumed, r.describe())
        self.assertEqual(len(dropped), 1)
        # The first record reaches a server still waiting: it keeps the
        # record and repeats its flight, the client sends its last flight
        # again, and the kept record is read once that flight completes the
        # handshake: nothing is lost.
        r.send(b"overtook the flight")
        self.assertEqual(r.recv(5), b"overtook the flight")
        self.echo(r, b"delivered")
        self.assertIsNone(r.recv(0.3), "the repeated last flight got no answer")
        r.close()

    def test_data_that_overtakes_the_last_flight_of_a_resumption(self):
        # The workers take datagrams side by side and the network may
        # reorder them: the first data record reaches the server before the
        # client's ChangeCipherSpec and Finished. Schedule: the last flight
        # is held back until the server has answered the data record (with
        # its repeated flight). The record is kept and read once the flight
        # arrives; the client's resend of its last flight gets no answer (no
        # exchange of repeats).
        c = self.client(("DH_anon",), retransmit=FAST).handshake()
        session = c.session
        c.close()
        r = self.client(("DH_anon",), retransmit=FAST, session=session)
        held, sent = [], []

        def hold_last_flight(datagram):
            sent.append(datagram)
            if r._step == "server_finished" and not r.established and not held and len(sent) == 2:
                held.append(datagram)
                return []
            return [datagram]

        def release_on_answer(datagram):
            if held and r.established:
                r.sock.sendto(held.pop(), (r.host, r.port))
            return [datagram]
        r.outgoing, r.incoming = hold_last_flight, release_on_answer
        r.handshake()
        self.assertTrue(r.resumed, r.describe())
        self.echo(r, b"ahead of the Finished")
        self.assertEqual(held, [])
        self.echo(r, b"after it")
        self.assertIsNone(r.recv(0.5), "nothing more comes")
        self.assertLessEqual(len(sent), 5, [d.hex() for d in sent])
        r.close()

    def test_wrong_finished_gets_decrypt_error_and_no_data_passes(self):
        c = self.client(("DH_anon",))
        c.tamper_finished = True
        with self.assertRaises(w.WtlsAlert, msg="the handshake with a wrong Finished completed") as caught:
            c.handshake()
        self.assertEqual((caught.exception.level, caught.exception.description), (w.FATAL, 51))
        # The alert's checksum covers the Finished record as sent.
        finished = w.parse_records(c.sent[-1])[-1].raw
        self.assertEqual(caught.exception.checksum, w.alert_checksum(finished))
        # The connection is gone: protected data under the handshake's keys is not taken.
        c.established, c.closed = True, False
        c.send(b"must not pass")
        reply = c.receive_datagram(5)
        self.assertEqual(reply[:7], bytes.fromhex("C2FFFF00060205"))
        self.assertIsNone(c.recv(0.3))

    def test_handshake_alerts(self):
        suites = (("RC5_CBC", "SHA"),)
        cases = [
            ("no common cipher suite", client_hello_record(("DH_anon",), (("IDEA_CBC", "SHA"),) if "IDEA_CBC" in w.BULK_IDS else ((9, 3),)), 40),
            ("only unusable MACs", client_hello_record(("DH_anon",), ((3, 0), (3, 4))), 40),
            ("no common key exchange", client_hello_record((11,), suites), 40),
            ("version 0", client_hello_record(("DH_anon",), suites, version=0), 70),
            ("unknown parameter index", w.encode_record(w.CT_HANDSHAKE, 0, w.handshake_message(
                w.CLIENT_HELLO, w.client_hello(bytes(16), b"", [w.key_exchange_id("DH_anon", 7)], (), suites))), 56),
            ("malformed ClientHello", w.encode_record(w.CT_HANDSHAKE, 0, b"\x01\x00\x03\x01\x02\x03"), 50),
        ]
        for name, datagram, description in cases:
            with self.subTest(name):
                level, desc, checksum, _ = self.alert_for(datagram)
                self.assertEqual((level, desc), (w.FATAL, description))
                self.assertEqual(checksum, w.alert_checksum(datagram))
        # The connection is gone after a fatal alert: the server no longer knows the port.
        s = raw_socket()
        self.alert_for(client_hello_record((11,), suites), s)
        level, desc, _, _ = self.alert_for(w.encode_record(w.CT_HANDSHAKE, 1, b"\x10\x00\x00"), s)
        self.assertEqual((level, desc), (w.CRITICAL, 5))
        s.close()

    def test_plain_records_cannot_end_an_established_connection(self):
        c = self.client(("DH_anon_512",)).handshake()
        for datagram in (w.encode_record(w.CT_ALERT, 9, bytes([w.FATAL, 10, 0, 0, 0, 0])),
                         w.encode_record(w.CT_HANDSHAKE, 9, w.handshake_message(w.FINISHED, bytes(12))),
                         w.encode_record(7, 9, b"junk"),
                         w.encode_record(w.CT_APPLICATION_DATA, 9, b"plain data")):
            c.send_datagram(datagram)
        self.echo(c, b"still open")
        self.assertIsNone(c.recv(0.3), "the plain records got no answer")
        # A protected fatal alert does end it. The server's workers take
        # datagrams side by side, so data sent right behind the alert may
        # still be echoed: data is sent again until the answer is the
        # no_connection alert.
        c.send_alert(w.FATAL, "internal_error")
        c.established, c.closed = True, False
        deadline = time.monotonic() + 5
        answer = b""
        while not answer.startswith(bytes.fromhex("C2FFFF00060205")) and time.monotonic() < deadline:
            c.send(b"after the alert")
            answer = c.receive_datagram(1) or b""
        self.assertEqual(answer[:7], bytes.fromhex("C2FFFF00060205"))

    def test_datagram_for_no_connection_gets_no_connection_alert(self):
        _, _, _, reply = self.alert_for(bytes([1, 2, 3, 4, 5]))
        self.assertEqual(reply, bytes.fromhex("C2FFFF0006020504020304"))


class RsaSizeTest(ServerTest):
    """A 512-bit identity: RSA_512 and RSA_768 may use it."""
    options = ("--rsa-bits", "512")

    def test_size_limited_rsa_suites(self):
        for kx in ("RSA_512", "RSA_768"):
            with self.subTest(kx=kx):
                c = self.client((kx,)).handshake()
                self.assertEqual(w.KEY_EXCHANGES[c.key_exchange][0], kx)
                self.echo(c, b"small key")
                c.close()


class AnonymousOnlyTest(ServerTest):
    """The anonymous list and a 1024-bit identity: RSA is never chosen."""
    options = ("--kx", "anonymous", "--suites", "128")

    def test_rsa_not_offered_and_128_bit_ciphers_only(self):
        c = self.client(("RSA", "DH_anon")).handshake()
        self.assertEqual(w.KEY_EXCHANGES[c.key_exchange][0], "DH_anon")
        c.close()
        level, desc, _, _ = self.alert_for(client_hello_record(("DH_anon",), (("RC5_CBC_56", "SHA_80"), ("DES_CBC", "SHA"))))
        self.assertEqual((level, desc), (w.FATAL, 40))


class CustomCacheTest(ServerTest):
    """Sessions kept by the caller through the six-entry callback table."""
    options = ("--custom-cache",)

    def test_resumption_through_callbacks(self):
        c = self.client(("DH_anon_768",)).handshake()
        self.assertEqual(c.session.id[:2], b"\xca\xce")
        r = c.resume()
        self.addCleanup(lambda: r.sock.close())
        self.assertTrue(r.resumed, r.describe())
        self.echo(r, b"from the caller's cache")
        r.close()


class FloodTest(ServerTest):
    """Small caps: 4 handshakes under way per source address, 10 in all."""
    options = ("--per-source", "4", "--total", "10", "--timeout", "2")

    def test_client_hello_flood_stays_within_the_caps(self):
        sockets = []
        try:
            for source in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"):
                for i in range(12):
                    s = raw_socket(source)
                    sockets.append(s)
                    s.sendto(client_hello_record(("DH_anon_512",), w.DEFAULT_SUITES, random=bytes([i]) * 16),
                             ("127.0.0.1", self.server.port))
                    s.recv(70000)  # each gets its server flight
                    connections, half_open = self.server.counts()
                    self.assertLessEqual(half_open, 10)
                    self.assertLessEqual(connections, 10)
            # The oldest were dropped: the first port's handshake is unknown now.
            level, desc, _, _ = self.alert_for(w.encode_record(w.CT_HANDSHAKE, 1, b"\x10\x00\x00"), sockets[0])
            self.assertEqual((level, desc), (w.CRITICAL, 5))
        finally:
            for s in sockets:
                s.close()
        # A real client still gets through, and completed connections do not count as half-open.
        c = self.client(("DH_anon",)).handshake()
        self.echo(c, b"still served")
        self.assertLessEqual(self.server.counts()[1], 10)
        session = c.session
        # After the timeout the purge frees connections and sessions.
        purged = []
        gwfixture.wait_for(lambda: purged.append(int(self.server.command("purge")[1])) or
                           self.server.counts() == (0, 0), timeout=10, what="the purge")
        self.assertGreater(sum(purged), 0)
        r = self.client(("DH_anon",), session=session).handshake()
        self.assertFalse(r.resumed, "an expired session is not resumed: %s" % r.describe())
        r.close()


def pcap(datagrams, sport=9203, dport=40000):
    """A pcap (raw IPv4) of UDP datagrams from sport to dport."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    for i, payload in enumerate(datagrams):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + udp
        out += struct.pack("<IIII", 1000 + i, 0, len(ip), len(ip)) + ip
    return out


class TsharkTest(ServerTest):
    # A ClientHello layout known to decode in tshark, with its key exchange and
    # cipher suite lists reversed: DH_anon, RSA_anon, RSA; DES_CBC/SHA_80,
    # 3DES_CBC_EDE/SHA, RC5_CBC/SHA_40, RC5_CBC/SHA.
    HELLO = bytes.fromhex(
        "C3 0000 002F 01 002C 01 3B9ACA00 0102030405060708090A0B0C 00 0009 020100 050100 080100 0000"
        " 08 0502 0603 0301 0303 01 00 02 03")

    @unittest.skipUnless(TSHARK, "tshark not installed")
    def test_server_flight_of_a_fixed_client_hello(self):
        s = raw_socket()
        s.sendto(self.HELLO, ("127.0.0.1", self.server.port))
        flight = s.recv(70000)
        s.close()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "server.pcap")
            with open(path, "wb") as f:
                f.write(pcap([flight]))
            tree = subprocess.run([TSHARK, "-r", path, "-V"], capture_output=True, text=True, timeout=60)
            self.assertEqual(tree.returncode, 0, tree.stderr)
            self.assertNotIn("Malformed", tree.stdout)
            self.assertIn("Server Hello", tree.stdout)
            fields = subprocess.run(
                [TSHARK, "-r", path, "-T", "fields", "-E", "separator=|", "-e", "wtls.rec_type",
                 "-e", "wtls.rec_seq", "-e", "wtls.handshake.type", "-e", "wtls.handshake.server_hello.key",
                 "-e", "wtls.handshake.server_hello.cipher.bulk", "-e", "wtls.handshake.server_hello.cipher.mac",
                 "-e", "wtls.handshake.server_hello.sequence_mode", "-e", "wtls.handshake.server_hello.refresh",
                 "-e", "wtls.handshake.certificate.type"],
                capture_output=True, text=True, timeout=60)
        row = fields.stdout.strip().split("|")
        self.assertEqual(row[0], "3,3,3")
        self.assertEqual(row[1], "0,1,2")
        self.assertEqual(row[2], "2,11,14")
        # Server order: RSA (the client's third key exchange), RC5_CBC/SHA (its last suite).
        self.assertEqual(row[3:8], ["0x03", "3", "3", "2", "5"])
        self.assertEqual(row[8], "2")


if __name__ == "__main__":
    gwfixture.main()
