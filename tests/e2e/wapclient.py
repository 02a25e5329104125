"""A WAP 1.x phone for the end-to-end tests (python3 standard library only).

Builds WTP and WSP PDUs by hand, sends them over UDP to the gateway on
127.0.0.1 and reads and parses what comes back. The builders return bytes;
a Phone is one UDP socket (one client address and port) with helpers to
send to the WAP ports and to collect replies without fixed sleeps.

WTP byte 0: bit 7 CON, bits 6..3 PDU type (the gateway reads bits 5..3),
bit 2 GTR, bit 1 TTR, bit 0 RID. The gateway answers as responder: its TID
bytes are the phone's TID with the top bit set.
"""
import select
import socket
import struct
import time
import unittest

HOST = "127.0.0.1"
PORT_CONNECTIONLESS = 9200
PORT_WTP = 9201
PORT_WTLS_CONNECTIONLESS = 9202
PORT_WTLS_WTP = 9203
WAP_PORTS = (PORT_CONNECTIONLESS, PORT_WTP, PORT_WTLS_CONNECTIONLESS, PORT_WTLS_WTP)

# WTP PDU types.
CONCATENATED, INVOKE, RESULT, ACK, ABORT, SEGMENTED_INVOKE, SEGMENTED_RESULT, NACK = range(8)

# Abort types and the reasons the gateway sends.
ABORT_PROVIDER, ABORT_USER = 0, 1
NORESPONSE, PROTOERR, DISCONNECT, CONGESTION, CONNECTERR = 0x08, 0xE0, 0xE1, 0xE4, 0xE5

# WSP PDU types.
WSP_CONNECT, WSP_CONNECT_REPLY, WSP_REPLY, WSP_DISCONNECT = 0x01, 0x02, 0x04, 0x05
WSP_SUSPEND, WSP_RESUME, WSP_GET, WSP_HEAD, WSP_POST = 0x08, 0x09, 0x40, 0x42, 0x60


# --- encodings ---

def uintvar(value):
    """WSP variable-length unsigned integer (7 bits per byte, high bit = more)."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def read_uintvar(data, pos):
    """(value, next position) of the uintvar at data[pos]; ValueError when cut."""
    value = 0
    for i in range(5):
        if pos + i >= len(data):
            raise ValueError("uintvar runs past the end")
        b = data[pos + i]
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            return value, pos + i + 1
    raise ValueError("uintvar longer than 5 bytes")


def tid_bytes(tid):
    return bytes([(tid >> 8) & 0xFF, tid & 0xFF])


def responder_tid(tid):
    """The TID bytes of the gateway's answers to a phone TID."""
    return bytes([((tid >> 8) | 0x80) & 0xFF, tid & 0xFF])


# --- WTP PDUs a phone sends ---

def tpi_psn(psn, more=False):
    """Short TPI: Packet Sequence Number."""
    return bytes([(0x80 if more else 0) | 0x19, psn & 0xFF])


def tpi_long(identity, value, more=False):
    return bytes([(0x80 if more else 0) | (identity & 0x0F) << 3 | 0x04, len(value)]) + bytes(value)


def tpi_max_group_size(size, more=False):
    """Short TPI: Option (identity 2, length 3), Maximum Group Size in bytes."""
    return bytes([(0x80 if more else 0) | 0x13, 0x04, (size >> 8) & 0xFF, size & 0xFF])


def invoke(tid, wsp, tcl=2, up=True, ttr=True, gtr=False, rid=False, tid_new=False, version=0, tpis=b""):
    """Invoke PDU carrying the WSP PDU wsp; with tpis CON is set."""
    b0 = (INVOKE << 3) | (0x80 if tpis else 0) | (0x04 if gtr else 0) | (0x02 if ttr else 0) | (0x01 if rid else 0)
    b3 = (version & 3) << 6 | (0x20 if tid_new else 0) | (0x10 if up else 0) | (tcl & 3)
    return bytes([b0]) + tid_bytes(tid) + bytes([b3]) + bytes(tpis) + bytes(wsp)


def segmented_invoke(tid, psn, data, gtr=False, ttr=False, rid=False, tpis=b""):
    b0 = (SEGMENTED_INVOKE << 3) | (0x80 if tpis else 0) | (0x04 if gtr else 0) | (0x02 if ttr else 0) | \
         (0x01 if rid else 0)
    return bytes([b0]) + tid_bytes(tid) + bytes([psn & 0xFF]) + bytes(tpis) + bytes(data)


