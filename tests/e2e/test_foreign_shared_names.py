"""Shared names in /dev/shm that another local account made first. The
statistics area's name held by that account (locked or merely kept open) is
never adopted: the gateway names the account and does not start, and the
account's file stays as it made it. With the MM1 lock's and the indexer's
names held by that account, the gateway runs: its MMS submissions are spaced
within the process instead of refused (said once in the error log), the
indexer names the account and ends, the other account cannot open the
gateway's area, and the stop word written by the gateway's own side still
stops it. The other account is "nobody" (65534), so the test needs root and
a /dev/shm of its own."""
# ctest-timeout: 120
import fcntl
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
import test_mm1_split as split  # noqa: E402
from gwfixture import Gateway, main, own_namespace, wait_for, write_stats_word  # noqa: E402
from indexerfixture import Indexer  # noqa: E402

OTHER_UID = 65534
INTERVAL = 1.0  # MM1SendReqLimit 1/1
SENDS = 3

def as_other(work):
    """Runs work() in a forked child as the other account; returns its pid and
    a file with its one-line answer. The child then waits to be killed."""
    answers, answer_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(answers)
            os.setgroups([])
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)
            os.write(answer_w, (work() + "\n").encode())
            os.close(answer_w)
            while True:
                signal.pause()
        finally:
            os._exit(1)
    os.close(answer_w)
    return pid, os.fdopen(answers)


def end_other(pid, answers):
    answers.close()
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def other_opens(name):
    """What the other account meets when it opens /dev/shm/<name> for writing."""
    def probe():
        try:
            os.close(os.open("/dev/shm/" + name, os.O_RDWR))
            return "opened"
        except OSError as e:
            return "refused %d" % e.errno
    pid, answers = as_other(probe)
    answer = answers.readline().strip()
    end_other(pid, answers)
    return answer


class OtherAccountHolds:
    """The other account makes /dev/shm/<name> (mode 0666, 132 bytes of 0x5A)
    and keeps it open, with its lock when how is "lock"."""

    def __init__(self, name, how):
        self.path = "/dev/shm/" + name

        def hold():
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
            os.fchmod(fd, 0o666)
            os.write(fd, b"\x5a" * 132)
            if how == "lock":
                fcntl.flock(fd, fcntl.LOCK_EX)
            return "ready"
        self.pid, self.answers = as_other(hold)
        assert self.answers.readline().strip() == "ready"

    def untouched(self):
        st = os.lstat(self.path)
        with open(self.path, "rb") as f:
            data = f.read()
        return (st.st_uid, st.st_mode & 0o7777, data) == (OTHER_UID, 0o666, b"\x5a" * 132)

    def close(self):
        end_other(self.pid, self.answers)
        os.unlink(self.path)


def account_name():
    import pwd
    try:
        return pwd.getpwuid(OTHER_UID).pw_name
    except KeyError:
        return str(OTHER_UID)


@unittest.skipUnless(os.geteuid() == 0 and own_namespace(), "needs root and a /dev/shm of its own (isolate.sh)")
class ForeignSharedNamesTest(unittest.TestCase):
    def test_area_name_of_another_account_is_not_adopted(self):
        for how in ("lock", "open"):
            with self.subTest(how=how):
                holder = OtherAccountHolds("Kavrix_Stats", how)
                gw = Gateway(settings={"TOLVA": {"Debug": "No"}})
                try:
                    gw.start()
                    self.assertEqual(gw.wait_exit(), 255, gw.output())
                    self.assertEqual(gw.output(), "Shared memory area Kavrix_Stats belongs to another account (%s)!\n"
                                     % account_name())
                    self.assertIsNone(gw.read(gw.access_log_name()))  # logs never opened
                    self.assertTrue(holder.untouched())
                finally:
                    gw.cleanup()
                    holder.close()

    def test_gateway_runs_beside_another_accounts_locks(self):
        arrivals = []

        def record(request):
            arrivals.append(time.monotonic())
            return o.response("200 OK", ["Content-Length: 2"], b"ok")

        mm1 = OtherAccountHolds("Vek--MM1CheckSubmit", "lock")
        scan = OtherAccountHolds("TOLVALOG_SCAN", "lock")
        origin = o.Origin(answer=record)
        port = pc.free_tcp_port()
        gw = Gateway(settings={
            "TOLVA": {"Debug": "Yes", "IPAddress": "127.0.0.1", "HttpProxyPort": str(port)},
            "MM1Proxy": {"MM1SendReqLimit": "1/1", "MM1SendTimeout": "10", "MM1SendTimeoutReject": "Yes"},
        })
        indexer = Indexer()
        try:
            gw.start()
            wait_for(lambda: split.proxy_listening(port) or not gw.running(), what="the proxy listener")
            self.assertTrue(gw.running(), gw.output())

            # Submissions at once from several clients: none refused, one at a
            # time, spaced by the interval.
            request = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/vnd.wap.mms-message\r\n"
                       b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                       % (origin.url("/mms").encode(), origin.port, len(split.SEND_REQ), split.SEND_REQ))
            answers = []
            threads = [threading.Thread(target=lambda: answers.append(pc.exchange(port, request, timeout=30)))
                       for _ in range(SENDS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(40)
            self.assertEqual(len(answers), SENDS)
            for answer in answers:
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
            self.assertEqual(len(arrivals), SENDS)
            for earlier, later in zip(arrivals, arrivals[1:]):
                self.assertGreaterEqual(later - earlier, INTERVAL - 0.3)
            error_log = gw.read(gw.access_log_name("ERROR-")) or ""
            said = "The lock Vek--MM1CheckSubmit belongs to another account (%s)" % account_name()
            self.assertEqual(error_log.count(said), 1, error_log)
            self.assertTrue(mm1.untouched())

            # The indexer names the account and ends; its name stays the other's.
            status, out = indexer.run(timeout=30)
            self.assertEqual((status, out), (0, "Shared memory area TOLVALOG_SCAN belongs to another account (%s)!\n"
                                             % account_name()))
            self.assertFalse(os.path.exists(indexer.path("REPORTS")))
            self.assertTrue(scan.untouched())

            # The other account cannot open the gateway's area; the gateway's
            # own side stops it through the stop word.
            self.assertEqual(other_opens("Kavrix_Stats"), "refused 13")
            self.assertEqual(os.stat("/dev/shm/Kavrix_Stats").st_uid, os.geteuid())
            write_stats_word(0, 1)
            self.assertEqual(gw.wait_exit(60), 0)
        finally:
            gw.cleanup()
            indexer.cleanup()
            origin.stop()
            mm1.close()
            scan.close()


if __name__ == "__main__":
    main()
