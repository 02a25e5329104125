#!/usr/bin/env python3
"""Self-tests of the test WTLS client, without the gateway.

- The fixed vectors: RC5-32/12 blocks, DES and 3DES blocks, the master secret,
  key blocks per direction and after a key refresh, Finished, record MAC and
  padding, per-record IV and alert checksum.
- The record layer against itself: records protected by a client write state
  are opened by a second state made from the same secrets (the server's read
  side), across refresh epochs and for every bulk cipher and MAC.
- The encoding against tshark: a known ClientHello byte for byte, and the
  client's own ClientHello, client flight and alert in a pcap (UDP 9203) that
  tshark decodes without a malformed mark (skipped without tshark).
- Whole handshakes against a small in-process peer built from the same
  formulas (DH_anon, RSA_anon, RSA with an X.509 certificate; resumption;
  dropped and repeated flights; a wrong Finished; key refresh). It checks the
  client's flows, not its agreement with the gateway.
"""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwfixture import main  # noqa: E402
import wtlsclient as w  # noqa: E402
import wtlscrypto as wc  # noqa: E402

TSHARK = shutil.which("tshark")
# RC5-32/16 of a zero block under the zero 16-byte key, as this code computes it.
RC5_16_ZERO = "94612d0c3d764fc8"
CLIENT_RANDOM = bytes.fromhex("101112131415161718191a1b1c1d1e1f")
SERVER_RANDOM = bytes.fromhex("202122232425262728292a2b2c2d2e2f")
PRE_MASTER = bytes.fromhex("01" + "02" * 19)
MASTER = bytes.fromhex("4d02735127768fd83d456340bc19088d79cb7764")


