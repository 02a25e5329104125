#!/usr/bin/env python3
"""Datagrams with a forged source against KAVRIXS-WTLS, and a normal phone
beside them (the independent python WTLS client): a plain ClientHello, valid
or malformed, from a live phone's address and port leaves its connection and
its session working; a plain alert after a ClientHello that names another
phone's session id leaves that session resumable; a protected record
replayed after 40 newer ones is dropped, so the origin sees its request
once. A forger on the path sends from the phone's address, which these
tests do from the phone's own socket."""
# ctest-timeout: 120
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
import wtlsclient as wt  # noqa: E402
from gwfixture import Gateway, main, udp_port_held, wait_for  # noqa: E402

IMAGE = b"GIF89a"
ROUTES = {
    "/image.gif": o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 6"], IMAGE),
    "/once": o.response("200 OK", ["Content-Type: text/plain", "Content-Length: 4"], b"once"),
}
MAKE_IDENTITY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                             "make_demo_wtls_identity.sh")
NO_CONNECTION = bytes.fromhex("C2FFFF00060205")
MALFORMED_HELLO = bytes.fromhex("0301000 1FF".replace(" ", ""))


def hello_record(session_id=b"", random=bytes(range(16)), seq=0):
    hello = wt.handshake_message(wt.CLIENT_HELLO, wt.client_hello(
        random, session_id, [wt.key_exchange_id("DH_anon")], (), wt.DEFAULT_SUITES))
    return wt.encode_record(wt.CT_HANDSHAKE, seq, hello)


def record_types(datagram):
    return [(r.content_type, r.ciphered) for r in wt.parse_records(datagram)]


class WtlsSpoofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(ROUTES)
        cls.gw = Gateway(program="KAVRIXS-WTLS", settings={"TOLVA": {
            "Debug": "Yes", "IPAddress": "127.0.0.1"}})
        subprocess.run([MAKE_IDENTITY, cls.gw.dir], check=True, timeout=60,
                       env=dict(os.environ, KAVRIX_WTLS_KEY_BITS="1024", KAVRIX_WTLS_CN="kavrix-test"))
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "WTLS initialization complete" in (cls.gw.read("WAPDEBUG.LOG") or ""),
                 what="the WTLS start")
        wait_for(lambda: udp_port_held(9203) and udp_port_held(9202), what="the WTLS ports")

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0
        finally:
            cls.gw.cleanup()
            cls.origin.stop()

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")

    def client(self, port=9203, **options):
        c = wt.WtlsClient(port=port, key_exchanges=("DH_anon",), **options)
        self.addCleanup(lambda: c.sock.close())
        return c

    def browse(self, client, tid):
        """A WSP Connect (transaction tid) and a Get (tid + 1) over client; its phone."""
        phone = wt.WtlsPhone(client)
        phone.connect(tid)
        self.get_image(phone, tid + 1)
        return phone

    def get_image(self, phone, tid):
        result = phone.transaction(tid, w.wsp_get(self.origin.url("/image.gif")))
        self.assertIsNotNone(result, "no Result for transaction %d" % tid)
        self.assertEqual(w.Reply(result).body, IMAGE)

    def test_forged_plain_client_hellos_from_a_live_address(self):
        c = self.client().handshake()
        phone = self.browse(c, 1)
        # A valid ClientHello from the phone's address and port: it gets a
        # server flight (a phone ignores what it did not ask for), and the
        # connection keeps its keys.
        c.send_datagram(hello_record(random=bytes([7]) * 16))
        flight = c.receive_datagram(5)
        self.assertIsNotNone(flight, "no server flight for the ClientHello")
        self.assertEqual(record_types(flight)[0], (wt.CT_HANDSHAKE, False), flight.hex())
        self.get_image(phone, 3)
        # A malformed one (the forged new handshake still under way): its
        # plain decode_error alert, and the connection stays.
        c.send_datagram(MALFORMED_HELLO)
        alert = c.receive_datagram(5)
        self.assertIsNotNone(alert, "no alert for the malformed ClientHello")
        self.assertEqual(alert[:1] + alert[5:7], bytes([0xC2, wt.FATAL, 50]), alert.hex())
        self.get_image(phone, 4)
        # The session was kept: a new port resumes it.
        session = c.session
        c.close()
        r = self.client(session=session).handshake()
        self.assertTrue(r.resumed, "not resumed: %s" % r.describe())
        self.browse(r, 5)
        # The phone itself may still start anew from its address while its
        # connection is open: the new handshake takes the connection over.
        # (Not after closing it: the phone's last WTP Ack, taken by another
        # worker after the close, would get the no_connection alert.)
        again = self.client(session=r.session, sock=r.sock).handshake()
        self.assertTrue(again.resumed, "not resumed: %s" % again.describe())
        self.browse(again, 7)
        again.close()

    def test_plain_alert_after_a_hello_naming_another_session(self):
        c = self.client().handshake()
        session = c.session
        self.assertIsNotNone(session, "the gateway made no resumable session")
        c.close()
        for level, description in ((wt.FATAL, "unexpected_message"), (wt.WARNING, "session_close_notify"),
                                   (wt.CRITICAL, "decode_error")):
            with self.subTest(level=level, description=description):
                forger = self.client()
                forger.send_datagram(hello_record(session.id, random=os.urandom(16)))
                flight = forger.receive_datagram(5)
                self.assertIsNotNone(flight, "no answer to the ClientHello naming the session")
                # ServerHello, ChangeCipherSpec, Finished: the session was found.
                self.assertEqual(record_types(flight), [(wt.CT_HANDSHAKE, False), (wt.CT_CHANGE_CIPHER_SPEC, False),
                                                        (wt.CT_HANDSHAKE, True)], flight.hex())
                forger.send_datagram(wt.encode_record(
                    wt.CT_ALERT, 1, bytes([level, wt.ALERT_CODES[description]]) + bytes(4)))
                # The alert ends the forger's handshake: a record that the
                # handshake would drop is soon one of no connection. (The
                # gateway's workers take datagrams side by side, so the probe
                # may overtake the alert: it is sent until then.)
                probe = wt.encode_record(wt.CT_APPLICATION_DATA, 1, bytes(8), wt.HDR_LENGTH | wt.HDR_SEQUENCE | wt.HDR_CIPHERED)
                deadline = time.monotonic() + 10
                answer = b""
                while not answer.startswith(NO_CONNECTION) and time.monotonic() < deadline:
                    forger.send_datagram(probe)
                    answer = forger.receive_datagram(1) or b""
                self.assertEqual(answer[:7], NO_CONNECTION, answer.hex())
                r = self.client(session=session).handshake()
                self.assertTrue(r.resumed, "not resumed: %s" % r.describe())
                phone = self.browse(r, 1)
                # Once the phone's keys are in force, its connection ignores plain alerts.
                r.send_datagram(wt.encode_record(wt.CT_ALERT, 9, bytes([wt.FATAL, 10]) + bytes(4)))
                self.get_image(phone, 3)
                r.close()

    def test_record_replayed_after_40_newer_ones(self):
        c = self.client(port=9202).handshake()
        phone = wt.WtlsPhone(c)
        reply = phone.connectionless(0x21, w.wsp_get(self.origin.url("/once")))
        self.assertIsNotNone(reply, "no Reply to the first request")
        self.assertEqual(reply.body, b"once")
        captured = c.sent[-1]
        self.assertEqual(record_types(captured), [(wt.CT_APPLICATION_DATA, True)], captured.hex())
        for i in range(40):
            reply = phone.connectionless(0x30 + i, w.wsp_get(self.origin.url("/image.gif")))
            self.assertIsNotNone(reply, "no Reply to request %d" % i)
        c.send_datagram(captured)
        # A request sent behind the replay is answered; the replay is not
        # (a taken one is answered within moments).
        reply = phone.connectionless(0x60, w.wsp_get(self.origin.url("/image.gif")))
        self.assertIsNotNone(reply, "no Reply after the replay")
        again = phone.recv(2, lambda d: d[:1] == b"\x21")
        self.assertIsNone(again, "the replayed request was answered: %r" % again)
        once = [r.path for r in self.origin.requests if r.path == "/once"]
        self.assertEqual(len(once), 1, once)
        c.close()


if __name__ == "__main__":
    main()
