"""The log indexer's report phase: each day's database gets XML/YYYYMMDD.XML
and TEXT/YYYYMMDD.TXT. Fixture days give byte-exact reports (compared with
cmp): a day with traffic and three statistics files, a day without traffic,
an empty log; a hostile day's XML is well-formed and its names read back
through xmllint exactly as logged. Removing a day's reports regenerates the
same bytes, a row added to a database regenerates that day only, a database
named otherwise than a date gets its reports, and a generated day's totals
and top lists agree with counts made from its log."""
# ctest-timeout: 180
import collections
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from gwfixture import main
from indexerfixture import Indexer

STAMP = "[01/Dec/2026:10:00:00 +0000]"
A, B, C = "447700900001", "447700900002", "447700900003"

TRAFFIC_DAY = (
    ['127.0.0.1 - %s "STARTSERVICE " 200 0 "" ""' % STAMP]
    + ['10.0.0.1 %s %s "CONNECT " 200 0 "" ""' % (A, STAMP)]
    + ['10.0.0.1 %s %s "GET http://wap.example.com/%d" 200 10 "" "UA"' % (A, STAMP, n) for n in range(3)]
    + ['10.0.0.1 %s %s "GET http://web.shop.co.uk/" 200 10 "" "UA"' % (A, STAMP)]
    + ['10.0.0.2 %s %s "CONNECT " 200 0 "" ""' % (B, STAMP)]
    + ['10.0.0.2 %s %s "GET http://web.shop.co.uk:8080/%d" 200 10 "" "UA"' % (B, STAMP, n) for n in range(2)]
    + ['10.0.0.3 %s %s "POST http://192.168.10.20:8080/mms" 200 10 "" "UA"' % (C, STAMP)]
    + ['10.0.0.4 - %s "GET http://wap.example.com/" 200 10 "" "UA"' % STAMP,
       '10.0.0.4 - %s "CONNECT mail.example.com:443" 200 10 "" "UA"' % STAMP,
       '10.0.0.4 - %s "GET http://192.168.10.20/" 200 10 "" "UA"' % STAMP,
       '127.0.0.1 - %s "STOPSERVICE " 200 0 "" ""' % STAMP])


def entities(pairs):
    return "".join("<Entity><Name>%s</Name><Requests>%d</Requests></Entity>\r\n" % p for p in pairs)


TRAFFIC_XML = (
    "<VekWAPUsageReport>\r\n<ReportDate>20261201</ReportDate>\r\n"
    "<MaxActiveUsers>99</MaxActiveUsers>\r\n<MaxActiveRequests>30</MaxActiveRequests>\r\n"
    "<TotalUniqueMsisdn>3</TotalUniqueMsisdn>\r\n<TotalSessions>2</TotalSessions>\r\n"
    "<TotalRequests>12</TotalRequests>\r\n"
    "<TopActiveMsisdn>\r\n" + entities([(A, 5), (B, 3), (C, 1)]) + "</TopActiveMsisdn>\r\n"
    "<TopContentDomains>\r\n" + entities([("example.com", 5), ("shop.co.uk", 3), ("192.168.10.20", 2)])
    + "</TopContentDomains>\r\n"
    "<TopContentServers>\r\n" + entities([("wap.example.com", 4), ("web.shop.co.uk", 3), ("192.168.10.20", 2),
                                          ("mail.example.com", 1)])
    + "</TopContentServers>\r\n</VekWAPUsageReport>\r\n")

TRAFFIC_TXT = (
    "VekWAP Usage Report: 20261201\r\n\r\n"
    "99 - Max Active Users\r\n30 - Max Active Requests\r\n3 - Total Unique MSISDN\r\n"
    "2 - Total Sessions\r\n12 - Total Requests\r\n"
    "\r\nTop Active Users\r\n5 - %s\r\n3 - %s\r\n1 - %s\r\n"
    "\r\nTop Content Domains\r\n5 - example.com\r\n3 - shop.co.uk\r\n2 - 192.168.10.20\r\n"
    "\r\nTop Content Servers\r\n4 - wap.example.com\r\n3 - web.shop.co.uk\r\n2 - 192.168.10.20\r\n"
    "1 - mail.example.com\r\n" % (A, B, C))