class PrimitiveVectors(unittest.TestCase):
    def test_rc5_32_12_blocks_then_16_rounds_round_trip(self):
        vectors = [
            ("00000000000000000000000000000000", "0000000000000000", "21a5dbee154b8f6d"),
            ("915f4619be41b2516355a50110a9ce91", "21a5dbee154b8f6d", "f7c013ac5b2b8952"),
            ("783348e75aeb0f2fd7b169bb8dc16787", "f7c013ac5b2b8952", "2f42b3b70369fc92"),
            ("dc49db1375a5584f6485b413b5f12baf", "2f42b3b70369fc92", "65c178b284d197cc"),
            ("5269f149d41ba0152497574d7f153125", "65c178b284d197cc", "eb44e415da319824"),
        ]
        for key, plain, cipher in vectors:
            rc5 = wc.RC5(bytes.fromhex(key), rounds=12)
            self.assertEqual(rc5.encrypt_block(bytes.fromhex(plain)).hex(), cipher)
            self.assertEqual(rc5.decrypt_block(bytes.fromhex(cipher)).hex(), plain)
            rc5 = wc.RC5(bytes.fromhex(key), rounds=16)
            out = rc5.encrypt_block(bytes.fromhex(plain))
            self.assertNotEqual(out.hex(), cipher)
            self.assertEqual(rc5.decrypt_block(out).hex(), plain)
        # The 16-round value this code gives for the first key (regression value, not a published one).
        self.assertEqual(wc.RC5(bytes(16), 16).encrypt_block(bytes(8)).hex(), RC5_16_ZERO)

    def test_des_and_3des_blocks(self):
        for key, plain, cipher in [
            ("133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"),
            ("0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"),
            ("FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"),
            ("3000000000000000", "1000000000000001", "958E6E627A05557B"),
            ("0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"),
            ("0E329232EA6D0D73", "8787878787878787", "0000000000000000"),
        ]:
            des = wc.DES(bytes.fromhex(key))
            self.assertEqual(des.encrypt_block(bytes.fromhex(plain)).hex().upper(), cipher)
            self.assertEqual(des.decrypt_block(bytes.fromhex(cipher)).hex().upper(), plain)
        tdes = wc.TripleDES(bytes.fromhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"))
        data = b"The qufck brown fox jump"  # the published example text, typo included
        out = b"".join(tdes.encrypt_block(data[i:i + 8]) for i in range(0, 24, 8))
        self.assertEqual(out.hex(), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900")
        self.assertEqual(tdes.decrypt_block(out[:8]), data[:8])

    def test_cbc_round_trip_and_hmac(self):
        for cipher in (wc.RC5(bytes(range(16))), wc.DES(bytes(range(8))), wc.TripleDES(bytes(range(24)))):
            data = bytes(range(40))
            enc = wc.cbc_encrypt(cipher, b"ivivivi!", data)
            self.assertEqual(wc.cbc_decrypt(cipher, b"ivivivi!", enc), data)
            self.assertNotEqual(enc[8:16], cipher.encrypt_block(data[8:16]))
        # RFC 2202 case 2 for both digests.
        self.assertEqual(wc.hmac_digest("sha1", b"Jefe", b"what do ya want for nothing?").hex(),
                         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")
        self.assertEqual(wc.hmac_digest("md5", b"Jefe", b"what do ya want for nothing?").hex(),
                         "750c783e6ab0b503eaa86e310a5db738")


class DerivationVectors(unittest.TestCase):
    def test_master_key_blocks_refresh_and_finished(self):
        self.assertEqual(w.master_secret("sha1", PRE_MASTER, CLIENT_RANDOM, SERVER_RANDOM), MASTER)
        cases = [
            ("client", 0, "23690eed8f0dc4f821612e563c2bbce0125c83cd", "1cf34c41bea5d02cec8589c796c0e683",
             "aa624e7fe3d33f95"),
            ("server", 0, "7aa603ff5970ee1009d4b8c0a6e3b4db9708ef7a", "005d2dd70dca47a4bec9b9d9ea64de0c",
             "61fb98ff0c8fe75f"),
            ("client", 32, "23045863a8d1857d0d28df72a43c53b0f911cd48", "c06ecd7a8102a1a6b2c7b095c68f4b84",
             "65b28f59a149aace"),
        ]
        for writer, seq, mac, key, iv in cases:
            got = w.key_block("sha1", MASTER, writer, seq, CLIENT_RANDOM, SERVER_RANDOM, 3, 3)
            self.assertEqual([x.hex() for x in got], [mac, key, iv], (writer, seq))
        # Records 32..63 use the epoch-32 block; 31 still the first one (key_refresh 5).
        state = w.DirectionState("client", MASTER, CLIENT_RANDOM, SERVER_RANDOM, 3, 3, 5)
        self.assertEqual(state.keys(31)[3].hex(), "1cf34c41bea5d02cec8589c796c0e683")
        self.assertEqual(state.keys(63)[3].hex(), "c06ecd7a8102a1a6b2c7b095c68f4b84")
        self.assertEqual(w.finished_data("sha1", MASTER, "client", bytes.fromhex("0100020102")).hex(),
                         "cc57b06b5b0bed45e5e8564d")

    def test_record_mac_padding_iv_and_alert_checksum(self):
        secret = bytes.fromhex("23690eed8f0dc4f821612e563c2bbce0125c83cd")
        full = "78f5d916612e8069fb4d09a261e39b26de57c9c8"
        for mac_id, want in ((3, full), (2, full[:20]), (1, full[:10])):
            self.assertEqual(w.record_mac("sha1", secret, w.MACS[mac_id][3], 0, 0xE4, b"hi").hex(), want)
        self.assertEqual(w.block_padding(2 + 20), b"\x01\x01")
        self.assertEqual(w.block_padding(24), b"\x07" * 8)
        # The protected record decrypts to "hi" || MAC || 01 01 (24 bytes).
        state = w.DirectionState("client", MASTER, CLIENT_RANDOM, SERVER_RANDOM, 3, 3, 5)
        rec = w.parse_records(state.protect(w.CT_APPLICATION_DATA, 0, b"hi"))[0]
        self.assertEqual((rec.header, rec.seq, len(rec.payload)), (0xE4, 0, 24))
        mac_secret, cipher, iv, _ = state.keys(0)
        plain = wc.cbc_decrypt(cipher, w.record_iv(iv, 0), rec.payload)
        self.assertEqual(plain, b"hi" + bytes.fromhex(full) + b"\x01\x01")
        self.assertEqual(w.record_iv(bytes.fromhex("0102030405060708"), 0x1234).hex(), "133611301732153c")
        self.assertEqual(w.alert_checksum(bytes.fromhex("010203040506070809")).hex(), "0d04040c")


class RecordRoundTrip(unittest.TestCase):
    """The client's write state against a mirror read state (what the server keeps)."""

    def pair(self, bulk, mac, refresh):
        args = (MASTER, CLIENT_RANDOM, SERVER_RANDOM, bulk, mac, refresh)
        return w.DirectionState("client", *args), w.DirectionState("client", *args)

    def test_every_cipher_and_mac_across_refresh_epochs(self):
        for bulk in sorted(w.BULK):
            for mac in (1, 2, 3, 5, 6, 7):
                writer, reader = self.pair(bulk, mac, 2)
                for seq in range(0, 10):
                    data = bytes([seq]) * seq
                    rec = w.parse_records(writer.protect(w.CT_APPLICATION_DATA, seq, data))[0]
                    self.assertEqual(reader.open(rec), data, (bulk, mac, seq))

    def test_epoch_keys_differ_and_reorder_loss_and_duplicates(self):
        writer, reader = self.pair(3, 3, 5)
        records = {seq: w.parse_records(writer.protect(w.CT_APPLICATION_DATA, seq, b"n%d" % seq))[0]
                   for seq in (0, 1, 31, 32, 33, 64, 65535)}
        self.assertNotEqual(writer.keys(31)[3], writer.keys(32)[3])
        # Lost and reordered records: each opens from its own number.
        for seq in (65535, 33, 0, 64, 32, 31):
            self.assertEqual(reader.open(records[seq]), b"n%d" % seq)
        self.assertIsNone(reader.open(records[33]), "a repeated record is dropped")
        # Tampering: ciphertext, header byte, sequence number; the list of accepted numbers is unchanged.
        rec = records[1]
        bad = [w.Record(rec.header, rec.seq, rec.payload[:-1] + bytes([rec.payload[-1] ^ 1]), b""),
               w.Record(rec.header & ~w.HDR_LENGTH, rec.seq, rec.payload, b""),
               w.Record(rec.header, 2, rec.payload, b""),
               w.Record(rec.header, rec.seq, rec.payload[:-3], b"")]
        for r in bad:
            self.assertIsNone(reader.open(r))
        self.assertEqual(reader.open(rec), b"n1")

    def test_server_direction_is_separate(self):
        args = (MASTER, CLIENT_RANDOM, SERVER_RANDOM, 3, 3, 5)
        rec = w.parse_records(w.DirectionState("client", *args).protect(w.CT_APPLICATION_DATA, 0, b"x"))[0]
        self.assertIsNone(w.DirectionState("server", *args).open(rec))

    def test_record_framing(self):
        recs = w.parse_records(bytes.fromhex("C2FFFF0006020511223344" "42000502051122334402020511223344"))
        self.assertEqual([(r.content_type, r.seq, r.payload.hex()) for r in recs],
                         [(2, 0xFFFF, "020511223344"), (2, 5, "02051122334402020511223344")])
        # Without the length field a record runs to the end of the datagram.
        self.assertEqual(w.parse_records(bytes.fromhex("02020511223344"))[0].payload.hex(), "020511223344")
        with self.assertRaises(ValueError):
            w.parse_records(bytes.fromhex("C2FFFF00060205"))


class ServerMessageParsing(unittest.TestCase):
    """Server datagrams that tshark is known to decode field by field."""

    def test_server_hello_and_done_in_one_record_then_an_alert(self):
        datagram = bytes.fromhex(
            "C30000002202001C013B9ACA00202122232425262728292A2B04DEADBEEF0103030002030E0000"
            "42000101" "0000000000")
        hs, alert = w.parse_records(datagram)
        (t1, b1, _), (t2, b2, _) = w.parse_handshake_messages(hs.payload)
        self.assertEqual((t1, t2, b2), (w.SERVER_HELLO, w.SERVER_HELLO_DONE, b""))
        hello = w.ServerHello(b1)
        self.assertEqual((hello.version, hello.session_id.hex(), hello.client_key_id, hello.bulk, hello.mac,
                          hello.compression, hello.sequence_mode, hello.key_refresh),
                         (1, "deadbeef", 1, 3, 3, 0, 2, 3))
        self.assertEqual((alert.content_type, alert.seq, alert.payload.hex()), (w.CT_ALERT, 1, "010000000000"))

    def test_certificates_wtls_and_x509(self):
        body = bytes.fromhex("00AA 01 01 02 01 0004 02 4341 3B9ACA00 3C000000 01 0004 0A 67772E6578616D706C65 "
                             "02 00 0003 010001 0040".replace(" ", "")) + bytes(range(64)) + b"\x00\x40" + bytes(64)
        [(fmt, cert)] = w.parse_certificates(body)
        self.assertEqual(fmt, 1)
        self.assertEqual(w.certificate_rsa_key(fmt, cert), (int.from_bytes(bytes(range(64)), "big"), 65537))
        self.assertEqual(w.parse_certificates(bytes.fromhex("000C020005300302010002000130")),
                         [(2, bytes.fromhex("3003020100")), (2, bytes.fromhex("30"))])
        for broken in ("00AB" + body[2:].hex(), "0000", "000103", "0003020005"):
            with self.assertRaises(ValueError):
                w.parse_certificates(bytes.fromhex(broken))
        n, e, _ = make_rsa(512, random.Random(1))
        self.assertEqual(wc.x509_rsa_public_key(x509_certificate(n, e)), (n, e))


KNOWN_CLIENT_HELLO = (
    "C3 0000 002F 01 002C 01 3B9ACA00 0102030405060708090A0B0C 00 0009 080100 050100 020100 0000 08 "
    "0303 0301 0603 0502 01 00 02 03")


def pcap(datagrams, sport=40000, dport=9203):
    """A pcap (raw IPv4 link type) with one UDP datagram per payload, 127.0.0.1 both ends."""
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
    for i, payload in enumerate(datagrams):
        udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                                   bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])))
        csum = sum(struct.unpack(">10H", bytes(ip)))
        csum = (csum & 0xFFFF) + (csum >> 16)
        ip[10:12] = struct.pack(">H", ~csum & 0xFFFF)
        packet = bytes(ip) + udp
        out += struct.pack("<IIII", 1000000000 + i, 0, len(packet), len(packet)) + packet
    return bytes(out)


