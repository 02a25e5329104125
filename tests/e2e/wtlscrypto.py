"""Cryptographic primitives of the test WTLS client (python3 standard library only).

RC5-32 with a round-count parameter, DES and three-key 3DES-EDE written out
in pure python, CBC over any 8-byte block function, the single-digest P_hash
PRF, PKCS #1 v1.5 type 2 RSA encryption and Diffie-Hellman with Python ints,
and a minimal DER reader for the RSA key of an X.509 certificate. Meant for
handshakes and small records in tests: every block is a python loop.
"""
import hashlib
import hmac
import os

# --- RC5-32 ---

_MASK32 = 0xFFFFFFFF
_RC5_P32 = 0xB7E15163
_RC5_Q32 = 0x9E3779B9


def _rotl32(x, s):
    s &= 31
    return ((x << s) | (x >> (32 - s))) & _MASK32 if s else x


def _rotr32(x, s):
    s &= 31
    return ((x >> s) | (x << (32 - s))) & _MASK32 if s else x


class RC5:
    """RC5-32/rounds/len(key): 64-bit blocks, words little-endian."""
    block_size = 8

    def __init__(self, key, rounds=16):
        key = bytes(key)
        self.rounds = rounds
        c = max(1, (len(key) + 3) // 4)
        padded = key + bytes(4 * c - len(key))
        L = [int.from_bytes(padded[4 * i:4 * i + 4], "little") for i in range(c)]
        t = 2 * (rounds + 1)
        S = [(_RC5_P32 + i * _RC5_Q32) & _MASK32 for i in range(t)]
        A = B = i = j = 0
        for _ in range(3 * max(t, c)):
            A = S[i] = _rotl32((S[i] + A + B) & _MASK32, 3)
            B = L[j] = _rotl32((L[j] + A + B) & _MASK32, (A + B) & 31)
            i = (i + 1) % t
            j = (j + 1) % c
        self.S = S

    def encrypt_block(self, block):
        S = self.S
        A = (int.from_bytes(block[0:4], "little") + S[0]) & _MASK32
        B = (int.from_bytes(block[4:8], "little") + S[1]) & _MASK32
        for i in range(1, self.rounds + 1):
            A = (_rotl32(A ^ B, B) + S[2 * i]) & _MASK32
            B = (_rotl32(B ^ A, A) + S[2 * i + 1]) & _MASK32
        return A.to_bytes(4, "little") + B.to_bytes(4, "little")

    def decrypt_block(self, block):
        S = self.S
        A = int.from_bytes(block[0:4], "little")
        B = int.from_bytes(block[4:8], "little")
        for i in range(self.rounds, 0, -1):
            B = _rotr32((B - S[2 * i + 1]) & _MASK32, A) ^ A
            A = _rotr32((A - S[2 * i]) & _MASK32, B) ^ B
        B = (B - S[1]) & _MASK32
        A = (A - S[0]) & _MASK32
        return A.to_bytes(4, "little") + B.to_bytes(4, "little")


# --- DES (FIPS 46-3 tables; bit 1 is the most significant) ---

_IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
       62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
       57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
       61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
_FP = [0] * 64
for _o, _i in enumerate(_IP):
    _FP[_i - 1] = _o + 1
_P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
      2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25]
_PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
        10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
        63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
        14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4]
_PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
        23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
        41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
        44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
_SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
_SBOX = [
    [14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13],
    [15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9],
    [10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12],
    [7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14],
    [2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3],
    [12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13],
    [4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12],
    [13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11],
]