def quiet_xml(day):
    return ("<VekWAPUsageReport>\r\n<ReportDate>%s</ReportDate>\r\n<TotalSessions>0</TotalSessions>\r\n"
            "<TotalRequests>0</TotalRequests>\r\n<TopContentDomains>\r\n</TopContentDomains>\r\n"
            "<TopContentServers>\r\n</TopContentServers>\r\n</VekWAPUsageReport>\r\n" % day)


def quiet_txt(day):
    return ("VekWAP Usage Report: %s\r\n\r\n0 - Total Sessions\r\n0 - Total Requests\r\n"
            "\r\nTop Content Domains\r\n\r\nTop Content Servers\r\n" % day)


HOSTILE_NAMES = {
    "msisdn": b"a&b<c>\"d'e\xe9",
    "server": b"x<y>&z.example.com",
    "ctl_server": b"c\x01d\x7f.example.com",
    "latin_server": b"caf\xe9.example.com",
    "utf8_server": "h\u00e9llo.\u4f8b\u3048.jp".encode("utf-8"),
}


def hostile_log():
    stamp = b"[04/Dec/2026:10:00:00 +0000]"
    lines = [
        b"10.0.0.1 " + HOSTILE_NAMES["msisdn"] + b" " + stamp + b' "GET http://' + HOSTILE_NAMES["server"]
        + b'/?a=<b>&c" 200 1 "" "UA"',
        b"10.0.0.1 - " + stamp + b' "GET http://' + HOSTILE_NAMES["ctl_server"] + b'/" 200 1 "" "UA"',
        b"10.0.0.1 - " + stamp + b' "GET http://' + HOSTILE_NAMES["latin_server"] + b'/" 200 1 "" "UA"',
        b"10.0.0.1 - " + stamp + b' "GET http://' + HOSTILE_NAMES["utf8_server"] + b'/" 200 1 "" "UA"',
        b"10.0.0.1 - " + stamp + b' "GET http://x<y>&z.example.com/2" 200 1 "" "UA"',
    ]
    return b"".join(line + b"\r\n" for line in lines)


def stats(words):
    return struct.pack("<%dI" % len(words), *words)


