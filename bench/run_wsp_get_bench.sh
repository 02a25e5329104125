#!/usr/bin/env bash
# Starts KAVRIXS from build/bin in a temporary program directory (WAP ports
# 9200/9201 on 127.0.0.1, EnableThreadPool on, Debug off), runs wsp_get_bench
# against it and stops the gateway. The WAP ports are fixed, so as root the
# whole run goes into a network and mount namespace of its own (as the
# end-to-end tests do) and never meets another gateway. Extra arguments go to
# the benchmark (e.g. --phones 500 --threads 8 --seconds 20).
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

cp "$bin/KAVRIXS" "$dir/KAVRIXS"
printf '[TOLVA]\r\nIPAddress=127.0.0.1\r\nEnableThreadPool=%s\r\nDebug=No\r\n' \
  "${KAVRIX_BENCH_POOL:-Yes}" > "$dir/TOLVA.INI"
"$dir/KAVRIXS" > "$dir/gateway.out" 2>&1 &
gw=$!
"$bin/wsp_get_bench" --gateway-pid "$gw" --wait 20 "$@"