def invoke_segments(tid, wsp, size, window=3, tcl=2, up=True):
    """The datagrams of an Invoke whose WSP PDU wsp is sent in pieces of size
    bytes: piece 0 in an Invoke without TTR, piece n in a Segmented Invoke
    numbered n; every window-th one ends its group (GTR), the last carries TTR."""
    pieces = [wsp[i:i + size] for i in range(0, len(wsp), size)] or [b""]
    last = len(pieces) - 1
    out = []
    for n, piece in enumerate(pieces):
        ttr = n == last
        gtr = not ttr and (n + 1) % window == 0
        if n == 0:
            out.append(invoke(tid, piece, tcl=tcl, up=up, ttr=ttr, gtr=gtr))
        else:
            out.append(segmented_invoke(tid, n, piece, gtr=gtr, ttr=ttr))
    return out


def ack(tid, tve_tok=False, rid=False, tpis=b""):
    """Ack PDU; tid as it travels (a phone acknowledging a push uses the pushed TID | 0x8000)."""
    b0 = (ACK << 3) | (0x80 if tpis else 0) | (0x04 if tve_tok else 0) | (0x01 if rid else 0)
    return bytes([b0]) + tid_bytes(tid) + bytes(tpis)


def abort(tid, reason, abort_type=ABORT_USER):
    return bytes([(ABORT << 3) | (abort_type & 7)]) + tid_bytes(tid) + bytes([reason & 0xFF])


def nack(tid, missing, rid=False):
    """Negative Ack listing the missing packet sequence numbers."""
    return bytes([(NACK << 3) | (0x01 if rid else 0)]) + tid_bytes(tid) + bytes([len(missing) & 0xFF]) + \
        bytes(m & 0xFF for m in missing)


def concatenated(*pdus):
    """Concatenated datagram: 0x00, then each PDU after its 1- or 2-byte length."""
    out = bytearray([0x00])
    for pdu in pdus:
        n = len(pdu)
        if n < 128:
            out.append(n)
        else:
            out += bytes([0x80 | (n >> 8), n & 0xFF])
        out += pdu
    return bytes(out)


# --- WSP PDUs ---

def wsp_connect(capabilities=b"", headers=b"", version=0x10):
    return bytes([WSP_CONNECT, version]) + uintvar(len(capabilities)) + uintvar(len(headers)) + \
        bytes(capabilities) + bytes(headers)


# Capability identifiers of a Connect.
CAP_CLIENT_SDU, CAP_SERVER_SDU, CAP_PROTOCOL_OPTIONS, CAP_METHOD_MOR, CAP_PUSH_MOR = 0, 1, 2, 3, 4
CAP_CLIENT_MESSAGE, CAP_SERVER_MESSAGE = 8, 9


def capability(identity, value):
    """One capability: its length, the identifier with the high bit set, the value bytes."""
    return uintvar(1 + len(value)) + bytes([0x80 | identity]) + bytes(value)


def text_header(name, value):
    """An application header in text form: name and value, each ending in NUL."""
    return name.encode("latin-1") + b"\0" + value.encode("latin-1") + b"\0"


def wsp_get(uri, headers=b"", method=WSP_GET):
    uri = uri.encode("latin-1") if isinstance(uri, str) else uri
    return bytes([method]) + uintvar(len(uri)) + uri + bytes(headers)


def wsp_post(uri, content_type=b"\x80", headers=b"", body=b""):
    uri = uri.encode("latin-1") if isinstance(uri, str) else uri
    head = bytes(content_type) + bytes(headers)
    return bytes([WSP_POST]) + uintvar(len(uri)) + uintvar(len(head)) + uri + head + bytes(body)


def wsp_disconnect(session_id=0):
    return bytes([WSP_DISCONNECT]) + uintvar(session_id)


def wsp_suspend(session_id=0):
    return bytes([WSP_SUSPEND]) + uintvar(session_id)


def wsp_resume(session_id=0, capabilities=b"", headers=b""):
    return bytes([WSP_RESUME]) + uintvar(session_id) + uintvar(len(capabilities)) + bytes(capabilities) + \
        bytes(headers)


def connectionless(transaction_id, wsp):
    """Connectionless WSP datagram (port 9200): transaction id byte, then the PDU."""
    return bytes([transaction_id & 0xFF]) + bytes(wsp)


# --- what the gateway sends, byte for byte ---

def expected_ack(tid):
    return bytes([0x18]) + responder_tid(tid)


def expected_abort(tid, reason, abort_type=ABORT_USER):
    return bytes([0x20 | abort_type]) + responder_tid(tid) + bytes([reason])


def expected_sar_ack(tid, psn, rid=False):
    """Ack of a group of segments: CON (and RID for a repeated group end), the
    Packet Sequence Number item of the group's last segment."""
    return bytes([0x99 if rid else 0x98]) + responder_tid(tid) + bytes([0x19, psn & 0xFF])


