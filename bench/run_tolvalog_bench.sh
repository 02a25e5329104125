#!/usr/bin/env bash
# Load speed and peak memory of the log indexer on one generated day, beside
# the floor: the same rows inserted by the sqlite3 command-line tool from a
# prepared CSV (.import) into the same schema, with the same pragmas and the
# same 10 MiB soft heap limit. tolvalog's figure covers its whole run (index
# and report phases); the floor's only the import. The day's reports are
# checked for their totals and the order of their top lists.
#
#   bench/run_tolvalog_bench.sh [--lines 1100000] [--rounds 3]
#
# Each round runs tolvalog on a fresh report directory, then the import into a
# fresh database; the end prints the medians.
# Goal: at least 0.8 of the floor's lines per second, peak RSS under 128 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KAVRIX_BIN_DIR:-build/bin}
lines=1100000
rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
source bench/bench_lib.sh

cp "$bin/tolvalog" "$work/tolvalog"
echo "generating $lines lines..."
python3 bench/gen_access_log.py "$lines" > "$work/TOLVA-20260101.LOG"

measure() {  # output-file command... -> "seconds kib" in the output file
  local out=$1; shift
  /usr/bin/time -f "%e %M" -o "$out" "$@"
}

check_reports() {
  # The day's reports: every line but the service start and stop counted,
  # full top lists, the text report beside the XML.
  python3 - "$work" "$lines" <<'PY'
import os, re, sys
work, lines = sys.argv[1], int(sys.argv[2])
xml = open(os.path.join(work, "REPORTS/XML/20260101.XML"), encoding="latin-1").read()
assert re.search(r"<TotalRequests>%d</TotalRequests>" % (lines - 2), xml), "TotalRequests"
for tag in ("TopActiveMsisdn", "TopContentDomains", "TopContentServers"):
    block = xml.split("<%s>" % tag)[1].split("</%s>" % tag)[0]
    counts = [int(c) for c in re.findall(r"<Requests>(\d+)</Requests>", block)]
    assert counts == sorted(counts, reverse=True) and 0 < len(counts) <= 100, tag
assert os.path.exists(os.path.join(work, "REPORTS/TEXT/20260101.TXT")), "text report"
PY
}

cat > "$work/floor_schema.sql" <<'SQL'
pragma soft_heap_limit=10485760;
pragma synchronous=OFF;
pragma journal_mode=MEMORY;
pragma cache_size=100000;
CREATE TABLE TOLVALOG (AUTOID INTEGER PRIMARY KEY AUTOINCREMENT, RequestID text, RequestIP text, MSISDN text, RequestDate text, RequestTime text, RequestType text, RequestServer text, RequestDomain text, RequestURL text, HTTPStatus text, BytesOut integer, BytesIn integer, UserAgent text);
create index RequestID on TOLVALOG (RequestID);
create index MSISDN on TOLVALOG (MSISDN);
create index RequestDomain on TOLVALOG (RequestDomain);
create index RequestServer on TOLVALOG (RequestServer);
create index RequestType on TOLVALOG (RequestType);
SQL

: > "$work/results"
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/REPORTS" "$work/floor.db"
  measure "$work/tolvalog.time" "$work/tolvalog" > /dev/null
  rows=$(sqlite3 "$work/REPORTS/LOGDB/20260101.DB" "select count(*) from TOLVALOG")
  check_reports
  if [ ! -f "$work/rows.csv" ]; then
    # The floor's input: the same rows, exported as CSV.
    sqlite3 -csv "$work/REPORTS/LOGDB/20260101.DB" "select * from TOLVALOG" > "$work/rows.csv"
    { cat "$work/floor_schema.sql"; echo ".import --csv $work/rows.csv TOLVALOG"; } > "$work/floor.sql"
  fi
  measure "$work/floor.time" sqlite3 -batch "$work/floor.db" ".read $work/floor.sql" > /dev/null
  floor_rows=$(sqlite3 "$work/floor.db" "select count(*) from TOLVALOG")
  echo "$rows $(cat "$work/tolvalog.time") $floor_rows $(cat "$work/floor.time")" >> "$work/results"
  echo "round $round: tolvalog $(cut -d' ' -f1 "$work/tolvalog.time") s, import $(cut -d' ' -f1 "$work/floor.time") s"
done
echo "reports: TotalRequests $((lines - 2)), top lists ordered"

python3 - "$lines" "$work/results" <<'PY'
import statistics, sys
lines = int(sys.argv[1])
results = [line.split() for line in open(sys.argv[2])]
rows = int(results[0][0])
ts = statistics.median(float(r[1]) for r in results)
tk = max(int(r[2]) for r in results)
frows = int(results[0][3])
fs = statistics.median(float(r[4]) for r in results)
fk = max(int(r[5]) for r in results)
t_rate = lines / ts
f_rate = frows / fs
print("tolvalog:       %d lines (%d rows) in %.2f s = %.0f lines/s, peak RSS %.1f MiB" % (lines, rows, ts, t_rate, tk / 1024))
print("sqlite3 import: %d rows in %.2f s = %.0f rows/s, peak RSS %.1f MiB" % (frows, fs, f_rate, fk / 1024))
print("ratio: %.2f of the floor's rate (goal >= 0.80); peak RSS %s 128 MiB"
      % (t_rate / f_rate, "under" if tk < 128 * 1024 else "NOT under"))
PY
