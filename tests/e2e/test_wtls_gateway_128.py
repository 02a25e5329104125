#!/usr/bin/env python3
"""KAVRIXS-WTLS with WTLSRequire128Bit=Yes: a ClientHello offering DES_CBC/SHA
and 3DES_CBC_EDE/SHA gets a ServerHello choosing 3DES_CBC_EDE/SHA, one
offering only RC5_CBC_56/SHA_80 gets a fatal handshake_failure alert and no
ServerHello (both decoded by tshark with their ClientHellos); a phone still
completes a Get over the 128-bit suite."""
# ctest-timeout: 90
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wapclient as w  # noqa: E402
import wtlsclient as wt  # noqa: E402
from gwfixture import main  # noqa: E402
from test_wtls_gateway import IMAGE, TSHARK, WtlsGatewayCase, client_hello_record, tshark_fields  # noqa: E402


class Require128BitTest(WtlsGatewayCase):
    settings = {"WTLSRequire128Bit": "Yes"}

    @unittest.skipUnless(TSHARK, "tshark not installed")
    def test_server_hello_chooses_3des(self):
        hello = client_hello_record(("DH_anon", "RSA_anon"), (("DES_CBC", "SHA"), ("3DES_CBC_EDE", "SHA")))
        port, flight = self.server_flight(hello)
        tree, rows = tshark_fields([(port, 9203, hello), (9203, port, flight)], "wtls.handshake.type",
                                   "wtls.handshake.server_hello.cipher.bulk",
                                   "wtls.handshake.server_hello.cipher.mac")
        self.assertNotIn("Malformed", tree)
        self.assertEqual(rows[1][1:3], ["6", "3"])  # 3DES_CBC_EDE/SHA

    @unittest.skipUnless(TSHARK, "tshark not installed")
    def test_rc5_56_only_gets_an_alert_and_no_server_hello(self):
        hello = client_hello_record(("DH_anon", "RSA_anon"), (("RC5_CBC_56", "SHA_80"),))
        port, answer = self.server_flight(hello)
        records = wt.parse_records(answer)
        self.assertEqual([r.content_type for r in records], [wt.CT_ALERT])
        self.assertEqual(records[0].payload[:2], bytes([wt.FATAL, 40]))  # handshake_failure
        self.assertEqual(records[0].payload[2:], wt.alert_checksum(hello))
        tree, rows = tshark_fields([(port, 9203, hello), (9203, port, answer)], "wtls.rec_type",
                                   "wtls.alert.level", "wtls.alert.description")
        self.assertNotIn("Malformed", tree)
        self.assertNotIn("Server Hello", tree)
        self.assertEqual(rows[1], ["2", "3", "40"])

    def test_get_over_the_128_bit_suite(self):
        c = self.client(suites=(("RC5_CBC_56", "SHA_80"), ("3DES_CBC_EDE", "SHA"))).handshake()
        self.assertEqual((c.bulk, c.mac), (6, 3))
        phone = wt.WtlsPhone(c)
        phone.connect(1)
        reply = phone.get(2, self.origin.url("/image.gif"))
        self.assertEqual((reply.status, reply.body), (0x20, IMAGE))


if __name__ == "__main__":
    main()