def expected_nack(tid, numbers):
    """Negative Ack naming numbers (count, then each)."""
    return bytes([0x38]) + responder_tid(tid) + bytes([len(numbers)]) + bytes(numbers)


def expected_empty_reply(tid):
    """Result (TTR) carrying the WSP Reply 200 with no headers, type */*."""
    return bytes([0x12]) + responder_tid(tid) + bytes([WSP_REPLY, 0x20, 0x01, 0x80])


def expected_connect_reply(tid, session_id, capabilities=b"", headers=b"", sar=True):
    """Result (TTR, or GTR and TTR for an Invoke without SAR) carrying the ConnectReply."""
    return bytes([0x12 if sar else 0x16]) + responder_tid(tid) + bytes([WSP_CONNECT_REPLY]) + \
        uintvar(session_id) + uintvar(len(capabilities)) + uintvar(len(headers)) + bytes(capabilities) + \
        bytes(headers)


def connect_reply_session_id(result):
    """The server session id of a ConnectReply carried in a (reassembled) Result."""
    if len(result) < 5 or result[3] != WSP_CONNECT_REPLY:
        raise ValueError("not a ConnectReply: %s" % bytes(result).hex(" "))
    return read_uintvar(result, 4)[0]


# --- push relay ---

def sockaddr_bytes(address, port):
    """IPv4 socket address as the relay request carries it: family 2 (little-endian), port, address, 8 zeros."""
    return struct.pack("<H", 2) + struct.pack(">H", port) + socket.inet_aton(address) + bytes(8)


def push_relay(send_from, phone, pdu, magic=b"VEKWAP"):
    """Relay request: magic, the gateway socket to send from, the phone, the WTP PDU."""
    return bytes(magic) + sockaddr_bytes(*send_from) + sockaddr_bytes(*phone) + bytes(pdu)


def push_invoke(tid, wsp=b"\x06\x01\x02", tcl=2):
    """A push as the gateway sends it: Invoke (TTR) with U/P clear and the pushed TID."""
    return invoke(tid, wsp, tcl=tcl, up=False)


# --- parsing ---

class Pdu:
    """The WTP header of a received datagram; data is the whole datagram."""

    def __init__(self, data):
        self.data = bytes(data)
        b0 = self.data[0] if self.data else 0
        self.type = (b0 >> 3) & 0x07
        self.con = bool(b0 & 0x80)
        self.gtr = bool(b0 & 0x04)
        self.ttr = bool(b0 & 0x02)
        self.rid = bool(b0 & 0x01)
        self.tid = (self.data[1] << 8 | self.data[2]) if len(self.data) >= 3 else None
        self.byte3 = self.data[3] if len(self.data) >= 4 else None

    @property
    def abort_type(self):
        return self.data[0] & 0x07 if self.type == ABORT else None

    @property
    def reason(self):
        return self.byte3 if self.type == ABORT else None

    @property
    def wsp(self):
        """WSP bytes of a Result (after the 3-byte header)."""
        return self.data[3:] if self.type == RESULT else b""

    def __repr__(self):
        return "Pdu(%s)" % self.data.hex(" ")


def segment(data):
    """(sequence number, payload) of a Result (segment 0, header included, so
    that the payloads joined give the unsegmented Result) or a Segmented Result."""
    pdu = Pdu(data)
    if pdu.type == RESULT:
        return 0, pdu.data
    if pdu.type == SEGMENTED_RESULT and len(pdu.data) >= 4:
        return pdu.byte3, pdu.data[4:]
    raise ValueError("not a result segment: %s" % pdu.data.hex(" "))


def reassemble(segments):
    """The Result the segments {sequence number: payload} make, with byte 0 as
    an unsegmented Result has it (TTR set, GTR and RID clear)."""
    joined = b"".join(segments[n] for n in sorted(segments))
    if not joined:
        return joined
    return bytes([(joined[0] & ~0x05) | 0x02]) + joined[1:]


class Reply:
    """A WSP Reply split into its parts: status byte, Content-type value bytes,
    header bytes and body. wtp is the WTP part (3 bytes, or the one-byte
    transaction id of a connectionless reply)."""

    def __init__(self, data, wtp_length=3):
        data = bytes(data)
        if len(data) < wtp_length + 3 or data[wtp_length] != WSP_REPLY:
            raise ValueError("not a WSP Reply: %s" % data[:16].hex(" "))
        self.data = data
        self.wtp = data[:wtp_length]
        self.status = data[wtp_length + 1]
        length, pos = read_uintvar(data, wtp_length + 2)
        if length > len(data) - pos:
            raise ValueError("HeadersLen runs past the end")
        block = data[pos:pos + length]
        self.body = data[pos + length:]
        if block and block[0] >= 0x80:
            n = 1
        elif block and block[0] < 0x1F:
            n = 1 + block[0]
        elif block and block[0] == 0x1F:
            value, after = read_uintvar(block, 1)
            n = after + value
        else:
            n = block.index(0) + 1
        self.content_type = block[:n]
        self.headers = block[n:]

    def __repr__(self):
        return "Reply(status=%#x, type=%s, headers=%s, body=%d bytes)" % (
            self.status, self.content_type.hex(" "), self.headers.hex(" "), len(self.body))


