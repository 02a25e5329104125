"""The log indexer's index phase: each finished day's access log becomes
LOGDB/YYYYMMDD.DB. A normal and a hostile day give exactly the expected rows
and messages; today's log and badly named logs are never loaded; a second run
changes nothing; a second instance ends at once; a load held up by a locked
database waits and completes; a load killed mid-transaction is completed by
the next run with no row lost or doubled."""
# ctest-timeout: 180
import fcntl
import os
import signal
import sqlite3
import time
import unittest

from gwfixture import main
from indexerfixture import Indexer, wait_for

NORMAL_DAY = [
    '127.0.0.1 - [01/Dec/2026:00:00:01 +0000] "STARTSERVICE " 200 0 "" ""',
    '10.0.0.5 447700900001 [01/Dec/2026:08:15:00 +0000] "CONNECT " 200 0 "" ""',
    '10.0.0.5 447700900001 [01/Dec/2026:08:15:02 +0000] "GET http://wap.example.com/index.wml" 200 1520 "" '
    '"Nokia6230/2.0 (05.43) Profile/MIDP-2.0"',
    '10.0.0.5 447700900001 [01/Dec/2026:08:15:09 +0000] "GET http://web.shop.co.uk:8080/cart" 302 0 '
    '"http://wap.example.com/index.wml" "Nokia6230/2.0 (05.43) Profile/MIDP-2.0"',
    '10.0.0.6 - [01/Dec/2026:09:00:00 +0000] "CONNECT mail.example.com:443" 200 4294967295 "" "Opera/9.80" 1234',
    '10.0.0.7 447700900002 [01/Dec/2026:10:30:00 +0000] "POST http://192.168.10.20:8080/mms" 200 321 "" '
    '"SonyEricssonK800i"',
    '10.0.0.5 447700900001 [01/Dec/2026:11:00:00 +0000] "DISCONNECT " 200 0 "" ""',
    '127.0.0.1 - [01/Dec/2026:23:59:59 +0000] "STOPSERVICE " 200 0 "" ""',
]

NORMAL_ROWS = [
    ["127.0.0.1", "", "20261201", "000001", "STARTSERVICE", "", "", "", "200", "0", "0", ""],
    ["10.0.0.5", "447700900001", "20261201", "081500", "CONNECT", "", "", "", "200", "0", "0", ""],
    ["10.0.0.5", "447700900001", "20261201", "081502", "GET", "wap.example.com", "example.com",
     "http://wap.example.com/index.wml", "200", "1520", "0", "Nokia6230/2.0 (05.43) Profile/MIDP-2.0"],
    ["10.0.0.5", "447700900001", "20261201", "081509", "GET", "web.shop.co.uk", "shop.co.uk",
     "http://web.shop.co.uk:8080/cart", "302", "0", "0", "Nokia6230/2.0 (05.43) Profile/MIDP-2.0"],
    ["10.0.0.6", "", "20261201", "090000", "CONNECT", "mail.example.com", "example.com", "mail.example.com:443",
     "200", "4294967295", "1234", "Opera/9.80"],
    ["10.0.0.7", "447700900002", "20261201", "103000", "POST", "192.168.10.20", "192.168.10.20",
     "http://192.168.10.20:8080/mms", "200", "321", "0", "SonyEricssonK800i"],
    ["10.0.0.5", "447700900001", "20261201", "110000", "DISCONNECT", "", "", "", "200", "0", "0", ""],
    ["127.0.0.1", "", "20261201", "235959", "STOPSERVICE", "", "", "", "200", "0", "0", ""],
]

LONG_PATH = "p" * 4060
LONG_AGENT = "A" * 260
STAMP = "[02/Dec/2026:01:02:03 +0000]"


