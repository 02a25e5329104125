"""WAP transport against the running gateway: acknowledgements, duplicate
Invokes, Acks and Aborts for open transactions, concatenated datagrams,
Suspend, Resume and Disconnect, the push relay and malformed datagrams.
Every PDU the gateway sends is compared byte for byte.

Waiting is by effects only: a datagram has been served when the request
counter has counted it and no WDP worker thread is left (workers end after
their packet while the thread pool is off)."""
# ctest-tsan: yes
import socket
import time
import unittest

import wapclient as w
from gwfixture import Gateway, main, stats_words, wait_for

REQUESTS_TOTAL = 8
WORKER = "ThreadWDPProces"   # ThreadWDPProcessPacket, as the kernel keeps the name
RECEIVER = "ThreadWDPReceiv"  # ThreadWDPReceive
BOUND_SOCKETS = 2            # 127.0.0.1:9200 and 127.0.0.1:9201


class WapTransportTest(w.PhoneTestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "WTPAckTimeoutResend": "1",
        }}).start()
        cls.gw.wait_started()
        wait_for(lambda: len(cls.thread_names().get(RECEIVER, [])) == BOUND_SOCKETS, what="WAP receive threads")

    # --- helpers ---

    @classmethod
    def thread_names(cls):
        return cls.gw.thread_names()

    def requests(self):
        return stats_words()[REQUESTS_TOTAL]

    def settle(self, base, counted, busy=0):
        """Waits until counted datagrams more than base were counted and at most
        busy workers are left: every datagram sent before has been served."""
        wait_for(lambda: self.requests() >= base + counted, what="%d datagrams counted" % counted)

        def idle():
            names = self.thread_names()
            return len(names.get(WORKER, [])) <= busy and len(names.get(RECEIVER, [])) == BOUND_SOCKETS
        wait_for(idle, what="WDP workers done")

    def connect(self, phone, tid):
        """Opens the phone's session and waits until the gateway has served
        the Connect and the Ack that follows it."""
        base = self.requests()
        phone.send(w.invoke(tid, w.wsp_connect(), up=False))
        line = "Add connection for 127.0.0.1:%u" % phone.port
        wait_for(lambda: line in self.debug_log(), what=line)
        reply = phone.recv(match=w.answers_tid(tid))  # the ConnectReply, taken so later reads see none
        assert reply is not None and reply[3] == w.WSP_CONNECT_REPLY, reply
        phone.send(w.ack(tid))  # the ConnectReply needs no retransmission
        self.settle(base, 2)

    def relay(self, pdu, phone, sender=None, magic=b"VEKWAP"):
        """Sends a push relay request from sender (a Phone on this machine)."""
        request = w.push_relay(("127.0.0.1", w.PORT_WTP), (phone.address, phone.port), pdu, magic)
        (sender or self.phone).send(request)

    # --- checks ---

    def test_invoke_is_acknowledged_when_it_asks_for_user_acknowledgement(self):
        # No session: each Get ends with Abort DISCONNECT; the Ack comes first.
        cases = [
            # byte 3 fields, expected replies
            (dict(tcl=2, up=True), lambda t: [w.expected_ack(t), w.expected_abort(t, w.DISCONNECT)]),
            (dict(tcl=2, up=False), lambda t: [w.expected_abort(t, w.DISCONNECT)]),
            (dict(tcl=1, up=True), lambda t: [w.expected_abort(t, w.DISCONNECT)]),
            (dict(tcl=0, up=False), lambda t: [w.expected_abort(t, w.DISCONNECT)]),
        ]
        for i, (fields, expected) in enumerate(cases):
            tid = 0x0120 + i
            with self.subTest(**fields):
                base = self.requests()
                self.phone.send(w.invoke(tid, w.wsp_get("http://example.test/"), **fields))
                self.settle(base, 1)
                self.assertEqual(self.phone.pending(), expected(tid))

    def test_suspend_resume_and_disconnect_get_their_replies(self):
        self.connect(self.phone, 0x0200)
        steps = [
            (0x0201, w.wsp_suspend(), [w.expected_empty_reply(0x0201)]),
            (0x0202, w.wsp_resume(), [w.expected_empty_reply(0x0202)]),  # the session survived Suspend
            (0x0203, w.wsp_disconnect(), [w.expected_empty_reply(0x0203)]),
            (0x0204, w.wsp_resume(), [w.expected_abort(0x0204, w.DISCONNECT)]),  # gone with Disconnect
            (0x0205, w.wsp_get("http://example.test/"), [w.expected_abort(0x0205, w.DISCONNECT)]),
        ]
        for tid, wsp, expected in steps:
            with self.subTest(tid=hex(tid)):
                base = self.requests()
                self.phone.send(w.invoke(tid, wsp, up=False))
                self.settle(base, 1)
                replies = [d for d in self.phone.pending() if w.answers_tid(tid)(d)]
                self.assertEqual(replies, expected)
        # Resume from another port of the same address has no session either.
        with w.Phone() as other:
            self.assertEqual(other.request(w.invoke(0x0206, w.wsp_resume(), up=False), w.answers_tid(0x0206)),
                             w.expected_abort(0x0206, w.DISCONNECT))

    def test_push_relay_reaches_the_phone_and_its_acks_and_aborts_reach_the_push(self):
        self.connect(self.phone, 0x0300)
        with w.Phone() as sender:
            # Class 0 is sent once, unchanged.
            once = w.push_invoke(0x0001, tcl=0)
            self.relay(once, self.phone, sender, magic=b"vekwap")
            self.assertEqual(self.phone.recv(match=lambda d: d == once), once)

            # Class 2: the phone aborts, the push comes again with TIDnew set
            # and RID clear; the phone asks to verify the TID and is answered.
            push = w.push_invoke(0x0002)
            self.relay(push, self.phone, sender)
            self.assertEqual(self.phone.recv(), push)
            self.phone.send(w.abort(0x8002, w.PROTOERR))
            retry = bytes([push[0], push[1], push[2], push[3] | 0x20]) + push[4:]
            self.assertEqual(self.phone.recv(match=lambda d: d[3] & 0x20), retry)
            base = self.requests()
            self.phone.send(w.ack(0x8002, tve_tok=True))
            self.assertEqual(self.phone.recv(match=lambda d: d[0] == 0x1C), bytes([0x1C, 0x00, 0x02]))
            self.settle(base, 1)  # the push has ended
            self.assertIn("Debug:  WAP Push TID Tve/Tok", self.debug_log())
            self.phone.pending()  # retransmissions sent meanwhile

            # The push flag was given back: the next push is sent. Unanswered,
            # it is sent again as a retransmission until the Ack comes.
            push = w.push_invoke(0x0003)
            self.relay(push, self.phone, sender)
            self.assertEqual(self.phone.recv(), push)
            self.assertEqual(self.phone.recv(), bytes([push[0] | 0x01]) + push[1:])
            base = self.requests()
            self.phone.send(w.ack(0x8003))
            self.settle(base, 1)  # the Ack served and the push worker ended with it
            self.phone.pending()

    def test_duplicate_invoke_is_dropped(self):
        # An Invoke whose (address, port, TID) already has an open transaction
        # is a duplicate. A push waiting for its Ack holds the key (phone,
        # 0x8004), so the phone's Invoke with that TID must be dropped: no Ack
        # although it asks for one, and no Abort although it has no session.
        self.connect(self.phone, 0x0400)
        with w.Phone() as sender:
            push = w.push_invoke(0x0004)
            self.relay(push, self.phone, sender)
            self.assertEqual(self.phone.recv(), push)
            base = self.requests()
            self.phone.send(w.invoke(0x8004, w.wsp_get("http://example.test/")))
            self.settle(base, 1, busy=1)
            wait_for(lambda: "Debug:  Duplicate request received" in self.debug_log(), what="duplicate line")
            self.assertEqual([d for d in self.phone.pending() if d[0] != push[0] | 0x01], [])
            base = self.requests()
            self.phone.send(w.ack(0x8004))
            self.settle(base, 1)
            self.phone.pending()

    def test_concatenated_datagram_is_split_and_counted_once(self):
        long_get = w.wsp_get("http://example.test/" + "a" * 200)  # a part with a two-byte length
        datagram = w.concatenated(
            w.ack(0x0500),                                    # for no transaction: ignored
            w.invoke(0x0501, w.wsp_suspend(), up=False),
            w.invoke(0x0502, long_get),
            w.invoke(0x0503, b"\x77", up=False),              # unknown WSP PDU type
        )
        self.assertEqual(datagram[1 + 4 + 1 + 6], 0x80 | (len(w.invoke(0x0502, long_get)) >> 8))
        base = self.requests()
        self.phone.send(datagram)
        expected = [w.expected_empty_reply(0x0501), w.expected_ack(0x0502)]
        # The parts of one datagram cause one Abort between them: the refusal
        # of whichever of the last two parts was served first.
        refusals = [w.expected_abort(0x0502, w.DISCONNECT), w.expected_abort(0x0503, w.PROTOERR)]
        got = [self.phone.recv(timeout=5) for _ in range(len(expected) + 1)]
        self.settle(base, 1)
        got = [d for d in got if d is not None] + self.phone.pending()
        aborts = [d for d in got if w.Pdu(d).type == w.ABORT]
        self.assertEqual(sorted(d for d in got if d not in aborts), sorted(expected))
        self.assertEqual(len(aborts), 1)
        self.assertIn(aborts[0], refusals)
        self.assertEqual(self.requests(), base + 1)  # the parts are not counted again
        log = self.debug_log()
        self.assertIn("Disassembling concatenated PDU", log)
        self.assertIn("PDU segment #4 length is 5 bytes", log)

    def test_push_relay_from_elsewhere_is_dropped(self):
        # 127.0.0.2 reaches the gateway over loopback but is no address of this
        # machine (unless the host name resolves to it).
        try:
            own = socket.gethostbyname_ex(socket.gethostname())[2]
        except OSError:
            own = []
        if "127.0.0.2" in own:
            self.skipTest("the host name resolves to 127.0.0.2")
        with w.Phone("127.0.0.2") as stranger, w.Phone() as local:
            remote_push = w.push_invoke(0x0601, tcl=0)
            local_push = w.push_invoke(0x0602, tcl=0)
            self.relay(remote_push, self.phone, stranger)
            self.relay(local_push, self.phone, local)
            base = self.requests()
            self.phone.send(w.ack(0x0600))  # a counted datagram behind both requests
            self.assertEqual(self.phone.recv(), local_push)
            self.settle(base, 1)
            self.assertEqual(self.phone.pending(), [])

    def test_push_relay_naming_no_gateway_socket_is_dropped(self):
        request = w.push_relay(("127.0.0.1", 9299), (self.phone.address, self.phone.port), w.push_invoke(7, tcl=0))
        self.phone.send(request)
        base = self.requests()
        self.phone.send(w.ack(0x0700))
        self.settle(base, 1)
        self.assertEqual(self.phone.pending(), [])

    def test_connectionless_request_gets_an_address_session(self):
        with w.Phone() as phone:
            base = self.requests()
            phone.send(w.connectionless(0x11, w.wsp_get("http://example.test/")), w.PORT_CONNECTIONLESS)
            self.settle(base, 1)
            self.assertIn("Inbound request (connection-less)", self.debug_log())
            self.assertIn("Add connection for 127.0.0.1:0 ", self.debug_log())

    def test_malformed_datagrams_are_refused_or_dropped_without_harm(self):
        relay_look_alike = b"VEKWAP" + bytes(32)  # 38 bytes: WTP traffic, 'V' reads as a Result
        cases = [
            # (datagram, replies)
            (b"\x0A", [w.expected_abort(0x0000, w.PROTOERR)]),
            (b"\x18\x80", [w.expected_abort(0x0000, w.PROTOERR)]),
            (b"\x38\x08\x01\x05\x01", [w.expected_abort(0x0801, w.PROTOERR)]),  # NACK count past the end
            (b"\x28\x08\x02", [w.expected_abort(0x0802, w.PROTOERR)]),  # segmented invoke, no number
            (b"\x8A\x08\x03\x12", [w.expected_abort(0x0803, w.PROTOERR)]),  # CON without an item
            (b"\x8A\x08\x04\x12\x04", [w.expected_abort(0x0804, w.PROTOERR)]),  # long item, no length
            (b"\x8A\x08\x05\x12\x04\x30\x40", [w.expected_abort(0x0805, w.PROTOERR)]),  # long item past the end
            (b"\x8A\x08\x06\x12\x03\x01", [w.expected_abort(0x0806, w.PROTOERR)]),  # short item past the end
            (b"\x0A\x08\x07\x12", [w.expected_abort(0x0807, w.PROTOERR)]),  # no WSP data
            (b"\x12\x08\x08", [w.expected_abort(0x0808, w.PROTOERR)]),  # a Result
            (b"\x30\x08\x09\x00", [w.expected_abort(0x0809, w.PROTOERR)]),  # a Segmented Result
            (b"\x40\x08\x0A\x00", [w.expected_abort(0x080A, w.PROTOERR)]),  # type 0 with byte 0 set
            (relay_look_alike, [w.expected_abort(0x454B, w.PROTOERR)]),
            (b"\x00", []),                      # concatenation of nothing
            (b"\x00\x00\x00", []),              # empty parts
            (b"\x00\x09\x18\x08\x0B", []),      # part past the end
            (b"\x00\x88", []),                  # two-byte length cut
            # A 32,767-byte part that is a concatenation of empty parts in
            # turn (never split again: refused as a PDU of type 0), then
            # empty parts.
            (b"\x00\xFF\xFF" + bytes(60000), [w.expected_abort(0x0000, w.PROTOERR)]),
        ]
        base = self.requests()
        for datagram, _ in cases:
            self.phone.send(datagram)
        self.phone.send(b"")  # dropped by the receive thread, never counted
        expected = [reply for _, replies in cases for reply in replies]
        got = [self.phone.recv(timeout=5) for _ in expected]
        self.settle(base, len(cases))
        got = [d for d in got if d is not None] + self.phone.pending()
        self.assertEqual(sorted(got), sorted(expected))
        self.assertTrue(self.gw.running())
        # Still serving.
        self.assertEqual(self.phone.request(w.invoke(0x08FF, w.wsp_suspend(), up=False), w.answers_tid(0x08FF)),
                         w.expected_empty_reply(0x08FF))


if __name__ == "__main__":
    main()