class ClientHelloEncoding(unittest.TestCase):
    def hello_record(self):
        hello = w.client_hello(bytes.fromhex("3B9ACA00") + bytes(range(1, 13)), b"",
                               [w.key_exchange_id(k) for k in ("RSA", "RSA_anon", "DH_anon")], (),
                               [("RC5_CBC", "SHA"), ("RC5_CBC", "SHA_40"), ("3DES_CBC_EDE", "SHA"),
                                ("DES_CBC", "SHA_80")], key_refresh=3)
        return w.encode_record(w.CT_HANDSHAKE, 0, w.handshake_message(w.CLIENT_HELLO, hello))

    def test_known_client_hello_byte_for_byte(self):
        self.assertEqual(self.hello_record(), bytes.fromhex(KNOWN_CLIENT_HELLO.replace(" ", "")))

    @unittest.skipUnless(TSHARK, "tshark not installed")
    def test_tshark_decodes_client_datagrams_without_malformed_mark(self):
        client = w.WtlsClient(key_exchanges=("DH_anon_512", "RSA_anon", "RSA_768"),
                              suites=(("RC5_CBC", "SHA"), ("3DES_CBC_EDE", "SHA"), ("DES_CBC", "MD5_80")),
                              session=w.Session(bytes(range(8)), MASTER, 3, 3, 2, 5))
        try:
            client.client_random = CLIENT_RANDOM
            hello = w.handshake_message(w.CLIENT_HELLO, w.client_hello(
                CLIENT_RANDOM, bytes(range(8)), [w.key_exchange_id(k) for k in client.key_exchanges], (),
                client.suites))
            hello_record = client._record(w.CT_HANDSHAKE, hello)
            alert = client._record(w.CT_ALERT, bytes([1, 0]) + bytes(4))
            # The second flight as the client sends it: ClientKeyExchange, ChangeCipherSpec, protected Finished.
            client.server_random, client.master = SERVER_RANDOM, MASTER
            client.bulk, client.mac, client.key_refresh = 3, 3, 5
            client._make_pending()
            flight = client._record(w.CT_HANDSHAKE, w.handshake_message(w.CLIENT_KEY_EXCHANGE, b"\x00\x02\x05\x06"))
            flight += client._change_cipher_spec()
            flight += client._record(w.CT_HANDSHAKE, w.handshake_message(w.FINISHED, bytes(12)))
        finally:
            client.sock.close()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "client.pcap")
            with open(path, "wb") as f:
                f.write(pcap([hello_record, alert, flight]))
            tree = subprocess.run([TSHARK, "-r", path, "-V"], capture_output=True, text=True, timeout=60)
            self.assertEqual(tree.returncode, 0, tree.stderr)
            self.assertNotIn("Malformed", tree.stdout)
            if os.environ.get("WTLS_SHOW_TREE"):
                print(tree.stdout)
            self.assertIn("Client Hello", tree.stdout)
            fields = subprocess.run(
                [TSHARK, "-r", path, "-T", "fields", "-E", "separator=|", "-e", "wtls.rec_type", "-e", "wtls.rec_seq",
                 "-e", "wtls.rec_cipher", "-e", "wtls.handshake.client_hello.key.key_exchange.suite",
                 "-e", "wtls.handshake.client_hello.cipher", "-e", "wtls.handshake.client_hello.sequence_mode",
                 "-e", "wtls.handshake.client_hello.refresh", "-e", "wtls.alert.level", "-e", "wtls.alert.description"],
                capture_output=True, text=True, timeout=60)
            rows = [line.split("|") for line in fields.stdout.splitlines()]
        self.assertEqual(rows[0][:2], ["3", "0"])
        self.assertEqual(rows[0][3], "3,5,10")
        self.assertEqual(rows[0][5:7], ["2", "5"])
        self.assertEqual(rows[0][4], "RC5 CBC, SHA,3DES CBC cwEDE40, SHA,DES CBC, MD5 80")
        self.assertEqual(rows[1][:2], ["2", "1"])
        self.assertEqual(rows[1][7:9], ["1", "0"])
        self.assertEqual(rows[2][:2], ["3,1,3", "2,3,0"])
        self.assertIn("Record Ciphered", tree.stdout)