def hostile_day():
    """(log bytes, expected stored rows and messages in order)."""
    parts = []
    expect = []

    def line(text, result, end=b"\r\n"):
        parts.append(text.encode("latin-1") + end)
        expect.append(result)

    line('\x1a\x1a10.0.0.1 4477 %s "GET http://evil.example.com/a\'b;--" 200 10 "" '
         '"UA\'); DROP TABLE TOLVALOG; --"' % STAMP,
         ["10.0.0.1", "4477", "20261202", "010203", "GET", "evil.example.com", "example.com",
          "http://evil.example.com/a'b;--", "200", "10", "0", "UA'); DROP TABLE TOLVALOG; --"])
    line("10.0.0.2 x'or'1'='1 %s \"GET http://a<b>&c.example.com/x?<q>&r\" 200 5 \"\" \"<script>&amp;\"" % STAMP,
         ["10.0.0.2", "x'or'1'='1", "20261202", "010203", "GET", "a<b>&c.example.com", "example.com",
          "http://a<b>&c.example.com/x?<q>&r", "200", "5", "0", "<script>&amp;"])
    line('10.0.0.3 - %s "GET http://cr.example.com/" 200 7 "" "UA"' % STAMP,
         ["10.0.0.3", "", "20261202", "010203", "GET", "cr.example.com", "example.com", "http://cr.example.com/",
          "200", "7", "0", "UA"], end=b"\r\r\n")
    # CR CR gives a blank, and the second CR then ends the line on its own.
    line('10.0.0.3 - %s "GET http://cr2.example.com/" 200 8\r\r"" "UA"' % STAMP,
         ["10.0.0.3", "", "20261202", "010203", "GET", "cr2.example.com", "example.com",
          "http://cr2.example.com/", "200", "8", "0", ""])
    expect.append('No MSISDN - "UA"\r\n')  # the rest: '"" "UA"'
    line('10.0.0.3 - %s "GET http://q.example.com/" 200 8 "" "In "quoted" agent"' % STAMP,
         ["10.0.0.3", "", "20261202", "010203", "GET", "q.example.com", "example.com",
          "http://q.example.com/", "200", "8", "0", 'In "quoted" agent'])
    # Longer than one read: cut after the blank behind the method, then after
    # the last blank of the next read; the pieces are rejected, the later ones
    # without message (no time stamp where one belongs).
    line('10.0.0.4 - %s "GET http://long.example.com/%s tail" 200 9 "" "UA"' % (STAMP, LONG_PATH),
         'Invalid requestURL1 - "GET \r\n')
    line('10.0.0.4 - %s "GET http://fits.example.com/%s" 200 9 "" "%s" 77' % (STAMP, LONG_PATH[:3600], LONG_AGENT),
         ["10.0.0.4", "", "20261202", "010203", "GET", "fits.example.com", "example.com",
          "http://fits.example.com/" + LONG_PATH[:3600], "200", "9", "77", LONG_AGENT[:249]])
    line('10.0.0.5 - [32/Foo/2026:01:02:03 +0000] "GET /" 200 1 "" ""',
         'Invalid Date2 - Foo/2026:01:02:03 +0000] "GET /" 200 1 "" ""\r\n')
    line('10.0.0.5 - [02/Dec/2026 01:02:03] "GET /" 200 1 "" ""',
         'Invalid Date4 -  01:02:03] "GET /" 200 1 "" ""\r\n')
    line('10.0.0.5 - [aa/Dec/2026:01:02:03 +0000] "GET /" 200 1 "" ""', None)
    line('10.0.0.5 - %s' % STAMP, "Invalid Date10 - %s\r\n" % STAMP)
    line("justoneword", "No RequestIP - justoneword\r\n")
    line("", "No RequestIP - \r\n")
    line('10.0.0.6 - %s GET / 200 1' % STAMP, "Invalid requestURL - GET / 200 1\r\n")
    line('10.0.0.6 - %s "GET" 200 1' % STAMP, 'Invalid requestURL3 - GET" 200 1\r\n')
    line('10.0.0.6 - %s "GET /"' % STAMP, "Invalid HTTPStatus - \r\n")
    line('10.0.0.6 - %s "GET /" abc' % STAMP, None)
    line('10.0.0.6 - %s "GET /" 200 ' % STAMP, "Invalid BytesOut - \r\n")
    line('10.0.0.6 - %s "GET http://bob:secret@private.example.net/" 200 xyz "" ""' % STAMP,
         ["10.0.0.6", "", "20261202", "010203", "GET", "private.example.net", "example.net",
          "http://bob:secret@private.example.net/", "200", "0", "0", ""])
    return b"".join(parts), [e for e in expect if e is not None]


