#!/usr/bin/env bash
# Starts KAVRIXS from build/bin in a temporary program directory (WAP ports
# 9200/9201 on 127.0.0.1, EnableThreadPool on, Debug off), runs wsp_get_bench
# against it and stops the gateway. The WAP ports are fixed, so as root the
# whole run goes into a network and mount namespace of its own (as the
# end-to-end tests do) and never meets another gateway. Extra arguments go to
# the benchmark (e.g. --phones 500 --threads 8 --seconds 20). The gateway
# comes from KAVRIX_BIN_DIR (default build/bin), the benchmark itself from
# build/bin when it is there, so that another gateway (a baseline build) is
# measured with the same client and beside the same floor.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
isolate_fixed_ports "$@"
bin=${KAVRIX_BIN_DIR:-build/bin}
client=build/bin
[ -x "$client/wsp_get_bench" ] || client=$bin

printf '[TOLVA]\r\nIPAddress=127.0.0.1\r\nEnableThreadPool=%s\r\nDebug=No\r\n' \
  "${KAVRIX_BENCH_POOL:-Yes}" > "$work/TOLVA.INI"
start_gateway "$bin" KAVRIXS
"$client/wsp_get_bench" --gateway-pid "$gw" --wait 20 "$@"