# --- a small peer for the handshake flows ---

def is_probable_prime(n, rounds=20):
    if n < 4:
        return n in (2, 3)
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    rng = random.Random(n)
    for _ in range(rounds):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def make_prime(bits, rng):
    while True:
        n = rng.getrandbits(bits) | (1 << (bits - 1)) | (3 << 0)
        if is_probable_prime(n):
            return n


def make_rsa(bits, rng):
    e = 65537
    while True:
        p, q = make_prime(bits // 2, rng), make_prime(bits - bits // 2, rng)
        n = p * q
        phi = (p - 1) * (q - 1)
        if n.bit_length() == bits and p != q and phi % e:
            return n, e, pow(e, -1, phi)


def der(tag, content):
    n = len(content)
    if n < 128:
        return bytes([tag, n]) + content
    size = (n.bit_length() + 7) // 8
    return bytes([tag, 0x80 | size]) + n.to_bytes(size, "big") + content


def der_int(v):
    b = wc.int_bytes(v)
    return der(0x02, (b"\x00" + b) if b[0] & 0x80 else b)


def x509_certificate(n, e):
    """A structurally valid X.509 certificate carrying (n, e); the signature is filler."""
    alg = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010105")) + b"\x05\x00")
    name = der(0x30, der(0x31, der(0x30, der(0x06, b"\x55\x04\x03") + der(0x0C, b"gw.test"))))
    validity = der(0x30, der(0x17, b"250101000000Z") + der(0x17, b"350101000000Z"))
    spki = der(0x30, der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + b"\x05\x00") +
               der(0x03, b"\x00" + der(0x30, der_int(n) + der_int(e))))
    tbs = der(0x30, der(0xA0, der_int(2)) + der_int(7) + alg + name + validity + name + spki)
    return der(0x30, tbs + alg + der(0x03, b"\x00" + bytes(64)))