def _byte_tables(table, in_bits):
    """Per input byte, a 256-entry table of the output bits it sets, so that a
    bit permutation costs one lookup per input byte."""
    out_bits = len(table)
    tables = []
    for k in range(in_bits // 8):
        t = [0] * 256
        for v in range(256):
            acc = 0
            for o, src in enumerate(table):
                b = src - 1
                if b // 8 == k and v & (0x80 >> (b % 8)):
                    acc |= 1 << (out_bits - 1 - o)
            t[v] = acc
        tables.append(t)
    return tables


def _permute(tables, value, in_bits):
    acc = 0
    for k, t in enumerate(tables):
        acc |= t[(value >> (in_bits - 8 - 8 * k)) & 0xFF]
    return acc


_IP_T = _byte_tables(_IP, 64)
_FP_T = _byte_tables(_FP, 64)
_PC1_T = _byte_tables(_PC1, 64)
_PC2_T = _byte_tables(_PC2, 56)


def _make_sp():
    # S-box i followed by P: its 4 output bits sit at positions 4i+1..4i+4 before P.
    sp = []
    for i, box in enumerate(_SBOX):
        t = []
        for v in range(64):
            row = ((v >> 4) & 2) | (v & 1)
            col = (v >> 1) & 0xF
            s = box[16 * row + col] << (28 - 4 * i)
            out = 0
            for o, src in enumerate(_P):
                if s & (1 << (32 - src)):
                    out |= 1 << (31 - o)
            t.append(out)
        sp.append(t)
    return sp


_SP = _make_sp()


class DES:
    """Single DES on 8-byte blocks; the key's parity bits are ignored."""
    block_size = 8

    def __init__(self, key):
        key = bytes(key)
        if len(key) != 8:
            raise ValueError("DES key must be 8 bytes")
        cd = _permute(_PC1_T, int.from_bytes(key, "big"), 64)
        c, d = cd >> 28, cd & 0x0FFFFFFF
        subkeys = []
        for s in _SHIFTS:
            c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF
            d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF
            k = _permute(_PC2_T, (c << 28) | d, 56)
            subkeys.append([(k >> (42 - 6 * i)) & 0x3F for i in range(8)])
        self.subkeys = subkeys

    def _crypt(self, block, keys):
        v = _permute(_IP_T, int.from_bytes(block, "big"), 64)
        left, right = v >> 32, v & _MASK32
        sp = _SP
        for k in keys:
            x = ((right & 1) << 33) | (right << 1) | (right >> 31)
            f = 0
            for i in range(8):
                f |= sp[i][((x >> (28 - 4 * i)) & 0x3F) ^ k[i]]
            left, right = right, left ^ f
        v = (right << 32) | left
        return _permute(_FP_T, v, 64).to_bytes(8, "big")

    def encrypt_block(self, block):
        return self._crypt(block, self.subkeys)

    def decrypt_block(self, block):
        return self._crypt(block, self.subkeys[::-1])


class TripleDES:
    """Three-key DES-EDE: encrypt with K1, decrypt with K2, encrypt with K3."""
    block_size = 8

    def __init__(self, key):
        key = bytes(key)
        if len(key) != 24:
            raise ValueError("3DES key must be 24 bytes")
        self.k1, self.k2, self.k3 = DES(key[:8]), DES(key[8:16]), DES(key[16:])

    def encrypt_block(self, block):
        return self.k3.encrypt_block(self.k2.decrypt_block(self.k1.encrypt_block(block)))

    def decrypt_block(self, block):
        return self.k1.decrypt_block(self.k2.encrypt_block(self.k3.decrypt_block(block)))


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def cbc_encrypt(cipher, iv, data):
    if len(data) % 8:
        raise ValueError("CBC input is not a multiple of 8 bytes")
    out = bytearray()
    prev = bytes(iv)
    for i in range(0, len(data), 8):
        prev = cipher.encrypt_block(_xor(data[i:i + 8], prev))
        out += prev
    return bytes(out)


def cbc_decrypt(cipher, iv, data):
    if len(data) % 8:
        raise ValueError("CBC input is not a multiple of 8 bytes")
    out = bytearray()
    prev = bytes(iv)
    for i in range(0, len(data), 8):
        block = bytes(data[i:i + 8])
        out += _xor(cipher.decrypt_block(block), prev)
        prev = block
    return bytes(out)


# --- hashes, HMAC, PRF ---

def hmac_digest(hash_name, key, data):
    return hmac.new(bytes(key), bytes(data), hash_name).digest()


def p_hash(hash_name, secret, seed, length):
    """RFC 2246 P_hash with one digest: HMAC(secret, A(i) || seed) joined."""
    out = bytearray()
    a = bytes(seed)
    while len(out) < length:
        a = hmac_digest(hash_name, secret, a)
        out += hmac_digest(hash_name, secret, a + seed)
    return bytes(out[:length])


def prf(hash_name, secret, label, seed, length):
    return p_hash(hash_name, secret, bytes(label) + bytes(seed), length)


def digest(hash_name, data):
    return hashlib.new(hash_name, bytes(data)).digest()


# --- RSA and Diffie-Hellman with Python ints ---

def int_bytes(value, length=None):
    """Big-endian bytes of value: minimal (at least one byte) or of the given length."""
    if length is None:
        length = max(1, (value.bit_length() + 7) // 8)
    return value.to_bytes(length, "big")


def pkcs1_v15_encrypt(modulus, exponent, message, random_bytes=os.urandom):
    """PKCS #1 v1.5 type 2 block 00 02 PS 00 M (PS non-zero random, at least
    8 bytes) raised to the public exponent; as many bytes as the modulus."""
    k = (modulus.bit_length() + 7) // 8
    if len(message) > k - 11:
        raise ValueError("message too long for the RSA key")
    ps = bytearray()
    while len(ps) < k - 3 - len(message):
        ps += bytes(b for b in random_bytes(k) if b)
    block = b"\x00\x02" + bytes(ps[:k - 3 - len(message)]) + b"\x00" + bytes(message)
    return int_bytes(pow(int.from_bytes(block, "big"), exponent, modulus), k)


def pkcs1_v15_decrypt(modulus, private_exponent, data):
    """The message of a type 2 block, None when the block is not one (for test servers)."""
    k = (modulus.bit_length() + 7) // 8
    block = int_bytes(pow(int.from_bytes(data, "big"), private_exponent, modulus), k)
    if block[:2] != b"\x00\x02":
        return None
    sep = block.find(b"\x00", 2)
    if sep < 10:
        return None
    return block[sep + 1:]


def dh_keypair(p, g, random_bytes=os.urandom):
    """(private x, public g^x mod p) with 1 < x < p - 1."""
    n = (p.bit_length() + 7) // 8
    while True:
        x = int.from_bytes(random_bytes(n), "big") % p
        if 1 < x < p - 1:
            return x, pow(g, x, p)


def dh_shared(p, x, peer):
    """The shared value Z as big-endian bytes without leading zero bytes; a
    peer value outside 1 < Y < p - 1 is refused with ValueError."""
    if not 1 < peer < p - 1:
        raise ValueError("Diffie-Hellman peer value out of range")
    z = pow(peer, x, p)
    return int_bytes(z).lstrip(b"\x00") or b"\x00"


# --- DER, just enough to find an X.509 certificate's RSA key ---

def der_read(data, pos):
    """(tag, content start, content end) of the DER element at data[pos]."""
    if pos + 2 > len(data):
        raise ValueError("DER element cut")
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        if n == 0 or n > 4 or pos + n > len(data):
            raise ValueError("DER length invalid")
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    if pos + length > len(data):
        raise ValueError("DER content runs past the end")
    return tag, pos, pos + length


def der_children(data, start, end):
    out = []
    pos = start
    while pos < end:
        tag, s, e = der_read(data, pos)
        out.append((tag, s, e))
        pos = e
    return out


def x509_rsa_public_key(der):
    """(modulus, exponent) of the RSA key in an X.509 certificate (DER)."""
    der = bytes(der)
    tag, s, e = der_read(der, 0)
    if tag != 0x30:
        raise ValueError("certificate is not a SEQUENCE")
    tbs_tag, ts, te = der_children(der, s, e)[0]
    fields = der_children(der, ts, te)
    offset = 1 if fields and fields[0][0] == 0xA0 else 0
    if len(fields) < 6 + offset:
        raise ValueError("TBSCertificate too short")
    _, ks, ke = fields[5 + offset]
    spki = der_children(der, ks, ke)
    if len(spki) != 2 or spki[1][0] != 0x03:
        raise ValueError("SubjectPublicKeyInfo malformed")
    _, bs, be = spki[1]
    bits = der[bs + 1:be]
    _, rs, re_ = der_read(bits, 0)
    ints = der_children(bits, rs, re_)
    if len(ints) != 2 or any(t != 0x02 for t, _, _ in ints):
        raise ValueError("RSAPublicKey malformed")
    return tuple(int.from_bytes(bits[a:b], "big") for _, a, b in ints)
