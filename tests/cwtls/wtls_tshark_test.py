#!/usr/bin/env python3
"""Independent decode of WTLS records: wtls_record_writer prints datagrams made
by the record layer (plaintext records several to a datagram, alerts, then
protected records), each goes into a UDP datagram on port 9203 in a pcap
file, and tshark's WTLS dissector decodes them. Every record must show the
type, sequence number and length the layer wrote, the hello and alert fields
must read back, and tshark must mark nothing malformed.

Run by CTest with KAVRIX_BIN_DIR set to the programs folder; exits 77 (skipped)
when tshark is not installed."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BIN_DIR = os.environ.get("KAVRIX_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
WRITER = os.path.join(BIN_DIR, "wtls_record_writer")
TSHARK = shutil.which("tshark")


def write_pcap(datagrams, path):
    """A classic pcap of raw IPv4 frames, one UDP datagram each."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228))
        for n, (sport, dport, payload) in enumerate(datagrams):
            udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n + 1, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2]))
            total = sum(struct.unpack(">10H", ip))
            while total > 0xFFFF:
                total = (total & 0xFFFF) + (total >> 16)
            ip = ip[:10] + struct.pack(">H", ~total & 0xFFFF) + ip[12:]
            frame = ip + udp
            f.write(struct.pack("<IIII", n, 0, len(frame), len(frame)))
            f.write(frame)


class WtlsRecordDecode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = subprocess.run([WRITER], check=True, capture_output=True, text=True).stdout
        cls.datagrams = []
        for line in out.splitlines():
            sport, dport, data = line.split()
            cls.datagrams.append((int(sport), int(dport), bytes.fromhex(data)))
        cls.tmp = tempfile.mkdtemp(prefix="wtls_tshark_")
        cls.pcap = os.path.join(cls.tmp, "records.pcap")
        write_pcap(cls.datagrams, cls.pcap)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tshark(self, *args):
        return subprocess.run([TSHARK, "-n", "-r", self.pcap] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def fields(self, *names):
        args = ["-T", "fields", "-E", "separator=|"]
        for name in names:
            args += ["-e", name]
        return [line.split("|") for line in self.tshark(*args).splitlines()]

    def test_nothing_malformed(self):
        tree = self.tshark("-V")
        self.assertIn("Wireless Transport Layer Security", tree)
        self.assertNotIn("Malformed", tree)
        self.assertEqual(self.tshark("-Y", "_ws.malformed || _ws.expert.severity >= 0x00800000"), "")

    def test_record_headers(self):
        rows = self.fields("wtls.rec_type", "wtls.rec_seq", "wtls.rec_length")
        expected = [
            # ClientHello
            ["3", "0", "47"],
            # ServerHello, ServerHelloDone, ChangeCipherSpec
            ["3,3,1", "0,1,2", "31,3,1"],
            # warning alert, then the no-connection alert
            ["2,2", "3,65535", "6,6"],
            # protected: three application-data records and an alert, from 0
            ["4,4,4,2", "0,1,2,3", "32,40,32,32"],
        ]
        self.assertEqual(rows, expected)
        ciphered = self.fields("frame.number", "wtls.rec_cipher")
        self.assertEqual([row[0] for row in ciphered if row[1]], ["4"])

    def test_hello_and_alert_fields(self):
        rows = self.fields("wtls.handshake.type", "wtls.handshake.server_hello.cipher.bulk",
                           "wtls.handshake.server_hello.refresh", "wtls.alert.level",
                           "wtls.alert.description")
        self.assertEqual(rows[0][0], "1")
        self.assertEqual(rows[1][:3], ["2,14", "3", "5"])
        self.assertEqual(rows[2][3:], ["1,2", "0,5"])


if __name__ == "__main__":
    if not TSHARK:
        print("tshark not installed: skipped")
        sys.exit(77)
    unittest.main()
