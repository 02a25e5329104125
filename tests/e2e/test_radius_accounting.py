"""The RADIUS server against standard clients: accounting start, interim
update and stop with the 3GPP vendor attributes through the system's
radclient, answered with correct Response Authenticators and visible in the
subscriber directory; a wrong secret gets no answer; Status-Server on both
ports (answered only with a Message-Authenticator); forwarding byte for byte
to the targets before the first empty key, never back to the sender;
malformed datagrams dropped without harm."""
# ctest-tsan: yes
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, stats_words, wait_for  # noqa: E402

SECRET = "kavrix-e2e-secret"
RADIUS_USERS = 30  # statistics word: subscriber records


class RadiusAccountingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.acct_port = rc.free_udp_port()
        cls.auth_port = rc.free_udp_port()
        cls.target1 = rc.Client()
        cls.target2 = rc.Client()
        cls.after_gap = rc.Client()
        cls.sender = rc.Client()  # also configured as a target: never sent its own requests
        settings = {
            "Debug": "Yes",
            "EnableThreadPool": "Yes",
            "EnableRadius": "Yes",
            "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct_port),
            "RadiusServerPort": str(cls.auth_port),
            "RadiusForward1": "127.0.0.1:%d" % cls.target1.port,
            "RadiusForward2": "127.0.0.1:%d" % cls.sender.port,
            "RadiusForward3": "127.0.0.1:%d" % cls.target2.port,
            "RadiusForward5": "127.0.0.1:%d" % cls.after_gap.port,
        }
        cls.gw = Gateway(settings={"TOLVA": settings})
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct_port in cls.debug(),
                 what="accounting socket")
        wait_for(lambda: "Listen for Radius Authentication requests on port %d" % cls.auth_port in cls.debug(),
                 what="authentication socket")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            for c in (cls.target1, cls.target2, cls.after_gap, cls.sender):
                c.close()

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def wait_debug(self, text, count=1):
        wait_for(lambda: self.debug().count(text) >= count, what=repr(text))

    def radclient_acct(self, attributes, secret=SECRET, **kw):
        return rc.radclient(self.acct_port, "acct", secret, attributes, **kw)

    def test_accounting_session_with_3gpp_attributes_through_radclient(self):
        users_before = stats_words()[RADIUS_USERS]
        common = ('Framed-IP-Address = 10.20.0.1, Calling-Station-Id = "4917012345", User-Name = "alice", '
                  'NAS-IP-Address = 127.0.0.1, NAS-Port = 7')
        code, out = self.radclient_acct(
            'Acct-Status-Type = Start, ' + common + ', 3GPP-IMSI = "262011234567890", '
            '3GPP-SGSN-MCC-MNC = "26201", 3GPP-SGSN-Address = 10.0.0.1, 3GPP-RAT-Type = 6')
        self.assertEqual(code, 0, out)
        self.assertIn("Received Accounting-Response", out)
        self.wait_debug("Radius:  IP Address 10.20.0.1 = Phone Number 4917012345 (alice)")
        log = self.debug()
        for line in ("3GPP-IMSI:  262011234567890", "3GPP-SGSN-MCC-MNC:  26201", "3GPP-SGSN-ADDRESS:  10.0.0.1",
                     "3GPP-RAT-TYPE:  6", "Acct-status-type : 1 Connect", "NAS Port : 7"):
            self.assertIn(line, log)
        self.assertEqual(stats_words()[RADIUS_USERS], users_before + 1)

        code, out = self.radclient_acct('Acct-Status-Type = Interim-Update, ' + common)
        self.assertEqual(code, 0, out)
        self.wait_debug("Radius:  IP Address 10.20.0.1 = Phone Number 4917012345 (alice)", 2)
        self.assertEqual(stats_words()[RADIUS_USERS], users_before + 1)

        code, out = self.radclient_acct('Acct-Status-Type = Stop, ' + common)
        self.assertEqual(code, 0, out)
        self.wait_debug("Radius:  IP Address 10.20.0.1 removed")
        self.assertEqual(stats_words()[RADIUS_USERS], users_before)

    def test_wrong_secret_gets_no_answer(self):
        before = self.debug().count("Invalid shared secret for Radius accounting packet")
        code, out = self.radclient_acct(
            'Acct-Status-Type = Start, Framed-IP-Address = 10.20.0.2, Calling-Station-Id = "4917000002"',
            secret="not-the-secret", timeout=1, retries=1)
        self.assertNotEqual(code, 0, out)
        self.assertNotIn("Received Accounting-Response", out)
        self.wait_debug("Invalid shared secret for Radius accounting packet", before + 1)
        self.assertNotIn("Radius:  IP Address 10.20.0.2 =", self.debug())

    def test_status_server_on_both_ports(self):
        for port in (self.acct_port, self.auth_port):
            code, out = rc.radclient(port, "status", SECRET, "Message-Authenticator = 0x00")
            self.assertEqual(code, 0, out)
            self.assertIn("Received Access-Accept", out)
            client = rc.Client()
            try:
                # Unsigned, it is dropped and counted as a bad secret.
                missing = self.debug().count("Missing Message-Authenticator for Radius Status-Server packet")
                client.send(port, rc.packet(rc.STATUS_SERVER, 8))
                self.wait_debug("Missing Message-Authenticator for Radius Status-Server packet", missing + 1)
                self.assertEqual(client.receive(0), (None, None))
                request = rc.add_message_authenticator(rc.packet(rc.STATUS_SERVER, 9), SECRET)
                answer = client.exchange(port, request)
                self.assertIsNotNone(answer)
                self.assertEqual(len(answer), 38)
                self.assertEqual(answer[0], rc.ACCESS_ACCEPT)
                self.assertTrue(rc.response_ok(answer, request, SECRET), answer)
                self.assertTrue(rc.message_authenticator_first_ok(answer, request, SECRET), answer)
                # A Message-Authenticator under another secret is refused.
                refused = self.debug().count("Invalid Message-Authenticator for Radius packet")
                forged = rc.add_message_authenticator(rc.packet(rc.STATUS_SERVER, 10), "other")
                client.send(port, forged)
                self.wait_debug("Invalid Message-Authenticator for Radius packet", refused + 1)
                self.assertEqual(client.receive(0), (None, None))
            finally:
                client.close()

    def test_forwarding_to_targets_before_the_first_empty_key(self):
        # Earlier requests are forwarded after their answers: let them finish.
        wait_for(lambda: self.debug().count("Request processed") >= self.debug().count("Sending "),
                 what="earlier requests processed")
        for c in (self.target1, self.target2, self.after_gap, self.sender):
            c.drain()
        processed = self.debug().count("Request processed")
        to_sender = "Forwarding Radius Packet to 127.0.0.1:%d\r\n" % self.sender.port
        sent_to_sender = self.debug().count(to_sender)
        request = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 61, [
            rc.u32(rc.ACCT_STATUS_TYPE, rc.START), rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.20.0.3"),
            rc.attr(rc.CALLING_STATION_ID, "4917000003"), rc.attr(rc.PROXY_STATE, "px")]), SECRET)
        answer = self.sender.exchange(self.acct_port, request + b"\xee\xee", retries=1)
        self.assertIsNotNone(answer)
        self.assertEqual(answer[0], rc.ACCOUNTING_RESPONSE)
        self.assertEqual(answer[20:], b"\x21\x04px")
        self.assertTrue(rc.response_ok(answer, request, SECRET), answer)
        for target in (self.target1, self.target2):
            data, source = target.receive(5.0)
            self.assertEqual(data, request)  # byte for byte, without what followed the length
            self.assertEqual(source[1], self.acct_port)
        self.wait_debug("Request processed", processed + 1)
        log = self.debug()
        self.assertEqual(log.count(to_sender), sent_to_sender)
        self.assertNotIn("Forwarding Radius Packet to 127.0.0.1:%d\r\n" % self.after_gap.port, log)
        for skipped in (self.sender, self.after_gap):
            self.assertEqual(skipped.receive(0), (None, None))
        # The targets' answers come back to the accounting port and are dropped.
        self.target1.send(self.acct_port, rc.packet(rc.ACCOUNTING_RESPONSE, 61))
        self.wait_debug("Received Accounting Response from Radius Forward")

    def test_malformed_datagrams_are_dropped(self):
        client = rc.Client()
        try:
            good = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 70, [
                rc.u32(rc.ACCT_STATUS_TYPE, rc.START), rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.20.0.4")]), SECRET)
            many = b"".join(rc.attr(rc.USER_NAME, "") for _ in range(4000))  # 8,000 bytes of empty attributes
            datagrams = [
                b"\x04",
                good[:19],
                good[:-1],                                                  # length field beyond the datagram
                good[:2] + struct.pack(">H", 12) + good[4:],                # length field below a header
                rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 71, b"\x01\xff" + b"x" * 10), SECRET),
                rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 72, b"\x01\x00\x01\x01"), SECRET),
                rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 73, many), SECRET),
                rc.packet(rc.STATUS_SERVER, 74, length=30),
                rc.packet(rc.STATUS_SERVER, 75, b"\x00" * 9000, length=9020),  # cut at 8,192 bytes
                os.urandom(512),
                bytes([rc.ACCOUNTING_REQUEST, 76]) + b"\xff" * 300,
            ]
            for port in (self.acct_port, self.auth_port):
                for d in datagrams:
                    client.send(port, d)
            # The gateway is still there and answers the next request.
            request = rc.add_message_authenticator(rc.packet(rc.STATUS_SERVER, 99), SECRET)
            answer = client.exchange(self.acct_port, request)
            self.assertIsNotNone(answer)
            self.assertTrue(rc.response_ok(answer, request, SECRET), answer)
            self.assertTrue(self.gw.running())
        finally:
            client.close()


if __name__ == "__main__":
    main()
