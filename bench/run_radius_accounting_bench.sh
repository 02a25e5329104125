#!/usr/bin/env bash
# Starts the RADIUS-only gateway from build/bin in a temporary program
# directory with RADIUS on a free loopback port, runs radius_accounting_bench
# against it and stops the gateway. Extra arguments go to the benchmark
# (e.g. --threads 8 --outstanding 128 --seconds 20, or --mode access for
# Access-Requests, which draw on a pool of 1,016 addresses for the sender). KAVRIX_BENCH_POOL=No runs
# the gateway with EnableThreadPool off (one worker thread per datagram).
set -euo pipefail
cd "$(dirname "$0")/.."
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

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
secret=bench-secret
cp "$bin/KAVRIXS" "$dir/KAVRIXS-RADIUS"
{
  printf '[TOLVA]\r\nEnableRadius=Yes\r\nRadiusSecret=%s\r\nRadiusAccountingPort=%s\r\nEnableThreadPool=%s\r\nDebug=No\r\n' \
    "$secret" "$port" "${KAVRIX_BENCH_POOL:-Yes}"
  printf '[RadiusNASIP-127.0.0.1]\r\n'
  for n in 1 2 3 4; do printf 'AddressPool%s=10.77.%s.1-254\r\n' "$n" "$n"; done
} > "$dir/TOLVA.INI"
"$dir/KAVRIXS-RADIUS" > "$dir/gateway.out" 2>&1 &
gw=$!
"$bin/radius_accounting_bench" --port "$port" --secret "$secret" --wait 20 "$@"
