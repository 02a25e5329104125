#!/usr/bin/env bash
# Load speed and peak memory of the log indexer on one generated day, beside
# the floor: the same rows inserted by the sqlite3 command-line tool from a
# prepared CSV (.import) into the same schema, with the same pragmas and the
# same 10 MiB soft heap limit. tolvalog's figure covers its whole run (index
# and report phases); the floor's only the import.
#
#   bench/run_tolvalog_bench.sh [--lines 1100000]
#
# Goal: at least 0.8 of the floor's lines per second, peak RSS under 128 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KAVRIX_BIN_DIR:-build/bin}
lines=1100000
while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines=$2; shift 2 ;;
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

measure "$work/tolvalog.time" "$work/tolvalog" > /dev/null
read -r t_secs t_kib < "$work/tolvalog.time"
rows=$(sqlite3 "$work/REPORTS/LOGDB/20260101.DB" "select count(*) from TOLVALOG")

# The floor: the same rows, exported as CSV, imported by the sqlite3 tool.
sqlite3 -csv "$work/REPORTS/LOGDB/20260101.DB" "select * from TOLVALOG" > "$work/rows.csv"
cat > "$work/floor.sql" <<'SQL'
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
echo ".import --csv $work/rows.csv TOLVALOG" >> "$work/floor.sql"
measure "$work/floor.time" sqlite3 -batch "$work/floor.db" ".read $work/floor.sql" > /dev/null
read -r f_secs f_kib < "$work/floor.time"
floor_rows=$(sqlite3 "$work/floor.db" "select count(*) from TOLVALOG")

python3 - "$lines" "$rows" "$t_secs" "$t_kib" "$floor_rows" "$f_secs" "$f_kib" <<'PY'
import sys
lines, rows, ts, tk, frows, fs, fk = sys.argv[1:]
lines, rows, frows = int(lines), int(rows), int(frows)
ts, fs, tk, fk = float(ts), float(fs), int(tk), int(fk)
t_rate = lines / ts
f_rate = frows / fs
print("tolvalog:       %d lines (%d rows) in %.2f s = %.0f lines/s, peak RSS %.1f MiB" % (lines, rows, ts, t_rate, tk / 1024))
print("sqlite3 import: %d rows in %.2f s = %.0f rows/s, peak RSS %.1f MiB" % (frows, fs, f_rate, fk / 1024))
print("ratio: %.2f of the floor's rate (goal >= 0.80); peak RSS %s 128 MiB"
      % (t_rate / f_rate, "under" if tk < 128 * 1024 else "NOT under"))
PY
