#!/usr/bin/env python3
"""A WTLS 1 client for the end-to-end tests (python3 standard library only).

Speaks WTLS over one UDP socket to the gateway's secure ports: full handshakes
for the DH_anon, RSA_anon and RSA families (and their 512/768 forms), the
abbreviated handshake that resumes a session, ChangeCipherSpec and Finished,
protected application data both ways with per-direction explicit sequence
numbers and key refresh, alerts with their checksum, and its own retransmission
of flights (1 s, 2 s, 4 s, then a last 8 s wait). WtlsPhone puts the WTP/WSP
phone of wapclient.py on top of a connection.

Every formula (master secret, key blocks, record MAC, padding, per-record IV,
Finished) sits in one function below so that it can change in one place.
Single-threaded: one client per thread.

Usage by hand: python3 wtlsclient.py [--port 9203] [--kx DH_anon] [--suite RC5_CBC/SHA] [--send TEXT] [--resume]
"""
import argparse
import hmac
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wapclient  # noqa: E402
import wtlscrypto as wc  # noqa: E402

# --- code points ---

CT_CHANGE_CIPHER_SPEC, CT_ALERT, CT_HANDSHAKE, CT_APPLICATION_DATA = 1, 2, 3, 4
HDR_LENGTH, HDR_SEQUENCE, HDR_CIPHERED = 0x80, 0x40, 0x20

HELLO_REQUEST, CLIENT_HELLO, SERVER_HELLO = 0, 1, 2
CERTIFICATE, SERVER_KEY_EXCHANGE, CERTIFICATE_REQUEST, SERVER_HELLO_DONE = 11, 12, 13, 14
CERTIFICATE_VERIFY, CLIENT_KEY_EXCHANGE, FINISHED = 15, 16, 20

SEQUENCE_OFF, SEQUENCE_IMPLICIT, SEQUENCE_EXPLICIT = 0, 1, 2
WARNING, CRITICAL, FATAL = 1, 2, 3

ALERTS = {
    0: "connection_close_notify", 1: "session_close_notify", 5: "no_connection",
    10: "unexpected_message", 11: "time_required", 20: "bad_record_mac", 21: "decryption_failed",
    22: "record_overflow", 30: "decompression_failure", 40: "handshake_failure", 42: "bad_certificate",
    43: "unsupported_certificate", 44: "certificate_revoked", 45: "certificate_expired",
    46: "certificate_unknown", 47: "illegal_parameter", 48: "unknown_ca", 49: "access_denied",
    50: "decode_error", 51: "decrypt_error", 52: "unknown_key_id", 53: "disabled_key_id",
    54: "key_exchange_disabled", 55: "session_not_ready", 56: "unknown_parameter_index",
    57: "duplicate_finished_received", 60: "export_restriction", 70: "protocol_version",
    71: "insufficient_security", 80: "internal_error", 90: "user_canceled", 100: "no_renegotiation",
}
ALERT_CODES = {name: code for code, name in ALERTS.items()}

# Key exchange suites: id -> (name, family, temporary or certificate key size limit in bits).
KEY_EXCHANGES = {
    2: ("DH_anon", "dh", 768), 3: ("DH_anon_512", "dh", 512), 4: ("DH_anon_768", "dh", 768),
    5: ("RSA_anon", "rsa_anon", 768), 6: ("RSA_anon_512", "rsa_anon", 512),
    7: ("RSA_anon_768", "rsa_anon", 768),
    8: ("RSA", "rsa", None), 9: ("RSA_512", "rsa", 512), 10: ("RSA_768", "rsa", 768),
}
KX_IDS = {v[0]: k for k, v in KEY_EXCHANGES.items()}

# Bulk ciphers: id -> (name, key bytes in the key block, expanded key bytes, exportable, cipher class).
BULK = {
    1: ("RC5_CBC_40", 5, 16, True, wc.RC5),
    2: ("RC5_CBC_56", 7, 16, True, wc.RC5),
    3: ("RC5_CBC", 16, 16, False, wc.RC5),
    4: ("DES_CBC_40", 5, 8, True, wc.DES),
    5: ("DES_CBC", 8, 8, False, wc.DES),
    6: ("3DES_CBC_EDE", 24, 24, False, wc.TripleDES),
}
BULK_IDS = {v[0]: k for k, v in BULK.items()}
IV_BYTES = 8

# MAC algorithms: id -> (name, hash, MAC key bytes, MAC bytes). SHA_XOR_40 (4) is not implemented.
MACS = {
    0: ("SHA_0", "sha1", 0, 0),
    1: ("SHA_40", "sha1", 20, 5), 2: ("SHA_80", "sha1", 20, 10), 3: ("SHA", "sha1", 20, 20),
    5: ("MD5_40", "md5", 16, 5), 6: ("MD5_80", "md5", 16, 10), 7: ("MD5", "md5", 16, 16),
}
MAC_IDS = {v[0]: k for k, v in MACS.items()}

