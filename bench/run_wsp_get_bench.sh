#!/usr/bin/env bash
# Starts KAVRIXS from build/bin in a temporary program directory (WAP ports
# 9200/9201 on 127.0.0.1, EnableThreadPool on, Debug off), runs wsp_get_bench
# against it and stops the gateway. The WAP ports are fixed, so as root the
# whole run goes into a network and mount namespace of its own (as the
# end-to-end tests do) and never meets another gateway. Extra arguments go to
# the benchmark (e.g. --phones 500 --threads 8 --seconds 20).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
isolate_fixed_ports "$@"
bin=${KAVRIX_BIN_DIR:-build/bin}

printf '[TOLVA]\r\nIPAddress=127.0.0.1\r\nEnableThreadPool=%s\r\nDebug=No\r\n' \
  "${KAVRIX_BENCH_POOL:-Yes}" > "$work/TOLVA.INI"
start_gateway "$bin" KAVRIXS
"$bin/wsp_get_bench" --gateway-pid "$gw" --wait 20 "$@"
