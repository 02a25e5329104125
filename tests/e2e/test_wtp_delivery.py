"""WSP Connect and WTP result delivery against the running gateway: the exact
ConnectReply, a retransmitted Connect, a re-Connect, a reply large enough to
be segmented (group acknowledgements, a segment resent after a Negative
Acknowledgement, a lower Maximum Group Size) and the provider Abort for a
phone that never answers.

The segment size is set small so that a ConnectReply with many capabilities
is segmented, and the timers are cut to seconds. Waiting is by effects only."""
# ctest-tsan: yes
import unittest

import wapclient as w
from gwfixture import Gateway, main, wait_for

WORKER = "ThreadWDPProces"   # ThreadWDPProcessPacket, as the kernel keeps the name
RECEIVER = "ThreadWDPReceiv"  # ThreadWDPReceive
BOUND_SOCKETS = 2            # 127.0.0.1:9200 and 127.0.0.1:9201
SEGMENT_SIZE = 12            # a plain ConnectReply (at most 11 bytes) goes out whole
WINDOW = 3
METHOD_MOR = 50              # the setting's default

BIG = 1 << 31
# A Connect with every negotiated capability and an Encoding-Version: its
# reply (64 to 69 bytes) takes six segments of 12 bytes.
LARGE_CAPS = b"".join([
    w.capability(w.CAP_CLIENT_SDU, w.uintvar(BIG)),
    w.capability(w.CAP_SERVER_SDU, w.uintvar(BIG)),
    w.capability(w.CAP_PROTOCOL_OPTIONS, b"\x80"),
    w.capability(w.CAP_METHOD_MOR, b"\xff"),
    w.capability(w.CAP_PUSH_MOR, b"\x04"),
    w.capability(w.CAP_CLIENT_MESSAGE, w.uintvar(BIG)),
    w.capability(w.CAP_SERVER_MESSAGE, w.uintvar(BIG)),
])
LARGE_CAPS_ECHO = b"".join([
    w.capability(w.CAP_CLIENT_SDU, w.uintvar(BIG)),
    w.capability(w.CAP_SERVER_SDU, w.uintvar(BIG)),
    w.capability(w.CAP_PROTOCOL_OPTIONS, b"\x80"),
    w.capability(w.CAP_METHOD_MOR, bytes([METHOD_MOR])),
    w.capability(w.CAP_PUSH_MOR, b"\x04"),
    w.capability(w.CAP_CLIENT_MESSAGE, w.uintvar(BIG)),
    w.capability(w.CAP_SERVER_MESSAGE, w.uintvar(BIG)),
])
VERSION_1_3 = b"\xc3\x93"
VERSION_1_3_ECHO = w.text_header("Encoding-Version", "1.3")