DEFAULT_SUITES = (("RC5_CBC", "SHA"), ("3DES_CBC_EDE", "SHA"), ("DES_CBC", "SHA"))
WTLS_VERSION = 1
MAX_SEQUENCE = 0xFFFF
MAX_FRAGMENT = 0xFFFF - 20 - 8  # a protected record's length field holds fragment, MAC and padding
DUPLICATE_WINDOW = 32


class WtlsError(Exception):
    """A handshake or record failure seen by the client."""


class WtlsAlert(WtlsError):
    """An alert received from the server (level, description, checksum); cause
    is the datagram or record this client sent whose checksum it carries, or None."""

    def __init__(self, level, description, checksum, cause=None):
        self.level, self.description, self.checksum, self.cause = level, description, checksum, cause
        super().__init__("alert level %d %s (%d), checksum %s" % (
            level, ALERTS.get(description, "?"), description, checksum.hex()))


def suite_ids(suite):
    """(bulk id, MAC id) of ("RC5_CBC", "SHA") or of the ids themselves."""
    bulk, mac = suite
    return (BULK_IDS[bulk] if isinstance(bulk, str) else bulk, MAC_IDS[mac] if isinstance(mac, str) else mac)


def suite_hash(mac_id):
    """The digest of every derivation of a suite: SHA-1 for MAC ids 0-4, MD5 for 5-7."""
    return "sha1" if mac_id <= 4 else "md5"


# --- formulas ---

def alert_checksum(data):
    """Byte k is the XOR of data[k], data[k+4], ... (data zero-padded to a multiple of 4)."""
    out = bytearray(4)
    for i, b in enumerate(bytes(data)):
        out[i % 4] ^= b
    return bytes(out)


def master_secret(hash_name, pre_master, client_random, server_random):
    return wc.prf(hash_name, pre_master, b"master secret", client_random + server_random, 20)


def key_block(hash_name, master, writer, seq, client_random, server_random, bulk_id, mac_id):
    """(MAC secret, key, IV) of one direction for the refresh epoch starting at seq;
    writer is "client" or "server". Export ciphers get their key expanded."""
    _, key_len, expanded, export, _ = BULK[bulk_id]
    mac_len = MACS[mac_id][2]
    label = b"client expansion" if writer == "client" else b"server expansion"
    block = wc.prf(hash_name, master, label, seq.to_bytes(2, "big") + server_random + client_random,
                   mac_len + key_len + IV_BYTES)
    mac_secret, key, iv = block[:mac_len], block[mac_len:mac_len + key_len], block[mac_len + key_len:]
    if export:
        label = b"client write key" if writer == "client" else b"server write key"
        key = wc.prf(hash_name, key, label, client_random + server_random, expanded)
    return mac_secret, key, iv