def answers_tid(tid):
    """Predicate: a datagram the gateway sends as responder to the phone TID tid."""
    want = responder_tid(tid)
    return lambda data: len(data) >= 3 and data[1:3] == want


# --- the phone ---

class Phone:
    """One client address and port on loopback."""

    def __init__(self, address=HOST, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.address, self.port = self.sock.getsockname()
        self.kept = []  # datagrams read while looking for another

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data, port=PORT_WTP, host=HOST):
        self.sock.sendto(bytes(data), (host, port))

    def _read(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return None
        data, _ = self.sock.recvfrom(70000)
        return data

    def recv(self, timeout=10.0, match=None):
        """The next datagram (or the next one that match accepts), None after timeout.
        Datagrams passed over are kept for later calls."""
        for i, data in enumerate(self.kept):
            if match is None or match(data):
                return self.kept.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            data = self._read(deadline - time.monotonic())
            if data is None:
                return None
            if match is None or match(data):
                return data
            self.kept.append(data)

    def pending(self):
        """Every datagram already queued (and kept), without waiting."""
        out = list(self.kept)
        self.kept = []
        while True:
            data = self._read(0)
            if data is None:
                return out
            out.append(data)

    def request(self, data, match, port=PORT_WTP, timeout=10.0):
        """Sends data and returns the first answer that match accepts (None on time-out)."""
        self.send(data, port)
        return self.recv(timeout, match)

    def transaction(self, tid, wsp, timeout=15.0, received=None):
        """Sends wsp in an Invoke (class 2, user acknowledgement) and returns the
        whole Result as an unsegmented Result would carry it: segments are
        collected, each group end and the last segment acknowledged with its
        sequence number, an unsegmented Result acknowledged. None on time-out.
        received, when a list, gets every datagram of the transaction."""
        self.send(invoke(tid, wsp))
        segments = {}
        deadline = time.monotonic() + timeout
        while True:
            data = self.recv(max(0.0, deadline - time.monotonic()), answers_tid(tid))
            if data is None:
                return None
            if received is not None:
                received.append(data)
            pdu = Pdu(data)
            if pdu.type == ABORT:
                return data
            if pdu.type not in (RESULT, SEGMENTED_RESULT):
                continue  # the Ack of the Invoke
            psn, payload = segment(data)
            segments[psn] = payload
            if pdu.type == RESULT and pdu.ttr:
                self.send(ack(tid))
                return data
            if pdu.gtr or pdu.ttr:
                self.send(ack(tid, tpis=tpi_psn(psn)))
            if pdu.ttr and all(n in segments for n in range(psn + 1)):
                return reassemble(segments)

    def connect(self, tid=1, capabilities=b"", headers=b""):
        """Connect and acknowledge the ConnectReply; returns the Result."""
        result = self.transaction(tid, wsp_connect(capabilities, headers))
        if result is None or Pdu(result).type != RESULT:
            raise AssertionError("no ConnectReply: %r" % (result,))
        return result

    def get(self, tid, uri, headers=b"", method=WSP_GET):
        """A Get (or Head) in its own transaction -> the Reply, or the Pdu of an Abort."""
        result = self.transaction(tid, wsp_get(uri, headers, method))
        if result is None:
            return None
        return Pdu(result) if Pdu(result).type == ABORT else Reply(result)

    def post(self, tid, uri, content_type=b"\x80", headers=b"", body=b""):
        result = self.transaction(tid, wsp_post(uri, content_type, headers, body))
        if result is None:
            return None
        return Pdu(result) if Pdu(result).type == ABORT else Reply(result)

    def connectionless(self, transaction_id, wsp, timeout=10.0):
        """A connectionless request on port 9200 -> its Reply, None on time-out."""
        data = self.request(connectionless(transaction_id, wsp), lambda d: d[:1] == bytes([transaction_id]),
                            port=PORT_CONNECTIONLESS, timeout=timeout)
        return Reply(data, 1) if data is not None else None


class PhoneTestCase(unittest.TestCase):
    """One gateway per test file (cls.gw, started by the subclass's
    setUpClass) and a fresh phone socket per check."""
    gw = None

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0, cls.gw.output()
        finally:
            cls.gw.cleanup()

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")
        self.phone = Phone()

    def tearDown(self):
        self.phone.close()

    @classmethod
    def debug_log(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""
