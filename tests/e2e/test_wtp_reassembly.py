"""Segmented Invokes against the running gateway: a Post sent in three
segments reaches a scripted origin as one POST with its exact body and
Content-Length; group ends are acknowledged with their sequence numbers, a
gap is named in a Negative Acknowledgement and filled, a repeated last
segment is acknowledged again (RID) without a second POST, and a first
segment numbered 255 gets a Negative Acknowledgement of 255 numbers. tshark
captures port 9201 throughout and, at the end, reassembles the phone's
segments and decodes every datagram without a malformed mark.

The gateway serves each datagram on a worker of its own, so segments sent
back to back may be stored in any order. For exact answers the phone sends
a segment only when the gateway has finished the one before: with
ThreadDebug on each debug-log line names its thread's slot, which ties the
"bytes received" line of a datagram to its "Request processing complete".

The sweeper's timing (a joined message kept 20 s, then removed within the
next pass) is checked with the times scaled down in the unit tests."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

OK = o.response("200 OK", ["Content-Type: text/plain", "Content-Length: 2"], b"ok")
FORM = b"\x92"  # application/x-www-form-urlencoded
# A form body of 3,000 bytes (no NUL at its end, so it goes on unchanged).
BODY = b"text=" + bytes(ord("a") + i % 26 for i in range(2995))
PIECE = 1200  # the Post PDU (about 3,030 bytes) makes three segments


class WtpReassemblyTest(w.PhoneTestCase):
    gw = None
    capture = None

    @classmethod
    def setUpClass(cls):
        if not shutil.which("tshark"):
            raise unittest.SkipTest("tshark is not installed (tools/install-deps.sh installs it)")
        cls.origin = o.Origin(answer=lambda request: OK)
        cls.tmp = tempfile.mkdtemp(prefix="gwcapture.")
        cls.pcap = os.path.join(cls.tmp, "sar.pcapng")
        cls.capture = subprocess.Popen(
            ["tshark", "-i", "lo", "-f", "udp port 9201", "-w", cls.pcap],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        capturing = []
        wait_for(lambda: capturing.append(cls.capture.stderr.readline()) or b"Capturing on" in capturing[-1]
                 or cls.capture.poll() is not None, what="tshark capturing")
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "ThreadDebug": "Yes",
        }}).start()
        cls.gw.wait_started()
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.origin.stop()
            cls.stop_capture()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def stop_capture(cls):
        if cls.capture and cls.capture.poll() is None:
            os.killpg(cls.capture.pid, signal.SIGINT)
            cls.capture.wait(20)

    def setUp(self):
        super().setUp()
        self.phone.connect(1)
        self.logged = 2  # the Connect's Invoke and the Ack of its reply
        self.settle()

    # --- helpers ---

    def progress(self):
        """(datagrams of this phone the gateway has begun, how many of them are unfinished)."""
        received = re.compile(r"\d+ bytes received from 127\.0\.0\.1:%d$" % self.phone.port)
        begun, unfinished = 0, set()
        for line in self.debug_log().splitlines():
            m = re.match(r"\((\d+)\) - \S+ (.*)$", line)
            if not m:
                continue
            slot, text = m.groups()
            if received.match(text):
                begun += 1
                unfinished.add(slot)
            elif text == "Request processing complete":
                unfinished.discard(slot)
        return begun, len(unfinished)

    def settle(self):
        """Waits until the gateway has finished every datagram of this phone so far."""
        wait_for(lambda: self.progress() == (self.logged, 0) or self.progress()[0] > self.logged,
                 what="%d datagrams of the phone processed" % self.logged)
        self.assertEqual(self.progress(), (self.logged, 0))

    def send(self, data, wait=True):
        """Sends data (the gateway is done with everything before it) and, with
        wait, waits until the gateway is done with data. A message's last
        segment is not waited for: its joined Invoke holds a worker until the
        phone acknowledges the Reply."""
        self.phone.send(data)
        self.logged += 1
        if wait:
            self.settle()

    def send_message(self, segments):
        """Sends the segments in order, the last without waiting."""
        for data in segments[:-1]:
            self.send(data)
        self.send(segments[-1], wait=False)

    def post_pdu(self, path, body=BODY):
        return w.wsp_post(self.origin.url(path), FORM, b"", body)

    def answer(self, tid):
        data = self.phone.recv(match=w.answers_tid(tid))
        self.assertIsNotNone(data, "no answer for TID %#x" % tid)
        return data

    def assert_nothing_pending(self, tid):
        """Every answer of tid has been read (those that came so far)."""
        self.assertEqual([d for d in self.phone.pending() if w.answers_tid(tid)(d)], [])

    def reply_of(self, tid):
        """Reads the Result of tid (acknowledging it as the phone does) -> the Reply."""
        data = self.answer(tid)
        pdu = w.Pdu(data)
        self.assertEqual(pdu.type, w.RESULT, data.hex(" "))
        self.logged += 1  # the joined Invoke, dispatched as a datagram of the phone
        self.send(w.ack(tid))
        return w.Reply(data)

    def posts_to(self, path, count):
        """The origin's requests for path, once it has had count of them."""
        def of_path():
            with self.origin.lock:
                return [r for r in self.origin.requests if r.path == path]
        wait_for(lambda: len(of_path()) >= count, what="%d requests for %s" % (count, path))
        return of_path()

    def assert_post(self, request, body):
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.body, body)
        self.assertEqual(request.header("Content-Length"), [str(len(body))])

    # --- checks ---

    def test_post_in_three_segments_reaches_the_origin_once(self):
        tid = 0x0210
        segments = w.invoke_segments(tid, self.post_pdu("/three"), PIECE)
        self.assertEqual(len(segments), 3)
        self.send_message(segments)
        # The last segment ends the message: its Ack, then the Reply. The
        # joined Invoke asks for no Ack of its own.
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 2))
        self.assertEqual(self.reply_of(tid).status, 0x20)
        (request,) = self.posts_to("/three", 1)
        self.assert_post(request, BODY)

        # The last segment again: acknowledged with RID, no second POST.
        self.send(bytes([segments[2][0] | 0x01]) + segments[2][1:])  # RID: a retransmission
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 2, rid=True))
        # A later request of the same phone is served after it; still one POST.
        self.assertEqual(self.phone.get(tid + 1, self.origin.url("/after")).status, 0x20)
        self.assertEqual(len(self.posts_to("/three", 1)), 1)
        self.assert_nothing_pending(tid)

    def test_each_group_end_is_acknowledged(self):
        tid = 0x0220
        body = BODY + BODY  # six segments of 1,000 bytes, groups of three
        segments = w.invoke_segments(tid, self.post_pdu("/groups", body), 1000)
        self.assertEqual(len(segments), 7)
        for data in segments[:2]:
            self.send(data)
        self.send(segments[2])  # GTR
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 2))
        for data in segments[3:6]:
            self.send(data)  # 5 ends the second group
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 5))
        self.send(segments[6], wait=False)
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 6))
        self.assertEqual(self.reply_of(tid).status, 0x20)
        self.assert_post(self.posts_to("/groups", 1)[0], body)

    def test_gap_is_named_in_a_negative_ack_and_filled(self):
        tid = 0x0230
        segments = w.invoke_segments(tid, self.post_pdu("/gap"), 800)  # 0, 1, 2 (GTR), 3 (TTR)
        self.assertEqual(len(segments), 4)
        self.send(segments[0])
        self.send(segments[2])
        # Missing 1; the group end 2 is named too, so that it comes again.
        self.assertEqual(self.answer(tid), w.expected_nack(tid, [1, 2]))
        wait_for(lambda: "Sending NACK for missing packet, high packet received = 0" in self.debug_log(),
                 what="the NACK's log line")
        self.send(segments[1])
        resent = bytes([segments[2][0] | 0x01]) + segments[2][1:]  # RID: a retransmission
        self.send(resent)
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 2, rid=True))
        self.send(segments[3], wait=False)
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 3))
        self.assertEqual(self.reply_of(tid).status, 0x20)
        self.assert_post(self.posts_to("/gap", 1)[0], BODY)

    def test_first_segment_numbered_255_gets_a_full_negative_ack(self):
        tid = 0x0240
        self.send(w.segmented_invoke(tid, 255, b"x", gtr=True))
        # 255 numbers are missing before it: the first 254 are named, then 255.
        nack = self.answer(tid)
        self.assertEqual(nack, w.expected_nack(tid, list(range(254)) + [255]))
        self.assertEqual(len(nack), 259)

    def test_z_tshark_reassembles_the_segments_and_finds_nothing_malformed(self):
        """Runs last: the capture holds every datagram of this file's checks."""
        tid = 0x0250
        self.send_message(w.invoke_segments(tid, self.post_pdu("/tshark"), PIECE))
        self.assertEqual(self.answer(tid), w.expected_sar_ack(tid, 2))
        self.reply_of(tid)
        self.posts_to("/tshark", 1)

        fields = ("udp.srcport", "udp.dstport", "wtp.pdu_type", "wtp.reassembled.length", "wsp.pdu_type",
                  "wtp.tpi.psn", "wtp.header.missing_packets")

        def tshark(*args, check=True):
            return subprocess.run(["tshark", "-r", self.pcap] + list(args), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, check=check).stdout.decode()

        def frames(check=True):
            """One dict of the fields above per captured datagram."""
            args = ["-T", "fields"] + [a for f in fields for a in ("-e", f)]
            return [dict(zip(fields, line.split("\t"))) for line in tshark(*args, check=check).splitlines()]

        def joined_posts(rows):
            """(length, WSP type) of each message tshark joined from the phone's segments."""
            return [(f["wtp.reassembled.length"], f["wsp.pdu_type"]) for f in rows
                    if f["udp.dstport"] == "9201" and f["wtp.reassembled.length"]]

        # The capture file grows as packets come: read it until this message is in it.
        length = str(len(self.post_pdu("/tshark")))
        wait_for(lambda: any(n == length for n, _ in joined_posts(frames(check=False))),
                 what="tshark to join the last message")
        self.stop_capture()

        rows = frames()
        self.assertGreater(len(rows), 30)
        self.assertEqual(tshark("-Y", "_ws.malformed").strip(), "")
        # The phone's segments, joined by tshark: Posts of the whole PDU, one per message sent.
        posts = joined_posts(rows)
        self.assertGreaterEqual(len(posts), 4)
        self.assertTrue(all(int(t, 0) == w.WSP_POST for _, t in posts), posts)
        # The gateway's group Acks carry the sequence number item, its NACKs their numbers.
        answers = [f for f in rows if f["udp.srcport"] == "9201"]
        self.assertIn("2", [f["wtp.tpi.psn"] for f in answers if int(f["wtp.pdu_type"], 0) == w.ACK])
        nacks = [f["wtp.header.missing_packets"] for f in answers if int(f["wtp.pdu_type"], 0) == w.NACK]
        self.assertTrue(nacks and all(nacks), nacks)


if __name__ == "__main__":
    main()
