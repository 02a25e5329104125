#!/usr/bin/env bash
# Starts KAVRIXS-WTLS from build/bin in a temporary program directory (WAP
# ports on 127.0.0.1, a demonstration key pair made for the run, Debug off)
# and runs bench/wtls_get_bench.py: WAP Gets per second over WTLS on 9203
# beside the same Gets over plain 9201. As root the run goes into a network
# and mount namespace of its own (fixed ports). Extra arguments go to the
# benchmark (e.g. --phones 8 --seconds 10 --suite 3DES_CBC_EDE/SHA).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
isolate_fixed_ports "$@"
bin=${KAVRIX_BIN_DIR:-build/bin}

printf '[TOLVA]\r\nIPAddress=127.0.0.1\r\nEnableThreadPool=Yes\r\nDebug=No\r\n' > "$work/TOLVA.INI"
KAVRIX_WTLS_KEY_BITS=1024 tools/make_demo_wtls_identity.sh "$work"
start_gateway "$bin" KAVRIXS-WTLS
# The WTLS ports are the last WAP ports bound.
for _ in $(seq 1 200); do
  ss -uln 2>/dev/null | grep -q '127.0.0.1:9203' && break
  sleep 0.1
done
python3 bench/wtls_get_bench.py "$@"