def xpath(path, expression):
    out = subprocess.run(["xmllint", "--xpath", expression, path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True).stdout
    text = out.decode("utf-8")
    # xmllint ends a string result with a newline of its own.
    return text[:-1] if expression.startswith("string(") and text.endswith("\n") else text


class UsageReportTest(unittest.TestCase):
    def setUp(self):
        self.ix = Indexer()
        self.expect_dir = tempfile.mkdtemp(prefix="expect.")

    def tearDown(self):
        self.ix.cleanup()
        shutil.rmtree(self.expect_dir, ignore_errors=True)

    def assert_same_file(self, path, content):
        """Compares a report with the expected bytes using cmp."""
        expected = os.path.join(self.expect_dir, "expected")
        with open(expected, "wb") as f:
            f.write(content.encode("latin-1") if isinstance(content, str) else content)
        result = subprocess.run(["cmp", expected, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            with open(path, "rb") as f:
                actual = f.read()
            self.fail("%s differs: %s\n%r" % (path, result.stdout.decode(), actual))

    def report(self, day, kind):
        return self.ix.path("REPORTS/%s/%s.%s" % (kind, day, "XML" if kind == "XML" else "TXT"))

    def stamps(self):
        out = {}
        for kind in ("XML", "TEXT"):
            for name in os.listdir(self.ix.path("REPORTS/" + kind)):
                p = self.ix.path("REPORTS/%s/%s" % (kind, name))
                with open(p, "rb") as f:
                    out[kind + "/" + name] = (os.stat(p).st_mtime_ns, f.read())
        return out

    def test_fixture_days_and_regeneration(self):
        ix = self.ix
        ix.write_log("TOLVA-20261201.LOG", TRAFFIC_DAY)
        ix.write_log("TOLVA-20261202.LOG", ['127.0.0.1 - [02/Dec/2026:00:00:01 +0000] "STARTSERVICE " 200 0 "" ""',
                                            '127.0.0.1 - [02/Dec/2026:23:00:01 +0000] "STOPSERVICE " 200 0 "" ""'])
        ix.write_log("TOLVA-20261203.LOG", b"")
        ix.write("TOLVA-20261201.STATS.BIN", stats([12, 30, 5]))
        ix.write("TOLVA-20261201.B.STATS.BIN", stats([15, 20, 0]))
        ix.write("tolva-20261201-x.stats.bin", stats([99])[:4] + b"\x07\x00")  # second word cut short
        ix.write("TOLVA-20261130.STATS.BIN", stats([500, 600, 7]))  # another day's

        status, out = ix.run()
        self.assertEqual(status, 0)
        self.assert_same_file(self.report("20261201", "XML"), TRAFFIC_XML)
        self.assert_same_file(self.report("20261201", "TEXT"), TRAFFIC_TXT)
        for day in ("20261202", "20261203"):
            self.assert_same_file(self.report(day, "XML"), quiet_xml(day))
            self.assert_same_file(self.report(day, "TEXT"), quiet_txt(day))
        self.assertIn(TRAFFIC_XML + quiet_xml("20261202") + quiet_xml("20261203"), out)
        self.assertEqual(os.stat(self.report("20261201", "XML")).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(ix.path("REPORTS/XML"))), ["20261201.XML", "20261202.XML", "20261203.XML"])

        # Nothing newer: a second run writes nothing and loads nothing.
        before = self.stamps()
        status, out = ix.run()
        self.assertEqual(out, "TOLVA-20261201.LOG\r\nTOLVA-20261202.LOG\r\nTOLVA-20261203.LOG\r\n")
        self.assertEqual(self.stamps(), before)

        # Removed reports come back byte for byte.
        os.unlink(self.report("20261201", "XML"))
        os.unlink(self.report("20261201", "TEXT"))
        status, out = ix.run()
        self.assertNotIn("BEGIN TRANSACTION", out)
        self.assert_same_file(self.report("20261201", "XML"), TRAFFIC_XML)
        self.assert_same_file(self.report("20261201", "TEXT"), TRAFFIC_TXT)

        # A row added to one database rewrites that day's reports only.
        before = self.stamps()
        subprocess.run(["sqlite3", ix.db_path("20261202"),
                        "insert into TOLVALOG (RequestID, MSISDN, RequestType, RequestURL, RequestServer, "
                        "RequestDomain) values ('202612020000000003', '%s', 'GET', 'http://m.example.com/', "
                        "'m.example.com', 'example.com')" % C], check=True)
        status, out = ix.run()
        after = self.stamps()
        for name in before:
            if "20261202" not in name:
                self.assertEqual(after[name], before[name], name)
        self.assert_same_file(self.report("20261202", "XML"),
                              "<VekWAPUsageReport>\r\n<ReportDate>20261202</ReportDate>\r\n"
                              "<TotalUniqueMsisdn>1</TotalUniqueMsisdn>\r\n<TotalSessions>0</TotalSessions>\r\n"
                              "<TotalRequests>1</TotalRequests>\r\n<TopActiveMsisdn>\r\n" + entities([(C, 1)])
                              + "</TopActiveMsisdn>\r\n<TopContentDomains>\r\n" + entities([("example.com", 1)])
                              + "</TopContentDomains>\r\n<TopContentServers>\r\n"
                              + entities([("m.example.com", 1)]) + "</TopContentServers>\r\n</VekWAPUsageReport>\r\n")

        # A database named otherwise than a date.
        shutil.copy(ix.db_path("20261201"), ix.path("REPORTS/LOGDB/copy <&> of day.one.DB"))
        status, out = ix.run()
        odd_xml = self.report("copy <&> of day", "XML")
        self.assert_same_file(odd_xml, TRAFFIC_XML.replace("<ReportDate>20261201<", "<ReportDate>copy &lt;&amp;&gt; of day<")
                              .replace("<MaxActiveUsers>99</MaxActiveUsers>\r\n<MaxActiveRequests>30</MaxActiveRequests>\r\n", ""))
        self.assertEqual(xpath(odd_xml, "string(/VekWAPUsageReport/ReportDate)"), "copy <&> of day")
        self.assertTrue(os.path.exists(self.report("copy <&> of day", "TEXT")), out)

    def test_hostile_names_are_well_formed_and_read_back(self):
        ix = self.ix
        ix.write_log("TOLVA-20261204.LOG", hostile_log())
        status, _ = ix.run()
        self.assertEqual(status, 0)
        xml = self.report("20261204", "XML")
        subprocess.run(["xmllint", "--noout", xml], check=True)
        msisdns = xpath(xml, "string(//TopActiveMsisdn/Entity/Name)")
        self.assertEqual(msisdns, HOSTILE_NAMES["msisdn"].decode("latin-1"))
        servers = [xpath(xml, "string(//TopContentServers/Entity[%d]/Name)" % n) for n in range(1, 5)]
        self.assertEqual(servers[0], HOSTILE_NAMES["server"].decode("latin-1"))  # the busiest: 2 requests
        self.assertEqual(sorted(servers[1:]), sorted([
            "c?d\x7f.example.com",  # control character shown as ?
            HOSTILE_NAMES["latin_server"].decode("latin-1"),
            HOSTILE_NAMES["utf8_server"].decode("utf-8")]))
        with open(self.report("20261204", "TEXT"), "rb") as f:
            text = f.read()
        for name in HOSTILE_NAMES.values():
            self.assertIn(b" - " + name + b"\r\n", text)  # the text report stays raw

    def test_generated_day_agrees_with_counts_from_its_log(self):
        ix = self.ix
        lines = 30000
        gen = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "gen_access_log.py")
        log = subprocess.run([sys.executable, gen, str(lines), "7"], stdout=subprocess.PIPE, check=True).stdout
        ix.write_log("TOLVA-20260101.LOG", log)
        status, _ = ix.run()
        self.assertEqual(status, 0)
        msisdn, servers, domains = collections.Counter(), collections.Counter(), collections.Counter()
        sessions = 0
        pattern = re.compile(r'^\S+ (\S+) \[[^]]*\] "(\S+) ([^"]*)"')
        for line in log.decode("latin-1").split("\r\n"):
            m = pattern.match(line)
            if not m:
                continue
            user, method, url = m.groups()
            if user != "-":
                msisdn[user] += 1
            if method == "CONNECT" and url == "":
                sessions += 1
            if url:
                host = url.split("://", 1)[1].split("/", 1)[0]
                servers[host] += 1
                labels = host.split(".")
                domains[".".join(labels[-2:]) if len(labels[-1]) > 2 or len(labels[-2]) > 3 else
                        ".".join(labels[-3:])] += 1
        xml = self.report("20260101", "XML")
        self.assertEqual(xpath(xml, "string(//TotalRequests)"), str(lines - 2))
        self.assertEqual(xpath(xml, "string(//TotalSessions)"), str(sessions))
        self.assertEqual(xpath(xml, "string(//TotalUniqueMsisdn)"), str(len(msisdn)))
        for tag, counter in (("TopActiveMsisdn", msisdn), ("TopContentDomains", domains),
                             ("TopContentServers", servers)):
            listed = re.findall(r"<Entity><Name>([^<]*)</Name><Requests>(\d+)</Requests></Entity>",
                                xpath(xml, "//%s" % tag))
            self.assertEqual(len(listed), min(100, len(counter)), tag)
            self.assertEqual([int(c) for _, c in listed], sorted(counter.values(), reverse=True)[:100], tag)
            for name, count in listed:
                self.assertEqual(counter[name], int(count), (tag, name))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    main()