def expected_output(name, items, new=True):
    """What one day's load prints: items are stored rows (lists) and messages."""
    out = name + "\r\n" + ("New Database\r\n" if new else "Existing Database\r\n") + "BEGIN TRANSACTION\r\n"
    count = 0
    for item in items:
        if isinstance(item, str):
            out += item
        else:
            count += 1
            out += "%u\r" % count
    return out + "END TRANSACTION\r\nDone DB Update\r\n"


def with_ids(day, rows):
    return [["%s%010u" % (day, n)] + row for n, row in enumerate(rows, 1)]


class LogIndexerTest(unittest.TestCase):
    def setUp(self):
        self.ix = Indexer()

    def tearDown(self):
        self.ix.cleanup()

    def test_days_load_exactly_and_a_second_run_changes_nothing(self):
        ix = self.ix
        hostile, hostile_expect = hostile_day()
        ix.write_log("TOLVA-20261201.LOG", NORMAL_DAY)
        ix.write_log("TOLVA-20261202.LOG", hostile)
        today = time.strftime("TOLVA-%Y%m%d.LOG", time.gmtime())
        ix.write_log(today, NORMAL_DAY)
        ix.write_log(today.lower(), NORMAL_DAY)
        ix.write_log("TOLVA-2026121.LOG", NORMAL_DAY)
        ix.write_log("TOLVA-2026120x.LOG", NORMAL_DAY)
        ix.write_log("TOLVA-202612033.LOG", NORMAL_DAY)
        ix.write_log("Tolva-20261203.Log", NORMAL_DAY[:2])  # any case matches
        ix.write_log("ERROR-20261201.LOG", NORMAL_DAY)

        status, out = ix.run()
        self.assertEqual(status, 0)
        expected = (expected_output("TOLVA-20261201.LOG", NORMAL_ROWS)
                    + expected_output("TOLVA-20261202.LOG", hostile_expect)
                    + "TOLVA-202612033.LOG\r\nTOLVA-2026120x.LOG\r\nTOLVA-2026121.LOG\r\n"
                    + expected_output("Tolva-20261203.Log", NORMAL_ROWS[:2]))
        self.assertEqual(out[:len(expected)], expected)
        self.assertEqual(ix.rows("20261201"), with_ids("20261201", NORMAL_ROWS))
        self.assertEqual(ix.rows("20261202"),
                         with_ids("20261202", [r for r in hostile_expect if isinstance(r, list)]))
        self.assertEqual(ix.rows("20261203"), with_ids("20261203", NORMAL_ROWS[:2]))
        self.assertEqual(sorted(f for f in os.listdir(ix.path("REPORTS/LOGDB")) if f.endswith(".DB")),
                         ["20261201.DB", "20261202.DB", "20261203.DB"])
        for sub in ("REPORTS", "REPORTS/LOGDB", "REPORTS/XML", "REPORTS/TEXT"):
            self.assertEqual(os.stat(ix.path(sub)).st_mode & 0o777, 0o755 & ~current_umask(), sub)
        self.assertEqual(os.stat(ix.db_path("20261201")).st_mode & 0o777, 0o640)
        self.assertEqual(ix.sql("20261201", "select sql from sqlite_master where name='TOLVALOG'")[0][0],
                         "CREATE TABLE TOLVALOG (AUTOID INTEGER PRIMARY KEY AUTOINCREMENT, RequestID text, "
                         "RequestIP text, MSISDN text, RequestDate text, RequestTime text, RequestType text, "
                         "RequestServer text, RequestDomain text, RequestURL text, HTTPStatus text, "
                         "BytesOut integer, BytesIn integer, UserAgent text)")
        self.assertEqual(ix.sql("20261201", "select name from sqlite_master where type='index' order by name"),
                         [["MSISDN"], ["RequestDomain"], ["RequestID"], ["RequestServer"], ["RequestType"]])
        self.assertEqual(ix.sql("20261201", "select typeof(BytesOut), typeof(BytesIn) from TOLVALOG limit 1"),
                         [["integer", "integer"]])

        stamps = {day: snapshot(ix.db_path(day)) for day in ("20261201", "20261202", "20261203")}
        status, out = ix.run()
        self.assertEqual(status, 0)
        for day, stamp in stamps.items():
            self.assertEqual(snapshot(ix.db_path(day)), stamp, day)
        self.assertNotIn("BEGIN TRANSACTION", out)

    def test_second_instance_ends_at_once(self):
        fd = os.open("/dev/shm/TOLVALOG_SCAN", os.O_RDWR | os.O_CREAT, 0o660)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.ix.write_log("TOLVA-20261201.LOG", NORMAL_DAY)
            status, out = self.ix.run(timeout=10)
            self.assertEqual((status, out), (0, "Process is already active on this workstation.\n"))
            self.assertFalse(os.path.exists(self.ix.path("REPORTS")))
        finally:
            os.close(fd)
        status, out = self.ix.run()
        self.assertEqual(status, 0)
        self.assertTrue(os.path.exists(self.ix.db_path("20261201")), out)

    def test_locked_database_is_waited_for(self):
        ix = self.ix
        ix.write_log("TOLVA-20261201.LOG", NORMAL_DAY)
        os.makedirs(ix.path("REPORTS/LOGDB"))
        holder = sqlite3.connect(ix.db_path("20261201"), isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            ix.start()
            wait_for(lambda: "TOLVA-20261201.LOG\r\n" in ix.output(), what="the day's name")
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline:
                self.assertTrue(ix.running(), ix.output())
                time.sleep(0.05)
            self.assertNotIn("Database", ix.output())
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(ix.wait_exit(30), 0)
        self.assertEqual(ix.rows("20261201"), with_ids("20261201", NORMAL_ROWS))

    def test_killed_load_is_completed_without_loss_or_doubles(self):
        ix = self.ix
        total = 150000
        ix.write_log("TOLVA-20261201.LOG", [
            '10.%d.%d.%d 4477%06d [01/Dec/2026:12:00:00 +0000] "GET http://h%d.example.com/%d" 200 %d "" "UA"'
            % (n >> 16 & 255, n >> 8 & 255, n & 255, n % 5000, n % 97, n, n) for n in range(1, total + 1)])
        ix.start()
        # Output is flushed in 64 KiB blocks: wait for a few of them.
        wait_for(lambda: len(ix.output()) > 200000 or not ix.running(), timeout=60, what="the load under way")
        ix.send(signal.SIGKILL)
        self.assertEqual(ix.wait_exit(), -signal.SIGKILL)
        ix.out_file.close()
        ix.out_file = None

        status, out = ix.run()
        self.assertEqual(status, 0)
        self.assertIn("Done DB Update", out)
        self.assertEqual(ix.sql("20261201", "select count(*), count(distinct RequestURL), min(RequestID), "
                                            "max(RequestID), sum(BytesOut) from TOLVALOG"),
                         [[str(total), str(total), "202612010000000001", "20261201%010u" % total,
                           str(total * (total + 1) // 2)]])
        self.assertEqual(ix.sql("20261201", "select count(*) from TOLVALOG where RequestURL != "
                                            "'http://h' || (substr(RequestID, 9) % 97) || '.example.com/' || "
                                            "(substr(RequestID, 9) + 0)"), [["0"]])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def snapshot(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return st.st_mtime_ns, f.read()


if __name__ == "__main__":
    main()
