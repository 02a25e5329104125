#!/usr/bin/env bash
# Starts KAVRIXS-WTLS from build/bin in a temporary program directory (WAP
# ports on 127.0.0.1, a demonstration key pair made for the run, Debug off)
# and runs bench/wtls_get_bench.py: WAP Gets per second over WTLS on 9203
# beside the same Gets over plain 9201. As root the run goes into a network
# and mount namespace of its own (fixed ports). Extra arguments go to the
# benchmark (e.g. --phones 8 --seconds 10 --suite 3DES_CBC_EDE/SHA).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ] && [ -z "${KAVRIX_BENCH_ISOLATED:-}" ]; then
  export KAVRIX_BENCH_ISOLATED=1
  exec tests/e2e/isolate.sh "$0" "$@"
fi
bin=${KAVRIX_BIN_DIR:-build/bin}
dir=$(mktemp -d)
gw=""
cleanup() {
  local status=0
  if [ -n "$gw" ] && kill -0 "$gw" 2>/dev/null; then
    kill -INT "$gw"
    wait "$gw" || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "gateway exit status $status:" >&2
    tail -n 40 "$dir/gateway.out" >&2 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

cp "$bin/KAVRIXS-WTLS" "$dir/KAVRIXS-WTLS"
printf '[TOLVA]\r\nIPAddress=127.0.0.1\r\nEnableThreadPool=Yes\r\nDebug=No\r\n' > "$dir/TOLVA.INI"
KAVRIX_WTLS_KEY_BITS=1024 tools/make_demo_wtls_identity.sh "$dir"
"$dir/KAVRIXS-WTLS" > "$dir/gateway.out" 2>&1 &
gw=$!
# The WTLS ports are the last WAP ports bound.
for _ in $(seq 1 200); do
  ss -uln 2>/dev/null | grep -q '127.0.0.1:9203' && break
  sleep 0.1
done
python3 bench/wtls_get_bench.py "$@"
