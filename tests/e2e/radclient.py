"""A small RADIUS client for the end-to-end tests (standard library only).

Builds packets attribute by attribute (raw ones too, for malformed
datagrams), signs Accounting-Requests and Message-Authenticators the way a
NAS does, sends them over loopback and checks the Response Authenticator of
the answers. Also wraps the radclient tool of the system for the checks that
must pass with a standard client.
"""
import hashlib
import hmac
import os
import socket
import struct
import subprocess

ACCESS_REQUEST = 1
ACCESS_ACCEPT = 2
ACCOUNTING_REQUEST = 4
ACCOUNTING_RESPONSE = 5
STATUS_SERVER = 12

USER_NAME = 1
NAS_IP_ADDRESS = 4
NAS_PORT = 5
FRAMED_IP_ADDRESS = 8
VENDOR_SPECIFIC = 26
CALLING_STATION_ID = 31
PROXY_STATE = 33
ACCT_STATUS_TYPE = 40
MESSAGE_AUTHENTICATOR = 80

VENDOR_3GPP = 10415
IMSI = 1
SGSN_ADDRESS = 6
SGSN_MCC_MNC = 18
RAT_TYPE = 21

START, STOP, INTERIM_UPDATE, ACCOUNTING_ON = 1, 2, 3, 7


def attr(type_, value):
    if isinstance(value, str):
        value = value.encode("latin-1")
    return bytes([type_, len(value) + 2]) + value


def u32(type_, number):
    return attr(type_, struct.pack(">I", number))


def ipv4(type_, dotted):
    return attr(type_, socket.inet_aton(dotted))


def vsa_3gpp(sub_type, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return attr(VENDOR_SPECIFIC, struct.pack(">I", VENDOR_3GPP) + bytes([sub_type, len(data) + 2]) + data)


def packet(code, ident, attributes=b"", authenticator=None, length=None):
    """Header and attributes; length defaults to the real length."""
    authenticator = authenticator if authenticator is not None else os.urandom(16)
    body = b"".join(attributes) if isinstance(attributes, (list, tuple)) else attributes
    total = 20 + len(body) if length is None else length
    return bytes([code, ident]) + struct.pack(">H", total) + authenticator + body


def sign_accounting(data, secret):
    """Request authenticator of an Accounting-Request (RFC 2866)."""
    zeroed = data[:4] + bytes(16) + data[20:]
    return data[:4] + hashlib.md5(zeroed + secret.encode()).digest() + data[20:]


def add_message_authenticator(data, secret):
    """Appends a Message-Authenticator signed over the packet (for an
    Accounting-Request with zero authenticator bytes; sign it afterwards)."""
    data = data + attr(MESSAGE_AUTHENTICATOR, bytes(16))
    data = data[:2] + struct.pack(">H", len(data)) + data[4:]
    signing = data
    if data[0] == ACCOUNTING_REQUEST:
        signing = data[:4] + bytes(16) + data[20:]
    mac = hmac.new(secret.encode(), signing, hashlib.md5).digest()
    return data[:-16] + mac


def message_authenticator_first_ok(answer, request, secret):
    """True when the first attribute of answer is a Message-Authenticator
    that verifies under secret with the request's authenticator in place."""
    if len(answer) < 38 or answer[20] != MESSAGE_AUTHENTICATOR or answer[21] != 18:
        return False
    signing = answer[:4] + request[4:20] + answer[20:22] + bytes(16) + answer[38:]
    return hmac.compare_digest(hmac.new(secret.encode(), signing, hashlib.md5).digest(), answer[22:38])


def response_ok(answer, request, secret):
    """True when answer carries the Response Authenticator for request."""
    if len(answer) < 20:
        return False
    check = answer[:4] + request[4:20] + answer[20:] + secret.encode()
    return hashlib.md5(check).digest() == answer[4:20]


class Client:
    """A UDP socket on 127.0.0.1 at a free port."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def send(self, port, data):
        self.sock.sendto(data, ("127.0.0.1", port))

    def receive(self, timeout):
        """(data, (address, port)) or (None, None) after timeout seconds."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(65535)
        except (socket.timeout, BlockingIOError):
            return None, None

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recvfrom(65535)
        except BlockingIOError:
            pass

    def exchange(self, port, data, timeout=5.0, retries=3):
        """Sends data and returns the answer with the request's identifier,
        resending like a NAS; None when none came."""
        for _ in range(retries):
            self.send(port, data)
            while True:
                answer, _ = self.receive(timeout)
                if answer is None:
                    break
                if len(answer) >= 2 and answer[1] == data[1]:
                    return answer
        return None

    def close(self):
        self.sock.close()


def free_udp_port():
    """A free UDP port on 127.0.0.1 (bind-probe)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def radclient(port, command, secret, attributes, timeout=2, retries=3, sign=True):
    """Runs the system's radclient against 127.0.0.1:port; (exit code, output).
    Access-Requests get a Message-Authenticator unless sign is false (radclient
    computes it, and checks the one of the answer)."""
    if command == "auth" and sign and "Message-Authenticator" not in attributes:
        attributes += ", Message-Authenticator = 0x00"
    proc = subprocess.run(
        ["radclient", "-x", "-t", str(timeout), "-r", str(retries), "127.0.0.1:%d" % port, command, secret],
        input=attributes.encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return proc.returncode, proc.stdout.decode("latin-1")


def accounting_start(port, secret, address, msisdn, user=None, imsi=None, nas="127.0.0.1"):
    """Starts a subscriber's session through radclient: an Accounting-Request
    Start with the address and number (with imsi also the 3GPP values); fails
    unless it is answered."""
    attributes = 'Acct-Status-Type = Start, Framed-IP-Address = %s, Calling-Station-Id = "%s"' % (address, msisdn)
    if user:
        attributes += ', User-Name = "%s"' % user
    if nas:
        attributes += ", NAS-IP-Address = %s" % nas
    if imsi:
        attributes += (', 3GPP-IMSI = "%s", 3GPP-SGSN-MCC-MNC = "26201", 3GPP-SGSN-Address = 10.0.0.1, '
                       "3GPP-RAT-Type = 6" % imsi)
    code, out = radclient(port, "acct", secret, attributes)
    if code != 0:
        raise AssertionError(out)
