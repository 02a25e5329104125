"""Shared by the log indexer's end-to-end tests.

An Indexer is tolvalog copied into a fresh temporary program directory (with
the gateway fixture's Gateway, which also sets the sanitizer options), run to
its end with its standard output kept. Databases are read back with the
sqlite3 command-line tool in ASCII mode, so every byte of a stored text comes
back as written.
"""
import os
import subprocess

from gwfixture import Gateway, wait_for  # noqa: F401  (wait_for re-exported)

COLUMNS = ("RequestID,RequestIP,MSISDN,RequestDate,RequestTime,RequestType,RequestServer,"
           "RequestDomain,RequestURL,HTTPStatus,BytesOut,BytesIn,UserAgent")


class Indexer(Gateway):
    def __init__(self, tz="UTC", **kw):
        super().__init__(program="tolvalog", tz=tz, **kw)

    def run(self, timeout=120.0):
        """Runs tolvalog to its end; returns (exit status, standard output)."""
        self.start()
        status = self.wait_exit(timeout)
        self.out_file.close()
        self.out_file = None
        return status, self.output()

    def write_log(self, name, lines, end="\r\n"):
        """Writes a log of str lines (latin-1) or raw bytes."""
        if isinstance(lines, (bytes, bytearray)):
            self.write(name, bytes(lines))
        else:
            self.write(name, "".join(line + end for line in lines))

    def db_path(self, day):
        return self.path(os.path.join("REPORTS", "LOGDB", day + ".DB"))

    def sql(self, day, query, path=None):
        """Rows of query as lists of latin-1 texts (sqlite3 CLI, ASCII mode)."""
        out = subprocess.run(["sqlite3", "-batch", "-ascii", path or self.db_path(day), query],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout
        text = out.decode("latin-1")
        return [row.split("\x1f") for row in text.split("\x1e") if row != ""]

    def rows(self, day):
        return self.sql(day, "select %s from TOLVALOG order by AUTOID" % COLUMNS)
