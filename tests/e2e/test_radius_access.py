"""Access-Requests against the running gateway: Access-Accept with an
address from the NAS's pool and the attributes in their order (through the
system's radclient and byte for byte through a python client), the
subscriber record it leaves, re-allocation for a holder that asks again,
release by an accounting stop and the holder getting its address back while
another holder waits out the release, and the debug dump that never shows a
User-Password."""
import hashlib
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-access-secret"
USER_PASSWORD = 2
FRAMED_PROTOCOL = 7
ACCESS_REJECT = 3


def hide_password(password, authenticator, secret):
    """RFC 2865 User-Password hiding."""
    plain = password.encode()
    plain += b"\0" * (max(16, (len(plain) + 15) // 16 * 16) - len(plain))
    out, previous = b"", authenticator
    for i in range(0, len(plain), 16):
        pad = hashlib.md5(secret.encode() + previous).digest()
        block = bytes(a ^ b for a, b in zip(plain[i:i + 16], pad))
        out += block
        previous = block
    return out


class RadiusAccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.acct_port = rc.free_udp_port()
        cls.auth_port = rc.free_udp_port()
        settings = {
            "TOLVA": {
                "Debug": "Yes",
                "EnableThreadPool": "Yes",
                "EnableRadius": "Yes",
                "RadiusSecret": SECRET,
                "RadiusAccountingPort": str(cls.acct_port),
                "RadiusServerPort": str(cls.auth_port),
            },
            # The NAS of requests without NAS-IP-Address is their sender.
            "RadiusNASIP-127.0.0.1": {"AddressPool1": "10.50.0.1-3", "AddressPool2": "10.50.0.250-5"},
            "RadiusNASIP-10.0.0.9": {"AddressPool1": "10.51.0.1"},
        }
        cls.gw = Gateway(settings=settings)
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "Listen for Radius Authentication requests on port %d" % cls.auth_port in cls.debug(),
                 what="authentication socket")

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop_cleanly()

    @classmethod
    def debug(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def wait_debug(self, text, count=1):
        wait_for(lambda: self.debug().count(text) >= count, what=repr(text))

    def access(self, ident, attributes, nas_ip=None):
        """(request, answer) of a python Access-Request."""
        if nas_ip:
            attributes = [rc.ipv4(rc.NAS_IP_ADDRESS, nas_ip)] + attributes
        request = rc.add_message_authenticator(rc.packet(rc.ACCESS_REQUEST, ident, attributes), SECRET)
        client = rc.Client()
        try:
            answer = client.exchange(self.auth_port, request)
        finally:
            client.close()
        self.assertIsNotNone(answer, "no answer to Access-Request %d" % ident)
        self.assertTrue(rc.response_ok(answer, request, SECRET), answer)
        self.assertTrue(rc.message_authenticator_first_ok(answer, request, SECRET), answer)
        self.assertEqual(answer[1], ident)
        self.assertEqual(int.from_bytes(answer[2:4], "big"), len(answer))
        return request, answer

    @staticmethod
    def framed_address(answer):
        pos = 20
        while pos + 2 <= len(answer):
            if answer[pos] == rc.FRAMED_IP_ADDRESS:
                return socket.inet_ntoa(answer[pos + 2:pos + 6])
            pos += answer[pos + 1]
        return None

    def test_access_requests_and_pools(self):
        self.pool_sections_were_read()
        self.accept_through_radclient()
        self.accept_byte_for_byte()
        self.holder_asking_again_and_stop()

    def pool_sections_were_read(self):
        log = self.debug()
        for nas, address in (("127.0.0.1", "10.50.0.1"), ("127.0.0.1", "10.50.0.2"), ("127.0.0.1", "10.50.0.3"),
                             ("10.0.0.9", "10.51.0.1")):
            self.assertIn("NAS IP = %s, Available IP = %s\r\n" % (nas, address), log)
        self.assertNotIn("Available IP = 10.50.0.250", log)  # a range that ends below its start

    def accept_through_radclient(self):
        code, out = rc.radclient(self.auth_port, "auth", SECRET,
                                 'User-Name = "alice", User-Password = "alice-password", '
                                 'Calling-Station-Id = "4917011", Framed-Protocol = PPP, NAS-Port = 3')
        self.assertEqual(code, 0, out)
        self.assertIn("Received Access-Accept", out)
        for line in ("Service-Type = Framed-User", "Framed-Protocol = PPP", "Framed-IP-Address = 10.50.0.1",
                     "Framed-Routing = Broadcast-Listen", 'Calling-Station-Id = "4917011"'):
            self.assertIn(line, out)
        self.wait_debug("Radius:  IP Address 10.50.0.1 = Phone Number 4917011 (alice)")
        self.assertIn("Radius:  Allocated IP Address 10.50.0.1 for NAS 127.0.0.1, port 3", self.debug())

    def accept_byte_for_byte(self):
        request = rc.packet(rc.ACCESS_REQUEST, 77, [
            rc.ipv4(rc.NAS_IP_ADDRESS, "10.0.0.9"), rc.attr(rc.USER_NAME, "bob"),
            rc.u32(FRAMED_PROTOCOL, 7), rc.ipv4(rc.FRAMED_IP_ADDRESS, "172.16.9.9"),
            rc.attr(rc.CALLING_STATION_ID, "4917022"), rc.attr(rc.PROXY_STATE, "state-1")])
        hidden = hide_password("bob-secret", request[4:20], SECRET)
        request = request[:2] + (len(request) + 2 + len(hidden)).to_bytes(2, "big") + request[4:] + \
            rc.attr(USER_PASSWORD, hidden)
        request = rc.add_message_authenticator(request, SECRET)
        client = rc.Client()
        try:
            answer = client.exchange(self.auth_port, request)
        finally:
            client.close()
        self.assertIsNotNone(answer)
        self.assertTrue(rc.response_ok(answer, request, SECRET), answer)
        self.assertTrue(rc.message_authenticator_first_ok(answer, request, SECRET), answer)
        self.assertEqual(answer[:4], bytes([rc.ACCESS_ACCEPT, 77, 0, 20 + 18 + 24 + 9 + 9]))
        self.assertEqual(answer[38:],
                         bytes([6, 6, 0, 0, 0, 2, 7, 6, 0, 0, 0, 7, 8, 6, 10, 51, 0, 1, 10, 6, 0, 0, 0, 3]) +
                         b"\x1f\x094917022" + b"\x21\x09state-1")
        self.wait_debug("Radius:  IP Address 10.51.0.1 = Phone Number 4917022 (bob)")
        # The dump of the received datagram shows the password as filler bytes.
        log = self.debug()
        self.assertIn("Received 16 bytes of password data", log)
        shown = " ".join("%02X" % b for b in hidden[:6])
        self.assertNotIn(shown, log)
        self.assertIn("2A 2A 2A 2A", log)

    def holder_asking_again_and_stop(self):
        attrs = [rc.attr(rc.CALLING_STATION_ID, "4917033"), rc.attr(rc.USER_NAME, "carol")]
        _, first = self.access(90, attrs)
        held = self.framed_address(first)
        _, second = self.access(91, attrs)
        moved = self.framed_address(second)
        self.assertNotEqual(held, moved)
        self.assertIn("Radius:  Deallocated IP Address %s for NAS 127.0.0.1, port -1" % held, self.debug())

        # An accounting stop releases the address; the holder keeps it.
        stop = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 92, [
            rc.u32(rc.ACCT_STATUS_TYPE, rc.STOP), rc.ipv4(rc.FRAMED_IP_ADDRESS, moved),
            rc.attr(rc.CALLING_STATION_ID, "4917033")]), SECRET)
        client = rc.Client()
        try:
            self.assertIsNotNone(client.exchange(self.acct_port, stop))
        finally:
            client.close()
        self.wait_debug("Radius:  Deallocated IP Address %s for NAS 127.0.0.1, port -1" % moved)

        # The pool of 10.0.0.9 has one address, held by bob: after bob's stop
        # nobody else gets it within 10 s, but bob does.
        stop = rc.sign_accounting(rc.packet(rc.ACCOUNTING_REQUEST, 93, [
            rc.u32(rc.ACCT_STATUS_TYPE, rc.STOP), rc.ipv4(rc.FRAMED_IP_ADDRESS, "10.51.0.1"),
            rc.ipv4(rc.NAS_IP_ADDRESS, "10.0.0.9")]), SECRET)
        client = rc.Client()
        try:
            self.assertIsNotNone(client.exchange(self.acct_port, stop))
        finally:
            client.close()
        _, other = self.access(94, [rc.attr(rc.CALLING_STATION_ID, "4917044")], nas_ip="10.0.0.9")
        self.assertIsNone(self.framed_address(other))
        self.assertEqual(other[38:], bytes([6, 6, 0, 0, 0, 2]))
        self.assertIn("Radius:  No IP Address to allocate for NAS 10.0.0.9, port 0", self.debug())
        _, again = self.access(95, [rc.attr(rc.CALLING_STATION_ID, "4917022")], nas_ip="10.0.0.9")
        self.assertEqual(self.framed_address(again), "10.51.0.1")

        _, back = self.access(96, attrs)
        self.assertEqual(self.framed_address(back), moved)

    def test_unsigned_access_request_is_dropped(self):
        # Without a Message-Authenticator nobody proves knowing the secret:
        # no answer, no address, no subscriber, counted as a bad secret.
        before = self.debug().count("Missing Message-Authenticator for Radius access-request packet")
        code, out = rc.radclient(self.auth_port, "auth", SECRET, 'Calling-Station-Id = "4917066"',
                                 timeout=1, retries=1, sign=False)
        self.assertNotEqual(code, 0, out)
        self.assertNotIn("Received Access-Accept", out)
        self.wait_debug("Missing Message-Authenticator for Radius access-request packet", before + 1)
        request = rc.packet(rc.ACCESS_REQUEST, 120, [rc.attr(rc.CALLING_STATION_ID, "4917066")])
        client = rc.Client()
        try:
            client.send(self.auth_port, request)
            self.wait_debug("Missing Message-Authenticator for Radius access-request packet", before + 2)
            self.assertEqual(client.receive(0), (None, None))
        finally:
            client.close()
        self.assertNotIn("Phone Number 4917066", self.debug())
        # Signed, the same request is served; radclient checks the answer's
        # Message-Authenticator and the python client checks it comes first.
        code, out = rc.radclient(self.auth_port, "auth", SECRET, 'Calling-Station-Id = "4917066"')
        self.assertEqual(code, 0, out)
        self.assertIn("Received Access-Accept", out)
        self.assertIn("Message-Authenticator", out)
        _, answer = self.access(121, [rc.attr(rc.CALLING_STATION_ID, "4917066")])
        self.assertEqual(answer[0], rc.ACCESS_ACCEPT)


if __name__ == "__main__":
    main()