class PeerConnection:
    def __init__(self):
        self.plain_seen = set()
        self.write_seq = 0
        self.read_state = self.write_state = self.pending_read = self.pending_write = None
        self.messages = bytearray()
        self.client_random = None
        self.first_flight = self.last_flight = None
        self.done = False


class Peer(threading.Thread):
    """A WTLS server side for the client's self-tests, on a loopback port.
    Echoes application data as b"echo:" + data."""

    def __init__(self, keys, kx_order=(8, 5, 2, 9, 6, 3, 10, 7, 4), suites=((3, 3), (6, 3), (5, 3)),
                 key_refresh=5):
        super().__init__(daemon=True)
        self.keys, self.kx_order, self.suite_order, self.key_refresh = keys, kx_order, suites, key_refresh
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.conns, self.sessions = {}, {}
        self.drop = []  # predicates on outgoing datagrams; each drops one matching datagram
        self.mutate_flight = None  # messages of a full first flight -> what is sent instead
        self.bad_finished = False
        self.received = []
        self.lock = threading.Lock()
        self.running = True

    def stop(self):
        self.running = False
        self.sock.close()

    def run(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(70000)
            except OSError:
                return
            with self.lock:
                self.received.append(data)
                try:
                    self.handle(data, peer)
                except Exception as e:  # a test peer reports and goes on
                    print("peer error:", repr(e), file=sys.stderr)

    def out(self, peer, datagram):
        for i, pred in enumerate(self.drop):
            if pred(datagram):
                del self.drop[i]
                return
        self.sock.sendto(datagram, peer)

    def record(self, c, ct, body):
        seq = c.write_seq
        c.write_seq += 1
        if c.write_state is None:
            return w.encode_record(ct, seq, body)
        return c.write_state.protect(ct, seq, body)

    def alert(self, c, peer, level, desc, cause):
        self.out(peer, self.record(c, w.CT_ALERT, bytes([level, desc]) + w.alert_checksum(cause)))

    def handle(self, data, peer):
        records = w.parse_records(data)
        c = self.conns.get(peer)
        first = records[0] if records else None
        if first is not None and not first.ciphered and first.content_type == w.CT_HANDSHAKE and \
                first.payload[:1] == bytes([w.CLIENT_HELLO]):
            rnd = first.payload[4:20]
            if c is not None and c.client_random == rnd:
                self.out(peer, c.first_flight)
                return
            c = self.conns[peer] = PeerConnection()
        if c is None:
            self.out(peer, bytes.fromhex("C2FFFF00060205") + w.alert_checksum(data))
            return
        for rec in records:
            if rec.ciphered:
                if c.read_state is None:
                    continue
                frag = c.read_state.open(rec)
                if frag is None:
                    continue
            else:
                if rec.seq in c.plain_seen:
                    if c.done and c.last_flight and rec.content_type == w.CT_HANDSHAKE:
                        self.out(peer, c.last_flight)
                        return
                    continue
                c.plain_seen.add(rec.seq)
                frag = rec.payload
            if rec.content_type == w.CT_HANDSHAKE:
                for msg_type, body, raw in w.parse_handshake_messages(frag):
                    if not self.on_message(c, peer, msg_type, body, raw, rec):
                        return
            elif rec.content_type == w.CT_CHANGE_CIPHER_SPEC:
                c.read_state = c.pending_read
            elif rec.content_type == w.CT_ALERT:
                self.conns.pop(peer, None)
                return
            elif rec.content_type == w.CT_APPLICATION_DATA and rec.ciphered and c.done:
                self.out(peer, self.record(c, w.CT_APPLICATION_DATA, b"echo:" + frag))

    def on_message(self, c, peer, msg_type, body, raw, rec):
        if msg_type == w.CLIENT_HELLO:
            return self.on_hello(c, peer, body, raw)
        if msg_type == w.CLIENT_KEY_EXCHANGE:
            c.messages += raw
            family = w.KEY_EXCHANGES[c.kx][1]
            if family == "dh":
                p, g, x = c.dh
                yc = int.from_bytes(w.Reader(body).vec16(), "big")
                pre = wc.dh_shared(p, x, yc)
            else:
                n, e, d = c.rsa
                block = body[2:] if int.from_bytes(body[:2], "big") == len(body) - 2 else body
                pre = wc.pkcs1_v15_decrypt(n, d, block)
                if pre is None or len(pre) != 20 or pre[0] != 1:
                    pre = os.urandom(20)
            c.master = w.master_secret(c.hash, pre, c.client_random, c.server_random)
            self.make_pending(c)
            return True
        if msg_type == w.FINISHED and rec.ciphered:
            expected = w.finished_data(c.hash, c.master, "client", bytes(c.messages))
            if body != expected:
                self.alert(c, peer, w.FATAL, 51, rec.raw)
                self.conns.pop(peer, None)
                return False
            c.messages += raw
            if not c.resumed:
                verify = w.finished_data(c.hash, c.master, "server", bytes(c.messages))
                if self.bad_finished:
                    verify = bytes(12)
                fin = w.handshake_message(w.FINISHED, verify)
                ccs = self.record(c, w.CT_CHANGE_CIPHER_SPEC, b"\x01")
                c.write_state, c.write_seq = c.pending_write, 0
                c.last_flight = ccs + self.record(c, w.CT_HANDSHAKE, fin)
                self.out(peer, c.last_flight)
                self.sessions[c.session_id] = (c.master, c.kx)
            c.done = True
            return True
        return True

    def make_pending(self, c):
        args = (c.master, c.client_random, c.server_random, c.bulk, c.mac, self.key_refresh)
        c.pending_read = w.DirectionState("client", *args)
        c.pending_write = w.DirectionState("server", *args)

    def on_hello(self, c, peer, body, raw):
        r = w.Reader(body)
        r.u8()
        c.client_random = r.take(16)
        session_id = r.vec8()
        keys = w.Reader(r.vec16())
        offered = []
        while keys.pos < len(keys.data):
            suite, index = keys.u8(), keys.u8()
            if index == 255:
                keys.vec16()
            w.skip_identifier(keys)
            offered.append(suite)
        r.vec16()
        pairs = r.vec8()
        pairs = [(pairs[i], pairs[i + 1]) for i in range(0, len(pairs), 2)]
        c.messages += raw
        c.server_random = os.urandom(16)
        suite = next((s for s in self.suite_order if s in pairs), None)
        kx = next((k for k in self.kx_order if k in offered), None)
        if suite is None or kx is None:
            self.alert(c, peer, w.FATAL, 40, raw)
            return False
        c.bulk, c.mac = suite
        c.hash = w.suite_hash(c.mac)
        cached = self.sessions.get(session_id) if session_id else None
        c.resumed = cached is not None
        if c.resumed:
            c.master, c.kx = cached
            sid = session_id
        else:
            c.kx = kx
            sid = os.urandom(8)
        hello = bytes([1]) + c.server_random + bytes([len(sid)]) + sid + \
            bytes([offered.index(c.kx) + 1 if c.kx in offered else 1, c.bulk, c.mac, 0, 2, self.key_refresh])
        msgs = [w.handshake_message(w.SERVER_HELLO, hello)]
        if c.resumed:
            c.messages += msgs[0]
            self.make_pending(c)
            flight = self.record(c, w.CT_HANDSHAKE, msgs[0]) + self.record(c, w.CT_CHANGE_CIPHER_SPEC, b"\x01")
            c.write_state, c.write_seq = c.pending_write, 0
            fin = w.handshake_message(w.FINISHED, w.finished_data(c.hash, c.master, "server", bytes(c.messages)))
            c.messages += fin
            flight += self.record(c, w.CT_HANDSHAKE, fin)
            c.first_flight = c.last_flight = flight
            self.out(peer, flight)
            return True
        name, family, size = w.KEY_EXCHANGES[kx]
        if family == "rsa":
            c.rsa = self.keys["identity"]
            cert = self.keys["certificate"]
            msgs.append(w.handshake_message(w.CERTIFICATE, (3 + len(cert)).to_bytes(2, "big") + b"\x02" +
                                            len(cert).to_bytes(2, "big") + cert))
        elif family == "rsa_anon":
            c.rsa = n, e, _ = self.keys["rsa%d" % size]
            en, nn = wc.int_bytes(e), wc.int_bytes(n)
            msgs.append(w.handshake_message(w.SERVER_KEY_EXCHANGE, b"\x00" + len(en).to_bytes(2, "big") + en +
                                            len(nn).to_bytes(2, "big") + nn))
        else:
            p, g = self.keys["dh%d" % size]
            x, y = wc.dh_keypair(p, g)
            c.dh = (p, g, x)
            pb, gb, yb = wc.int_bytes(p), wc.int_bytes(g), wc.int_bytes(y)
            params = len(pb).to_bytes(2, "big") + pb + len(gb).to_bytes(2, "big") + gb
            msgs.append(w.handshake_message(w.SERVER_KEY_EXCHANGE, b"\xff" + len(params).to_bytes(2, "big") +
                                            params + len(yb).to_bytes(2, "big") + yb))
        msgs.append(w.handshake_message(w.SERVER_HELLO_DONE, b""))
        if self.mutate_flight:
            msgs = self.mutate_flight(msgs)
        for m in msgs:
            c.messages += m
        c.first_flight = b"".join(self.record(c, w.CT_HANDSHAKE, m) for m in msgs)
        self.out(peer, c.first_flight)
        c.session_id = sid
        return True


KEYS = {}


def peer_keys():
    if not KEYS:
        rng = random.Random(20240)
        identity = make_rsa(768, rng)
        KEYS.update(identity=identity, certificate=x509_certificate(identity[0], identity[1]),
                    rsa512=make_rsa(512, rng), rsa768=make_rsa(768, rng),
                    dh512=(make_prime(512, rng), 2), dh768=(make_prime(768, rng), 2))
    return KEYS


FAST = (0.3, 0.6, 1.2, 2.4)


class HandshakeFlows(unittest.TestCase):
    def setUp(self):
        self.peer = Peer(peer_keys())
        self.peer.start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.peer.stop()

    def client(self, kx, suite=("RC5_CBC", "SHA"), **options):
        options.setdefault("retransmit", FAST)
        c = w.WtlsClient(port=self.peer.port, key_exchanges=kx, suites=(suite,), **options)
        self.clients.append(c)
        return c

    def test_full_handshakes_every_family_and_cipher_with_data_both_ways(self):
        cases = [(("DH_anon",), ("RC5_CBC", "SHA")), (("DH_anon_512",), ("3DES_CBC_EDE", "SHA")),
                 (("RSA_anon",), ("DES_CBC", "SHA")), (("RSA_anon_512",), ("RC5_CBC", "SHA")),
                 (("RSA",), ("3DES_CBC_EDE", "SHA")), (("RSA_768",), ("DES_CBC", "SHA")),
                 (("RSA_anon_768",), ("RC5_CBC_56", "SHA_80")), (("DH_anon_768",), ("RC5_CBC", "MD5"))]
        for kx, suite in cases:
            with self.subTest(kx=kx, suite=suite):
                self.peer.suite_order = (w.suite_ids(suite),)
                c = self.client(kx, suite).handshake()
                self.assertTrue(c.established)
                self.assertFalse(c.resumed)
                self.assertEqual((w.KEY_EXCHANGES[c.key_exchange][0], c.bulk, c.mac), (kx[0],) + w.suite_ids(suite))
                for text in (b"one", b"", b"x" * 100):
                    c.send(text)
                    self.assertEqual(c.recv(5), b"echo:" + text)
                c.close()

    def test_server_choice_among_several_offers(self):
        self.peer.kx_order = (5, 2)
        c = self.client(("DH_anon", "RSA_anon"))
        c.suites = [(6, 3), (3, 3)]
        c.handshake()
        self.assertEqual((c.key_exchange, c.server_hello.client_key_id, c.bulk), (5, 2, 3))

    def test_resume_session_abbreviated(self):
        c = self.client(("DH_anon",)).handshake()
        r = c.resume(retransmit=FAST)
        self.clients.append(r)
        self.assertTrue(r.resumed)
        self.assertEqual(r.session.id, c.session.id)
        self.assertNotEqual(r.client_random, c.client_random)
        r.send(b"again")
        self.assertEqual(r.recv(5), b"echo:again")
        # Resuming from the same socket works too, and an unknown session gives a full handshake.
        r2 = r.resume(same_socket=True, retransmit=FAST)
        self.clients.append(r2)
        self.assertTrue(r2.resumed)
        unknown = self.client(("DH_anon",), session=w.Session(b"12345678", bytes(20), 3, 3, 2, 5)).handshake()
        self.assertFalse(unknown.resumed)

    def test_dropped_and_repeated_flights(self):
        # The server's first flight and its Finished flight are each lost once.
        self.peer.drop = [lambda d: d[:1] == b"\xC3", lambda d: d[:1] == b"\xC1"]
        c = self.client(("RSA_anon",)).handshake()
        self.assertEqual(self.peer.drop, [])
        hellos = [d for d in self.peer.received if d[5:6] == bytes([w.CLIENT_HELLO])]
        self.assertGreaterEqual(len(hellos), 2)
        self.assertEqual(set(hellos), {hellos[0]}, "a retransmitted flight repeats its bytes")
        c.send(b"ok")
        self.assertEqual(c.recv(5), b"echo:ok")
        # Every datagram sent twice: the repeats change nothing.
        d = self.client(("DH_anon",))
        d.outgoing = lambda datagram: [datagram, datagram]
        d.incoming = lambda datagram: [datagram, datagram]
        d.handshake()
        d.send(b"twice")
        self.assertEqual(d.recv(5), b"echo:twice")
        self.assertIsNone(d.recv(0.3), "the repeated record was dropped by the peer, its echo by the client")

    def test_records_delivered_in_reverse_order(self):
        c = self.client(("RSA",))
        c.incoming = lambda datagram: [r.raw for r in reversed(w.parse_records(datagram))]
        c.handshake()
        c.send(b"r")
        self.assertEqual(c.recv(5), b"echo:r")

    def test_faulty_server_flights_are_refused_with_the_right_alert(self):
        def set_byte(index, offset, value):
            def mutate(msgs):
                m = bytearray(msgs[index])
                m[offset] = value
                msgs[index] = bytes(m)
                return msgs
            return mutate

        def dh_value(y):
            def mutate(msgs):
                p, g, _ = w.parse_dh_key_exchange(msgs[1][3:])
                pb, gb, yb = wc.int_bytes(p), wc.int_bytes(g), wc.int_bytes(y(p))
                params = len(pb).to_bytes(2, "big") + pb + len(gb).to_bytes(2, "big") + gb
                msgs[1] = w.handshake_message(w.SERVER_KEY_EXCHANGE, b"\xff" + len(params).to_bytes(2, "big") + params +
                                              len(yb).to_bytes(2, "big") + yb)
                return msgs
            return mutate

        sh_bulk = 3 + 1 + 16 + 1 + 8 + 1
        cases = [
            ("suite not offered", ("DH_anon",), set_byte(0, sh_bulk, 5), None, 40),
            ("sequence mode off", ("DH_anon",), set_byte(0, sh_bulk + 3, 0), None, 47),
            ("client_key_id 0", ("DH_anon",), set_byte(0, sh_bulk - 1, 0), None, 47),
            ("DH value 1", ("DH_anon",), dh_value(lambda p: 1), None, 47),
            ("DH value p - 1", ("DH_anon",), dh_value(lambda p: p - 1), None, 47),
            ("no ServerKeyExchange", ("DH_anon",), lambda msgs: [msgs[0], msgs[2]], None, 10),
            ("ServerHello cut", ("DH_anon",), lambda msgs: [msgs[0][:3] + msgs[0][3:-1]] + msgs[1:], None, 50),
            ("512 suite with a 768-bit key", ("RSA_anon_512",), None, "rsa512", 40),
        ]
        keys = peer_keys()
        for name, kx, mutate, swap, alert in cases:
            with self.subTest(name):
                self.peer.mutate_flight = mutate
                self.peer.keys = dict(keys, rsa512=keys["rsa768"]) if swap else keys
                c = self.client(kx)
                with self.assertRaises(w.WtlsError):
                    c.handshake()
                self.assertEqual(c.sent_alerts, [(w.FATAL, alert)])
                self.assertFalse(c.established)

    def test_wrong_server_finished_is_refused(self):
        self.peer.bad_finished = True
        c = self.client(("DH_anon",))
        with self.assertRaises(w.WtlsError):
            c.handshake()
        self.assertEqual(c.sent_alerts, [(w.FATAL, 51)])
        self.assertFalse(c.established)

    def test_last_sequence_number_closes(self):
        c = self.client(("DH_anon",)).handshake()
        c._write_seq = 65534
        c.send(b"last")
        self.assertEqual(c.recv(5), b"echo:last")
        with self.assertRaises(w.WtlsError):
            c.send(b"more")
        self.assertTrue(c.closed)
        self.assertEqual(c.sent_alerts, [(w.WARNING, 0)])

    def test_wrong_finished_gets_decrypt_error(self):
        c = self.client(("DH_anon",))
        c.tamper_finished = True
        with self.assertRaises(w.WtlsAlert) as caught:
            c.handshake()
        self.assertEqual((caught.exception.level, caught.exception.description), (w.FATAL, 51))
        self.assertIsNotNone(caught.exception.cause, "the checksum names the client's Finished record")
        self.assertFalse(c.established)
        with self.assertRaises(w.WtlsError):
            c.send(b"no")

    def test_key_refresh_both_directions(self):
        self.peer.key_refresh = 1
        c = self.client(("DH_anon",)).handshake()
        self.assertEqual(c.key_refresh, 1)
        for i in range(12):
            c.send(b"%d" % i)
            self.assertEqual(c.recv(5), b"echo:%d" % i)
        self.assertGreater(len(c._write_state._epochs), 2)

    def test_no_connection_alert_with_checksum(self):
        c = self.client(("DH_anon",))
        stray = bytes.fromhex("E4000100080102030405060708")
        c.send_datagram(stray)
        with self.assertRaises(w.WtlsAlert) as caught:
            c.recv(5)
        self.assertEqual((caught.exception.level, caught.exception.description), (w.CRITICAL, 5))
        self.assertEqual(caught.exception.cause, stray)

    def test_no_answer_is_reported_after_four_tries(self):
        self.peer.drop = [lambda d: True] * 10
        c = self.client(("DH_anon",), retransmit=(0.1, 0.1, 0.1, 0.1))
        with self.assertRaises(w.WtlsError):
            c.handshake()
        self.assertEqual(len(self.peer.received), 4)

    def test_wsp_phone_over_wtls(self):
        c = self.client(("DH_anon",)).handshake()
        phone = w.WtlsPhone(c)
        phone.send(b"\x0a\x00\x01\x12")
        self.assertEqual(phone.recv(5), b"echo:\x0a\x00\x01\x12")


if __name__ == "__main__":
    main()
