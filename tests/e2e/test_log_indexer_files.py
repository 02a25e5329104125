"""The log indexer's own files: day databases and reports come out 0640 under
umask 022, and existing ones get that mode when they are written again; a
lock another program holds on a day's database ends the run within the busy
bound, leaving that day to the next run, which finishes it; a day database
that is a symbolic link is never written through."""
# ctest-timeout: 120
import os
import sqlite3
import stat
import unittest

from gwfixture import main
from indexerfixture import Indexer

DAY = [
    '10.0.0.5 447700900001 [01/Dec/2026:08:15:00 +0000] "CONNECT " 200 0 "" ""',
    '10.0.0.5 447700900001 [01/Dec/2026:08:15:02 +0000] "GET http://wap.example.com/index.wml" 200 1520 "" '
    '"Nokia6230/2.0"',
]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class IndexerFilesTest(unittest.TestCase):
    def setUp(self):
        self.old_umask = os.umask(0o022)
        self.ix = Indexer()
        os.makedirs(self.ix.path("REPORTS/LOGDB"))

    def tearDown(self):
        self.ix.cleanup()
        os.umask(self.old_umask)

    def reports(self, day):
        return [self.ix.path("REPORTS/XML/%s.XML" % day), self.ix.path("REPORTS/TEXT/%s.TXT" % day)]

    def run_indexer(self):
        status, out = self.ix.run(timeout=90)
        self.assertEqual(status, 0, out)
        return out

    def test_databases_and_reports_are_0640_also_when_they_existed(self):
        ix = self.ix
        ix.write_log("TOLVA-20261201.LOG", DAY)
        ix.write_log("TOLVA-20261202.LOG", DAY)
        # A database an earlier program left at the umask's mode, still without table.
        sqlite3.connect(ix.db_path("20261202")).close()
        self.assertEqual(mode(ix.db_path("20261202")), 0o644)
        out = self.run_indexer()
        for day in ("20261201", "20261202"):
            for path in [ix.db_path(day)] + self.reports(day):
                self.assertEqual(oct(mode(path)), oct(0o640), "%s\n%s" % (path, out))
            self.assertEqual(len(ix.rows(day)), 2, out)

        # Reports written again (their database is newer) get the mode back.
        for path in self.reports("20261201"):
            os.chmod(path, 0o644)
        os.utime(ix.db_path("20261201"), (2000000000, 2000000000))
        out = self.run_indexer()
        for path in self.reports("20261201"):
            self.assertEqual(oct(mode(path)), oct(0o640), "%s\n%s" % (path, out))

    def test_held_lock_leaves_the_day_to_the_next_run(self):
        ix = self.ix
        ix.write_log("TOLVA-20261201.LOG", DAY)
        ix.write_log("TOLVA-20261202.LOG", DAY)
        holder = sqlite3.connect(ix.db_path("20261201"), isolation_level=None)
        try:
            holder.execute("BEGIN EXCLUSIVE")
            out = self.run_indexer()  # ends, however long the lock is held
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertFalse(any(os.path.exists(p) for p in self.reports("20261201")), out)
        # The other day is not held up.
        self.assertTrue(all(os.path.exists(p) for p in self.reports("20261202")), out)

        out = self.run_indexer()
        self.assertTrue(all(os.path.exists(p) for p in self.reports("20261201")), out)
        self.assertEqual([r[0] for r in ix.rows("20261201")], ["20261201%010u" % n for n in (1, 2)], out)

    def test_symbolic_link_database_is_not_written_through(self):
        ix = self.ix
        victim = ix.path("victim.db")
        sqlite3.connect(victim).close()
        with open(victim, "rb") as f:
            before = f.read()
        cases = {"20261201": victim, "20261202": ix.path("absent.db")}
        for day, target in cases.items():
            ix.write_log("TOLVA-%s.LOG" % day, DAY)
            os.symlink(target, ix.db_path(day))
        out = self.run_indexer()
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), before, out)
        self.assertFalse(os.path.exists(ix.path("absent.db")), out)
        for day, target in cases.items():
            self.assertEqual(os.readlink(ix.db_path(day)), target, out)
            self.assertFalse(any(os.path.exists(p) for p in self.reports(day)), out)


if __name__ == "__main__":
    main()
