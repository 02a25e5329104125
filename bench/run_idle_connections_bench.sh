#!/usr/bin/env bash
# Idle-connection benchmark: opens COUNT client connections (connect, no
# request) to the gateway's HTTP proxy and, in the same run, to Debian's squid
# (one worker, no cache), holds them for SECONDS and prints for each server the
# connections it held, the cores it kept busy meanwhile (utime+stime from
# /proc/<pid>/stat), KiB of resident memory per held connection, its threads;
# then one request each through the server (100 bytes from bench_origin), the
# KiB per connection after it, and the resident memory once they all closed:
# right after the close (4 s after, once it stops moving), as a multiple of
# the server's start with the gateway's goal (at most 2x) beside it, and once
# the threads parked for reuse have left (the gateway's leave after 30 s).
# The gateway serves at most ProxyConnectionCap() connections at once (3,000
# at most): connections above the cap are closed at once and not counted as
# held. With KAVRIX_IDLE_SMAPS=1 the client also shows on stderr where the
# gateway's resident memory sits at each step (heap, thread stacks, malloc
# arenas, other anonymous memory, files).
# Needs squid (tools/install-deps.sh) and a build in build/. As root the run
# has a network and /dev/shm namespace of its own.
#   bench/run_idle_connections_bench.sh [--connections N] [--seconds N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
isolate_fixed_ports "$@"
bin=${KAVRIX_BIN_DIR:-build/bin}
connections=10000
seconds=10
rounds=1
while [ $# -gt 0 ]; do
  case $1 in
    --connections) connections=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

command -v squid >/dev/null || [ -x /usr/sbin/squid ] || { echo "squid is missing (tools/install-deps.sh)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
chmod 777 "$work"

origin_port=$(free_port)
"$bin/bench_origin" "$origin_port" & pids+=($!)
wait_port "$origin_port"
url="http://127.0.0.1:$origin_port/small"

format='%-8s %6s %7s %9s %8s %9s %9s %10s %12s %9s %12s\n'
printf "$format" server held cores "KiB each" threads answered "KiB used" "start MiB" "closed MiB" "x start" "drained MiB"
ratios=()
for round in $(seq 1 "$rounds"); do
  gateway_port=$(free_port)
  printf '[TOLVA]\r\nHttpProxyPort=%s\r\nEnableThreadPool=Yes\r\n' "$gateway_port" >"$work/TOLVA.INI"
  start_gateway "$bin" KAVRIXS
  wait_gateway_port "$gateway_port"
  gw_figures=$(python3 bench/idle_clients.py "$gateway_port" "$gw" "$connections" "$seconds" "$url")
  stop_gateway

  squid_port=$(free_port)
  write_squid_conf "$work/squid.conf" "127.0.0.1:$squid_port" 1 "max_filedescriptors $(ulimit -Hn)"
  "$(command -v squid || echo /usr/sbin/squid)" -N -f "$work/squid.conf" & squid_pid=$!
  pids+=($squid_pid)
  wait_port "$squid_port"
  squid_figures=$(python3 bench/idle_clients.py "$squid_port" "$squid_pid" "$connections" "$seconds" "$url")
  kill "$squid_pid"; wait "$squid_pid" 2>/dev/null || true

  for pair in "gateway:$gw_figures" "squid:$squid_figures"; do
    name=${pair%%:*}
    eval "${pair#*:}"
    ratio=$(awk -v c="$closed_mib" -v s="$start_mib" 'BEGIN { printf "%.2f", (s > 0 ? c / s : 0) }')
    [ "$name" = gateway ] && ratios+=("$ratio")
    printf "$format" "$name" "$held" "$idle_cores" "$idle_kib_each" "$threads" \
      "$answered" "$used_kib_each" "$start_mib" "$closed_mib" "$ratio" "$drained_mib"
  done
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "(round by round; cores = CPU seconds per second while the connections wait, KiB = resident growth per held connection;"
echo " closed = right after the close, x start = closed / start MiB)"
echo "gateway right after close: ${median}x its start (median of $rounds); goal: at most 2x;" \
  "idle goal: at most 0.02 cores and 20 KiB each"