class WtpDeliveryTest(w.PhoneTestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "WTPSarSegmentSize": str(SEGMENT_SIZE),
            "WTPSarWindowSize": str(WINDOW),
            "WTPAckTimeoutResend": "1",
            "WTPAckTimeout": "3",
            "WTPSarAckTimeoutResend": "2",
            "WTPSarAckTimeout": "4",
        }}).start()
        cls.gw.wait_started()
        wait_for(lambda: cls.threads(RECEIVER) == BOUND_SOCKETS, what="WAP receive threads")

    # --- helpers ---

    @classmethod
    def threads(cls, name):
        return len(cls.gw.thread_names().get(name, []))

    def wait_idle(self):
        """Every delivery has ended: no WDP worker is left (the pool is off)."""
        wait_for(lambda: self.threads(WORKER) == 0, what="WDP workers done")

    def sessions_made(self, phone):
        return self.debug_log().count("Add connection for 127.0.0.1:%u --" % phone.port)

    def next_answer(self, tid, phone=None):
        data = (phone or self.phone).recv(match=w.answers_tid(tid))
        self.assertIsNotNone(data, "no answer for TID %#x" % tid)
        return data

    def collect_group(self, tid, segments):
        """Reads segments into {psn: payload} until a new one ends a group;
        copies of segments already held are passed over. Returns the numbers
        of the new segments and the PDU that ended the group."""
        new = []
        while True:
            data = self.next_answer(tid)
            pdu = w.Pdu(data)
            self.assertIn(pdu.type, (w.RESULT, w.SEGMENTED_RESULT), pdu)
            psn, payload = w.segment(data)
            if psn in segments:
                continue
            segments[psn] = payload
            new.append(psn)
            if pdu.gtr or pdu.ttr:
                return new, pdu

    # --- checks ---

    def test_connect_gets_the_exact_connect_reply(self):
        # Nothing to negotiate: the reply is the session id and two empty blocks.
        tid = 0x0101
        self.phone.send(w.invoke(tid, w.wsp_connect(), up=False))
        reply = self.next_answer(tid)
        self.phone.send(w.ack(tid))
        session_id = w.connect_reply_session_id(reply)
        self.assertEqual(reply, w.expected_connect_reply(tid, session_id))
        self.assertEqual(self.sessions_made(self.phone), 1)

        # An Invoke without SAR gets the whole reply in one Result with GTR
        # and TTR, however long: capabilities negotiated, Encoding-Version answered.
        with w.Phone() as other:
            tid = 0x0102
            other.send(w.invoke(tid, w.wsp_connect(LARGE_CAPS, VERSION_1_3), gtr=True, ttr=True, up=False))
            reply = self.next_answer(tid, other)
            other.send(w.ack(tid))
            self.assertEqual(reply, w.expected_connect_reply(tid, w.connect_reply_session_id(reply), LARGE_CAPS_ECHO,
                                                             VERSION_1_3_ECHO, sar=False))
        self.wait_idle()

    def test_retransmitted_connect_gets_the_reply_again_and_makes_one_session(self):
        tid = 0x0201
        self.phone.send(w.invoke(tid, w.wsp_connect(), up=False))
        first = self.next_answer(tid)
        # The phone missed the reply and sends its Connect again: the copy is
        # dropped, and the reply comes again as a retransmission.
        self.phone.send(w.invoke(tid, w.wsp_connect(), up=False, rid=True))
        again = self.next_answer(tid)
        self.assertEqual(again, bytes([first[0] | 0x01]) + first[1:])
        self.phone.send(w.ack(tid))
        wait_for(lambda: "Debug:  Duplicate request received" in self.debug_log(), what="duplicate line")
        self.wait_idle()
        self.assertEqual(self.sessions_made(self.phone), 1)
        self.assertEqual([d for d in self.phone.pending() if w.answers_tid(tid)(d)], [])

    def test_reconnect_of_the_same_client_makes_a_new_session_and_is_answered_once(self):
        self.phone.send(w.invoke(0x0301, w.wsp_connect(), up=False))
        first = self.next_answer(0x0301)
        self.phone.send(w.ack(0x0301))
        self.wait_idle()
        self.phone.send(w.invoke(0x0302, w.wsp_connect(), up=False))
        second = self.next_answer(0x0302)
        self.assertEqual(second, w.expected_connect_reply(0x0302, w.connect_reply_session_id(second)))
        self.assertNotEqual(w.connect_reply_session_id(second), w.connect_reply_session_id(first))
        # The old session's transactions, this Connect's among them, are marked
        # gone: the reply is not retransmitted and no Abort follows.
        self.wait_idle()
        self.assertEqual(self.phone.pending(), [])
        self.assertEqual(self.sessions_made(self.phone), 2)

    def test_large_reply_arrives_segmented_in_acknowledged_groups(self):
        tid = 0x0401
        self.phone.send(w.invoke(tid, w.wsp_connect(LARGE_CAPS, VERSION_1_3), up=False))
        segments = {}
        new, end = self.collect_group(tid, segments)
        self.assertEqual(new, [0, 1, 2])
        self.assertTrue(end.gtr and not end.ttr, "gtr=%r ttr=%r" % (end.gtr, end.ttr))

        # Segment 1 went missing: the Negative Acknowledgement has it resent.
        lost = segments.pop(1)
        self.phone.send(w.nack(tid, [1]))
        resent = self.phone.recv(match=lambda d: w.answers_tid(tid)(d) and w.segment(d)[0] == 1)
        self.assertIsNotNone(resent)
        self.assertTrue(w.Pdu(resent).rid, resent)
        self.assertEqual(w.segment(resent)[1], lost)
        segments[1] = lost

        # The group is acknowledged with a Maximum Group Size of 20 bytes: one
        # segment of 12 fits, so every later group is a single segment.
        self.phone.send(w.ack(tid, tpis=w.tpi_psn(2, more=True) + w.tpi_max_group_size(20)))
        groups = []
        while True:
            new, end = self.collect_group(tid, segments)
            groups.append(new)
            self.phone.send(w.ack(tid, tpis=w.tpi_psn(new[-1])))
            if end.ttr:
                break
        self.assertEqual(groups, [[n] for n in range(3, 3 + len(groups))])
        self.assertEqual(len(segments), 6)

        reply = w.reassemble(segments)
        self.assertEqual(reply, w.expected_connect_reply(tid, w.connect_reply_session_id(reply), LARGE_CAPS_ECHO,
                                                         VERSION_1_3_ECHO))
        self.wait_idle()
        log = self.debug_log()
        self.assertIn("Got NACK, missing packet sequence number = 01", log)
        self.assertIn("SAR Window size adjusted to 1 to accomodate device maximum group size of 20 bytes", log)
        self.assertIn("Transaction complete", log)
        self.assertEqual([d for d in self.phone.pending() if w.Pdu(d).type == w.ABORT], [])

    def test_silent_client_gets_the_provider_abort_after_the_retransmissions(self):
        cases = [
            # (TID, Connect, datagrams before the waiting starts)
            (0x0501, w.wsp_connect(), 1),
            (0x0502, w.wsp_connect(LARGE_CAPS, VERSION_1_3), 3),
        ]
        for tid, connect, first in cases:
            with self.subTest(tid=hex(tid)), w.Phone() as phone:
                phone.send(w.invoke(tid, connect, up=False))
                sent = [self.next_answer(tid, phone) for _ in range(first)]
                waiting_for = sent[-1]
                repeats = 0
                while True:
                    data = self.next_answer(tid, phone)
                    if w.Pdu(data).type == w.ABORT:
                        break
                    self.assertEqual(data, bytes([waiting_for[0] | 0x01]) + waiting_for[1:])
                    repeats += 1
                self.assertEqual(data, w.expected_abort(tid, w.NORESPONSE, w.ABORT_PROVIDER))
                self.assertGreaterEqual(repeats, 1)
        self.wait_idle()


if __name__ == "__main__":
    main()