def refresh_epoch(seq, key_refresh):
    n = 1 << key_refresh
    return (seq // n) * n


def record_mac(hash_name, mac_secret, mac_bytes, seq, header_byte, fragment):
    data = seq.to_bytes(2, "big") + bytes([header_byte]) + len(fragment).to_bytes(2, "big") + bytes(fragment)
    return wc.hmac_digest(hash_name, mac_secret, data)[:mac_bytes]


def record_iv(iv, seq):
    s = seq.to_bytes(2, "big") * (len(iv) // 2)
    return bytes(a ^ b for a, b in zip(iv, s))


def block_padding(length):
    """The smallest padding (p bytes of value p, then p) making length a multiple of 8."""
    p = (7 - length) % 8
    return bytes([p]) * (p + 1)


def finished_data(hash_name, master, sender, handshake_messages):
    label = b"client finished" if sender == "client" else b"server finished"
    return wc.prf(hash_name, master, label, wc.digest(hash_name, handshake_messages), 12)


# --- records ---

class Record:
    """One record of a datagram: header byte, sequence number (None without the
    field), payload as carried, and the record's raw bytes."""

    def __init__(self, header, seq, payload, raw):
        self.header, self.seq, self.payload, self.raw = header, seq, bytes(payload), bytes(raw)

    @property
    def content_type(self):
        return self.header & 0x0F

    @property
    def ciphered(self):
        return bool(self.header & HDR_CIPHERED)


def encode_record(content_type, seq, payload, flags=HDR_LENGTH | HDR_SEQUENCE):
    out = bytearray([flags | content_type])
    if flags & HDR_SEQUENCE:
        out += seq.to_bytes(2, "big")
    if flags & HDR_LENGTH:
        out += len(payload).to_bytes(2, "big")
    return bytes(out + payload)


def parse_records(datagram):
    """The records of a datagram; ValueError when a record runs past its end."""
    data = bytes(datagram)
    out = []
    pos = 0
    while pos < len(data):
        start = pos
        header = data[pos]
        pos += 1
        seq = None
        if header & HDR_SEQUENCE:
            if pos + 2 > len(data):
                raise ValueError("record sequence number cut")
            seq = int.from_bytes(data[pos:pos + 2], "big")
            pos += 2
        if header & HDR_LENGTH:
            if pos + 2 > len(data):
                raise ValueError("record length cut")
            length = int.from_bytes(data[pos:pos + 2], "big")
            pos += 2
            if pos + length > len(data):
                raise ValueError("record length beyond the datagram")
        else:
            length = len(data) - pos
        out.append(Record(header, seq, data[pos:pos + length], data[start:pos + length]))
        pos += length
    return out


class DirectionState:
    """The protection of one direction (the records writer sends) after its
    ChangeCipherSpec: keys per refresh epoch, and for a reader the list of the
    last accepted sequence numbers."""

    def __init__(self, writer, master, client_random, server_random, bulk_id, mac_id, key_refresh):
        self.writer = writer
        self.master, self.client_random, self.server_random = master, client_random, server_random
        self.bulk_id, self.mac_id, self.key_refresh = bulk_id, mac_id, key_refresh
        self.hash = suite_hash(mac_id)
        self.mac_bytes = MACS[mac_id][3]
        self._epochs = {}
        self.accepted = []

    def keys(self, seq):
        """(MAC secret, cipher, IV) for the record numbered seq (F6 epochs, cached)."""
        epoch = refresh_epoch(seq, self.key_refresh)
        if epoch not in self._epochs:
            if len(self._epochs) > 8:
                self._epochs.clear()
            mac_secret, key, iv = key_block(self.hash, self.master, self.writer, epoch, self.client_random,
                                            self.server_random, self.bulk_id, self.mac_id)
            self._epochs[epoch] = (mac_secret, BULK[self.bulk_id][4](key), iv, key)
        return self._epochs[epoch]

    def protect(self, content_type, seq, fragment):
        header = HDR_LENGTH | HDR_SEQUENCE | HDR_CIPHERED | content_type
        mac_secret, cipher, iv, _ = self.keys(seq)
        mac = record_mac(self.hash, mac_secret, self.mac_bytes, seq, header, fragment)
        plain = bytes(fragment) + mac
        plain += block_padding(len(plain))
        return encode_record(content_type, seq, wc.cbc_encrypt(cipher, record_iv(iv, seq), plain),
                             HDR_LENGTH | HDR_SEQUENCE | HDR_CIPHERED)

    def open(self, record):
        """The plaintext fragment of a protected record, None when it does not
        decrypt, fails its MAC or padding, or repeats an accepted number."""
        seq, payload = record.seq, record.payload
        if seq is None or not payload or len(payload) % 8:
            return None
        mac_secret, cipher, iv, _ = self.keys(seq)
        plain = wc.cbc_decrypt(cipher, record_iv(iv, seq), payload)
        p = plain[-1]
        if p + 1 + self.mac_bytes > len(plain) or plain[-1 - p:-1] != bytes([p]) * p:
            return None
        fragment = plain[:len(plain) - 1 - p - self.mac_bytes]
        mac = plain[len(fragment):len(fragment) + self.mac_bytes]
        if not hmac.compare_digest(mac, record_mac(self.hash, mac_secret, self.mac_bytes, seq, record.header,
                                                   fragment)):
            return None
        if seq in self.accepted:
            return None
        self.accepted.append(seq)
        del self.accepted[:-DUPLICATE_WINDOW]
        return fragment


# --- handshake messages ---

class Reader:
    """Bounded reader over a handshake body; ValueError past the end."""

    def __init__(self, data):
        self.data, self.pos = bytes(data), 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("message cut")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return int.from_bytes(self.take(2), "big")

    def vec8(self):
        return self.take(self.u8())

    def vec16(self):
        return self.take(self.u16())

    def done(self):
        if self.pos != len(self.data):
            raise ValueError("%d bytes after the message" % (len(self.data) - self.pos))


def handshake_message(msg_type, body):
    return bytes([msg_type]) + len(body).to_bytes(2, "big") + bytes(body)


def parse_handshake_messages(payload):
    """[(type, body, raw)] of a handshake record's payload."""
    out = []
    r = Reader(payload)
    while r.pos < len(r.data):
        start = r.pos
        msg_type = r.u8()
        body = r.vec16()
        out.append((msg_type, body, r.data[start:r.pos]))
    return out


def key_exchange_id(suite, parameter_index=1, parameter_set=b"", identifier=b"\x00"):
    """One KeyExchangeId entry; identifier is the encoded Identifier (null by default)."""
    suite = KX_IDS[suite] if isinstance(suite, str) else suite
    out = bytes([suite, parameter_index])
    if parameter_index == 255:
        out += len(parameter_set).to_bytes(2, "big") + bytes(parameter_set)
    return out + bytes(identifier)


def client_hello(random, session_id=b"", key_ids=(), trusted_ids=(), suites=DEFAULT_SUITES,
                 compressions=(0,), sequence_mode=SEQUENCE_EXPLICIT, key_refresh=5, version=WTLS_VERSION):
    """ClientHello body; key_ids and trusted_ids are encoded KeyExchangeId entries."""
    keys = b"".join(key_ids)
    trusted = b"".join(trusted_ids)
    pairs = b"".join(bytes(suite_ids(s)) for s in suites)
    return (bytes([version]) + bytes(random) + bytes([len(session_id)]) + bytes(session_id) +
            len(keys).to_bytes(2, "big") + keys + len(trusted).to_bytes(2, "big") + trusted +
            bytes([len(pairs)]) + pairs + bytes([len(compressions)]) + bytes(compressions) +
            bytes([sequence_mode, key_refresh]))


class ServerHello:
    def __init__(self, body):
        r = Reader(body)
        self.version = r.u8()
        self.random = r.take(16)
        self.session_id = r.vec8()
        self.client_key_id = r.u8()
        self.bulk, self.mac = r.u8(), r.u8()
        self.compression = r.u8()
        self.sequence_mode = r.u8()
        self.key_refresh = r.u8()
        r.done()


def skip_identifier(r):
    kind = r.u8()
    if kind == 1:
        r.take(2)
        r.vec8()
    elif kind in (2, 255):
        r.vec8()
    elif kind == 254:
        r.take(20)
    elif kind != 0:
        raise ValueError("unknown identifier type %d" % kind)


def read_wtls_certificate(r):
    """Reads one WTLS-format certificate from r: (modulus, exponent) of its RSA
    key, None for another key type."""
    r.u8()  # certificate_version
    r.u8()  # signature_algorithm
    skip_identifier(r)
    r.take(8)  # valid_not_before, valid_not_after
    skip_identifier(r)
    key_type = r.u8()
    if r.u8() == 255:
        r.vec16()  # explicit parameter set
    exponent = int.from_bytes(r.vec16(), "big")
    modulus = int.from_bytes(r.vec16(), "big")
    r.vec16()  # signature
    return (modulus, exponent) if key_type == 2 else None


def wtls_certificate_rsa_key(data):
    """(modulus, exponent) of a WTLS-format certificate's RSA key."""
    r = Reader(data)
    key = read_wtls_certificate(r)
    r.done()
    if key is None:
        raise ValueError("certificate key is not RSA")
    return key


def parse_certificates(body):
    """[(format, bytes)] of a Certificate message: an X.509 certificate (2) as
    its DER, a WTLS one (1) as its fields."""
    r = Reader(body)
    chain = Reader(r.vec16())
    r.done()
    out = []
    while chain.pos < len(chain.data):
        fmt = chain.u8()
        if fmt == 2:
            out.append((fmt, chain.vec16()))
        elif fmt == 1:
            start = chain.pos
            read_wtls_certificate(chain)
            out.append((fmt, chain.data[start:chain.pos]))
        else:
            raise ValueError("certificate format %d not supported" % fmt)
    if not out:
        raise ValueError("empty certificate list")
    return out


def certificate_rsa_key(fmt, data):
    return wc.x509_rsa_public_key(data) if fmt == 2 else wtls_certificate_rsa_key(data)


def parse_rsa_key_exchange(body):
    """(modulus, exponent) of an RSA_anon ServerKeyExchange."""
    r = Reader(body)
    if r.u8() != 0:
        raise ValueError("RSA ServerKeyExchange parameter index is not 0")
    exponent = int.from_bytes(r.vec16(), "big")
    modulus = int.from_bytes(r.vec16(), "big")
    r.done()
    return modulus, exponent


def parse_dh_key_exchange(body):
    """(p, g, Y) of a DH_anon ServerKeyExchange."""
    r = Reader(body)
    if r.u8() != 255:
        raise ValueError("DH ServerKeyExchange parameter index is not 255")
    params = Reader(r.vec16())
    p = int.from_bytes(params.vec16(), "big")
    g = int.from_bytes(params.vec16(), "big")
    params.done()
    y = int.from_bytes(r.vec16(), "big")
    r.done()
    return p, g, y


# --- the client ---

class Session:
    """What resumes a session: its id, master secret and the agreed parameters."""

    def __init__(self, session_id, master, bulk, mac, key_exchange, key_refresh):
        self.id, self.master = bytes(session_id), bytes(master)
        self.bulk, self.mac, self.key_exchange, self.key_refresh = bulk, mac, key_exchange, key_refresh

    def __repr__(self):
        return "Session(id=%s, %s/%s, %s)" % (self.id.hex(), BULK[self.bulk][0], MACS[self.mac][0],
                                              KEY_EXCHANGES.get(self.key_exchange, ("?",))[0])


class WtlsClient:
    """One WTLS connection from a UDP socket to host:port.

    key_exchanges: names or ids offered in order; suites: (bulk, MAC) pairs in
    order; session: a Session to resume. retransmit: waits in seconds after
    each try of a flight (4 tries by default). outgoing/incoming: optional
    hooks, datagram -> list of datagrams actually sent/handled (tests drop or
    repeat datagrams with them). tamper_finished: send a wrong client Finished.
    """

    def __init__(self, host="127.0.0.1", port=wapclient.PORT_WTLS_WTP, key_exchanges=("DH_anon",),
                 suites=DEFAULT_SUITES, session=None, key_refresh=5, version=WTLS_VERSION,
                 parameter_index=1, retransmit=(1, 2, 4, 8), sock=None, local=("127.0.0.1", 0),
                 random_bytes=os.urandom, strict_sizes=True, rsa_length_prefix=True):
        self.host, self.port = host, port
        self.key_exchanges = [KX_IDS[k] if isinstance(k, str) else k for k in key_exchanges]
        self.suites = [suite_ids(s) for s in suites]
        self.session = session
        self.proposed_refresh, self.version, self.parameter_index = key_refresh, version, parameter_index
        self.retransmit = tuple(retransmit)
        self.random_bytes = random_bytes
        self.strict_sizes, self.rsa_length_prefix = strict_sizes, rsa_length_prefix
        self.own_socket = sock is None
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(local)
        self.sock = sock
        self.outgoing = self.incoming = None
        self.tamper_finished = False
        self.alerts = []         # every WtlsAlert received
        self.sent = []           # the last datagrams sent, for alert checksums
        self.sent_alerts = []    # (level, description) of every alert sent
        self.established = self.closed = self.resumed = False
        self._reset()

    def _reset(self):
        self._write_seq = 0
        self._write_state = self._read_state = None
        self._pending_write = self._pending_read = None
        self._plain_next, self._plain_buffer, self._early_protected = 0, {}, []
        self._messages = bytearray()
        self._step = "idle"
        self._server_flight = {}
        self._app_data = []
        self._last_flight = self._current = None
        self.established = self.closed = self.resumed = False

    # -- datagrams --

    def _send_datagram(self, datagram):
        self.sent.append(datagram)
        del self.sent[:-8]
        for d in (self.outgoing(datagram) if self.outgoing else [datagram]):
            self.sock.sendto(d, (self.host, self.port))

    def _read_datagram(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return None
        data, peer = self.sock.recvfrom(70000)
        if peer != (self.host, self.port) and peer[1] != self.port:
            return b""
        return data

    def _next_seq(self):
        seq = self._write_seq
        if seq > MAX_SEQUENCE:
            raise WtlsError("sequence numbers used up: a new handshake is needed")
        self._write_seq += 1
        return seq

    def _record(self, content_type, fragment):
        seq = self._next_seq()
        if self._write_state is None:
            return encode_record(content_type, seq, fragment)
        return self._write_state.protect(content_type, seq, fragment)

    def _change_cipher_spec(self):
        """The ChangeCipherSpec record under the old state; the pending write state becomes current."""
        rec = self._record(CT_CHANGE_CIPHER_SPEC, b"\x01")
        self._write_state, self._pending_write, self._write_seq = self._pending_write, None, 0
        return rec

    def send_alert(self, level, description, cause=None):
        """Sends an alert under the current write state; its checksum is computed over
        cause (the offending bytes as received), zeros without one."""
        description = ALERT_CODES[description] if isinstance(description, str) else description
        checksum = alert_checksum(cause) if cause is not None else bytes(4)
        self.sent_alerts.append((level, description))
        self._send_datagram(self._record(CT_ALERT, bytes([level, description]) + checksum))

    def send_datagram(self, datagram):
        """Sends raw bytes from this client's socket (tests use it for hand-made records)."""
        self._send_datagram(bytes(datagram))

    def receive_datagram(self, timeout=10.0):
        """The next datagram from the server as received, unprocessed; None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            d = self._read_datagram(deadline - time.monotonic())
            if d is None or d:
                return d

    # -- receiving --

    def _handle_datagram(self, datagram):
        for d in (self.incoming(datagram) if self.incoming else [datagram]):
            try:
                records = parse_records(d)
            except ValueError:
                continue  # a broken datagram is dropped whole
            for rec in records:
                self._handle_record(rec)

    def _handle_record(self, rec):
        if rec.ciphered:
            if self._read_state is None:
                if len(self._early_protected) < 16:
                    self._early_protected.append(rec)
                return
            fragment = self._read_state.open(rec)
            if fragment is not None:
                self._dispatch(rec, fragment)
            return
        if rec.content_type == CT_ALERT:
            self._on_alert(rec, rec.payload)
            return
        if rec.content_type not in (CT_HANDSHAKE, CT_CHANGE_CIPHER_SPEC):
            return  # unprotected application data is never accepted
        if rec.seq is None:
            self._dispatch(rec, rec.payload)
            return
        if rec.seq < self._plain_next:
            self._on_repeat(rec)
            return
        if rec.seq >= self._plain_next + 64:
            return  # far ahead of any flight: not from this handshake
        self._plain_buffer.setdefault(rec.seq, rec)
        while self._plain_next in self._plain_buffer:
            r = self._plain_buffer.pop(self._plain_next)
            self._plain_next += 1
            self._dispatch(r, r.payload)

    def _dispatch(self, rec, fragment):
        self._current = rec
        ct = rec.content_type
        if ct == CT_ALERT:
            self._on_alert(rec, fragment)
        elif ct == CT_CHANGE_CIPHER_SPEC:
            self._on_change_cipher_spec(rec, fragment)
        elif ct == CT_HANDSHAKE:
            try:
                messages = parse_handshake_messages(fragment)
            except ValueError:
                self._fail(FATAL, "decode_error", rec.raw, "handshake record malformed")
            for msg_type, body, raw in messages:
                self._on_handshake(rec, msg_type, body, raw)
        elif ct == CT_APPLICATION_DATA and self.established and rec.ciphered:
            self._app_data.append(fragment)

    def _on_alert(self, rec, body):
        if len(body) != 6:
            raise WtlsError("malformed alert record %s" % rec.raw.hex())
        checksum = body[2:6]
        cause = None
        for d in reversed(self.sent):
            parts = [d]
            try:
                parts += [r.raw for r in parse_records(d)]
            except ValueError:
                pass
            for part in parts:
                if alert_checksum(part) == checksum:
                    cause = part
                    break
            if cause is not None:
                break
        alert = WtlsAlert(body[0], body[1], checksum, cause)
        self.alerts.append(alert)
        if body[0] >= CRITICAL or body[1] in (0, 1):
            self.closed = True
            self.established = False
            if body[0] == FATAL or body[1] == 1:
                self.session = None
            raise alert

    def _on_repeat(self, rec):
        """A plain record already handled: a repeated server flight. After an
        abbreviated handshake it means our last flight was lost: send it again."""
        if self.established and self.resumed and self._last_flight is not None and \
                rec.content_type == CT_HANDSHAKE:
            self._send_datagram(self._last_flight)

    def _fail(self, level, description, cause, why):
        """Sends a fatal alert whose checksum covers cause (by default the record
        being handled, as received) and raises WtlsError."""
        if cause is None and self._current is not None:
            cause = self._current.raw
        try:
            self.send_alert(level, description, cause)
        finally:
            self.closed = True
        raise WtlsError(why)

    def _on_change_cipher_spec(self, rec, fragment):
        if fragment != b"\x01" or self._pending_read is None:
            if self._step in ("server_ccs", "server_finished"):
                self._fail(FATAL, "unexpected_message", rec.raw, "bad ChangeCipherSpec")
            return
        self._read_state, self._pending_read = self._pending_read, None
        self._step = "server_finished"
        early, self._early_protected = self._early_protected, []
        for r in early:
            self._handle_record(r)

    def _on_handshake(self, rec, msg_type, body, raw):
        step = self._step
        try:
            if step == "server_hello" and msg_type == SERVER_HELLO:
                self._messages += raw
                self._on_server_hello(ServerHello(body))
            elif step == "server_flight" and msg_type in (CERTIFICATE, SERVER_KEY_EXCHANGE, SERVER_HELLO_DONE):
                self._messages += raw
                self._server_flight[msg_type] = body
                if msg_type == SERVER_HELLO_DONE:
                    if body:
                        raise ValueError("ServerHelloDone not empty")
                    self._step = "client_flight"
            elif step == "server_finished" and msg_type == FINISHED and rec.ciphered:
                self._on_server_finished(body, raw, rec)
            elif msg_type == FINISHED and self.established:
                pass  # a repeated Finished
            elif step in ("server_hello", "server_flight", "server_ccs", "server_finished"):
                self._fail(FATAL, "unexpected_message", rec.raw,
                           "handshake message %d unexpected while waiting for %s" % (msg_type, step))
        except ValueError as e:
            self._fail(FATAL, "decode_error", rec.raw, "malformed handshake message %d: %s" % (msg_type, e))

    def _on_server_hello(self, hello):
        if hello.version != WTLS_VERSION:
            self._fail(FATAL, "protocol_version", None, "server version %d" % hello.version)
        if (hello.bulk, hello.mac) not in self.suites:
            self._fail(FATAL, "handshake_failure", None, "server chose a suite not offered: %d/%d" % (
                hello.bulk, hello.mac))
        if hello.compression != 0 or hello.sequence_mode != SEQUENCE_EXPLICIT:
            self._fail(FATAL, "illegal_parameter", None, "compression %d, sequence mode %d" % (
                hello.compression, hello.sequence_mode))
        self.server_hello = hello
        self.server_random = hello.random
        self.bulk, self.mac, self.key_refresh = hello.bulk, hello.mac, hello.key_refresh
        self.hash = suite_hash(hello.mac)
        self.session_id = hello.session_id
        if self.session is not None and self.session.id and hello.session_id == self.session.id:
            self.resumed = True
            self.key_exchange = self.session.key_exchange
            self.master = self.session.master
            self._make_pending()
            self._step = "server_ccs"
            return
        if not 1 <= hello.client_key_id <= len(self.key_exchanges):
            self._fail(FATAL, "illegal_parameter", None, "client_key_id %d out of range" % hello.client_key_id)
        self.key_exchange = self.key_exchanges[hello.client_key_id - 1]
        self._step = "server_flight"

    def _make_pending(self):
        args = (self.master, self.client_random, self.server_random, self.bulk, self.mac, self.key_refresh)
        self._pending_write = DirectionState("client", *args)
        self._pending_read = DirectionState("server", *args)

    def _check_size(self, bits, what):
        name, _, limit = KEY_EXCHANGES[self.key_exchange]
        if not self.strict_sizes or limit is None:
            return
        exact = not name.startswith("RSA_5") and not name.startswith("RSA_7")
        if (exact and bits != limit) or (not exact and bits > limit):
            self._fail(FATAL, "handshake_failure", None, "%s with a %d-bit %s" % (name, bits, what))

    def _client_key_exchange(self):
        """The pre-master secret and the ClientKeyExchange body for the chosen suite."""
        family = KEY_EXCHANGES[self.key_exchange][1]
        flight = self._server_flight
        if family == "dh":
            if SERVER_KEY_EXCHANGE not in flight:
                self._fail(FATAL, "unexpected_message", None, "no ServerKeyExchange for DH")
            p, g, y = parse_dh_key_exchange(flight[SERVER_KEY_EXCHANGE])
            self._check_size(p.bit_length(), "prime")
            self.server_key = (p, g, y)
            x, yc = wc.dh_keypair(p, g, self.random_bytes)
            try:
                pre_master = wc.dh_shared(p, x, y)
            except ValueError:
                self._fail(FATAL, "illegal_parameter", None, "server DH value out of range")
            yc = wc.int_bytes(yc)
            return pre_master, len(yc).to_bytes(2, "big") + yc
        if family == "rsa_anon":
            if SERVER_KEY_EXCHANGE not in flight:
                self._fail(FATAL, "unexpected_message", None, "no ServerKeyExchange for RSA_anon")
            n, e = parse_rsa_key_exchange(flight[SERVER_KEY_EXCHANGE])
        else:
            if CERTIFICATE not in flight or SERVER_KEY_EXCHANGE in flight:
                self._fail(FATAL, "unexpected_message", None, "RSA needs a Certificate and no ServerKeyExchange")
            self.certificates = parse_certificates(flight[CERTIFICATE])
            n, e = certificate_rsa_key(*self.certificates[0])
        self._check_size(n.bit_length(), "modulus")
        self.server_key = (n, e)
        pre_master = bytes([self.version]) + self.random_bytes(19)
        block = wc.pkcs1_v15_encrypt(n, e, pre_master, self.random_bytes)
        return pre_master, (len(block).to_bytes(2, "big") + block if self.rsa_length_prefix else block)

    def _on_server_finished(self, body, raw, rec):
        expected = finished_data(self.hash, self.master, "server", bytes(self._messages))
        if not hmac.compare_digest(body, expected):
            self._fail(FATAL, "decrypt_error", rec.raw, "server Finished does not verify")
        self._messages += raw
        if self.resumed:
            ccs = self._change_cipher_spec()
            verify = finished_data(self.hash, self.master, "client", bytes(self._messages))
            if self.tamper_finished:
                verify = bytes([verify[0] ^ 1]) + verify[1:]
            fin = handshake_message(FINISHED, verify)
            self._messages += fin
            self._last_flight = ccs + self._record(CT_HANDSHAKE, fin)
            self._send_datagram(self._last_flight)
        self._step = "done"
        self.established = True
        if self.session_id or self.resumed:
            self.session = Session(self.session.id if self.resumed else self.session_id, self.master,
                                   self.bulk, self.mac, self.key_exchange, self.key_refresh)
        else:
            self.session = None  # the server made the session not resumable

    # -- flights --

    def _run_flight(self, datagram, done):
        """Sends datagram and handles answers until done(); resends after each
        wait of self.retransmit; WtlsError when every try went unanswered."""
        self._last_flight = datagram
        for wait in self.retransmit:
            self._send_datagram(datagram)
            deadline = time.monotonic() + wait
            while not done():
                d = self._read_datagram(deadline - time.monotonic())
                if d is None:
                    break
                self._handle_datagram(d)
            if done():
                return
        raise WtlsError("no answer in step %s after %d tries (out-of-order records held: %s)" % (
            self._step, len(self.retransmit), sorted(self._plain_buffer)))

    def handshake(self):
        """Runs a full handshake, or an abbreviated one when self.session is set
        and the server still has it. Returns self; WtlsAlert/WtlsError on failure."""
        self._reset()
        self.client_random = int(time.time()).to_bytes(4, "big") + self.random_bytes(12)
        session_id = self.session.id if self.session is not None else b""
        key_ids = [key_exchange_id(k, self.parameter_index) for k in self.key_exchanges]
        hello = handshake_message(CLIENT_HELLO, client_hello(
            self.client_random, session_id, key_ids, (), self.suites, key_refresh=self.proposed_refresh,
            version=self.version))
        self.client_hello = hello
        self._messages += hello
        self._step = "server_hello"
        self._run_flight(self._record(CT_HANDSHAKE, hello),
                         lambda: self._step in ("client_flight", "done"))
        if self.resumed:
            return self
        try:
            pre_master, cke_body = self._client_key_exchange()
        except ValueError as e:
            self._fail(FATAL, "decode_error", None, "server flight malformed: %s" % e)
        self.master = master_secret(self.hash, pre_master, self.client_random, self.server_random)
        self._make_pending()
        cke = handshake_message(CLIENT_KEY_EXCHANGE, cke_body)
        self._messages += cke
        flight = self._record(CT_HANDSHAKE, cke) + self._change_cipher_spec()
        verify = finished_data(self.hash, self.master, "client", bytes(self._messages))
        if self.tamper_finished:
            verify = bytes([verify[0] ^ 1]) + verify[1:]
        fin = handshake_message(FINISHED, verify)
        self._messages += fin
        flight += self._record(CT_HANDSHAKE, fin)
        self._step = "server_ccs"
        self._run_flight(flight, lambda: self._step == "done")
        return self

    # -- application data --

    def send(self, data):
        """Sends data as one protected application_data record."""
        if not self.established:
            raise WtlsError("no established connection")
        if self._write_seq >= MAX_SEQUENCE:
            self.close()
            raise WtlsError("sequence numbers used up: connection closed")
        if len(data) > MAX_FRAGMENT:
            raise WtlsError("%d bytes do not fit in one record" % len(data))
        self._send_datagram(self._record(CT_APPLICATION_DATA, bytes(data)))

    def recv(self, timeout=10.0):
        """The next application data fragment, None after timeout; WtlsAlert
        when the server ends the connection."""
        deadline = time.monotonic() + timeout
        while not self._app_data:
            if self.closed:
                return None
            d = self._read_datagram(deadline - time.monotonic())
            if d is None:
                return None
            self._handle_datagram(d)
        return self._app_data.pop(0)

    def close(self, description=0):
        """Orderly close: a warning connection_close_notify (0) keeps the session,
        session_close_notify (1) forgets it. Closes the socket if the client made it."""
        if self.established and not self.closed:
            self.send_alert(WARNING, description)
        if description == 1:
            self.session = None
        self.established = False
        self.closed = True
        if self.own_socket:
            self.sock.close()

    def resume(self, same_socket=False, **options):
        """Closes this connection (keeping the session) and returns a new client
        that resumes the session, from a new port unless same_socket."""
        if self.session is None:
            raise WtlsError("no session to resume")
        if same_socket:
            self.own_socket = False
        sock = self.sock if same_socket else None
        session = self.session
        self.close()
        args = dict(host=self.host, port=self.port, key_exchanges=self.key_exchanges, suites=self.suites,
                    key_refresh=self.proposed_refresh, version=self.version, parameter_index=self.parameter_index,
                    retransmit=self.retransmit, random_bytes=self.random_bytes, strict_sizes=self.strict_sizes,
                    rsa_length_prefix=self.rsa_length_prefix)
        args.update(options)
        client = WtlsClient(session=session, sock=sock, **args)
        if same_socket:
            client.own_socket = True
        return client.handshake()

    def describe(self):
        return "%s %s/%s%s, key_refresh %d, session %s" % (
            KEY_EXCHANGES[self.key_exchange][0], BULK[self.bulk][0], MACS[self.mac][0],
            " (resumed)" if self.resumed else "", self.key_refresh, self.session.id.hex() if self.session else "-")


class WtlsPhone(wapclient.Phone):
    """The WTP/WSP phone of wapclient.py over an established WtlsClient: its
    datagrams travel as application data records."""

    def __init__(self, client):
        self.client = client
        self.sock = client.sock
        self.address, self.port = client.sock.getsockname()
        self.kept = []

    def close(self):
        self.client.close()

    def send(self, data, port=None, host=None):
        self.client.send(data)

    def _read(self, timeout):
        return self.client.recv(timeout)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Try a WTLS handshake against a gateway by hand.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=wapclient.PORT_WTLS_WTP)
    ap.add_argument("--kx", action="append", help="key exchange suite to offer (repeatable), e.g. RSA_anon")
    ap.add_argument("--suite", action="append", help="BULK/MAC pair to offer (repeatable), e.g. 3DES_CBC_EDE/SHA")
    ap.add_argument("--send", help="text to send as application data after the handshake")
    ap.add_argument("--hex", help="hex bytes to send as application data")
    ap.add_argument("--wsp-get", metavar="URL", help="WSP Connect and Get over WTP on the connection")
    ap.add_argument("--resume", action="store_true", help="close, then resume the session from a new port")
    ap.add_argument("--timeout", type=float, default=10.0)
    args = ap.parse_args(argv)
    suites = [tuple(s.split("/", 1)) for s in args.suite] if args.suite else DEFAULT_SUITES
    client = WtlsClient(args.host, args.port, key_exchanges=args.kx or ("DH_anon", "RSA_anon", "RSA"),
                        suites=suites)
    try:
        client.handshake()
        print("handshake:", client.describe())
        for payload in ([args.send.encode()] if args.send else []) + ([bytes.fromhex(args.hex)] if args.hex else []):
            client.send(payload)
            answer = client.recv(args.timeout)
            print("received:", answer.hex(" ") if answer is not None else "nothing")
        if args.wsp_get:
            phone = WtlsPhone(client)
            phone.connect()
            reply = phone.get(2, args.wsp_get)
            print("reply:", reply)
        if args.resume:
            client = client.resume()
            print("resumed:", client.describe())
        client.close()
    except WtlsError as e:
        print("failed:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
