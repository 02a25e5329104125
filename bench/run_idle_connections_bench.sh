#!/usr/bin/env bash
# Idle-connection benchmark: opens COUNT client connections (connect, no
# request) to the gateway's HTTP proxy and, in the same run, to Debian's squid
# (one worker, no cache), and prints for each server the connections it held
# and for how long after the first connect, the cores it kept busy meanwhile
# (utime+stime from /proc/<pid>/stat, over SECONDS), KiB of resident memory
# per held connection, its threads and its memory mappings per connection;
# then one request each through the server (100 bytes from bench_origin), the
# KiB per connection after it, and the resident memory once they all closed:
# right after the close (4 s after, once it stops moving), as a multiple of
# the server's start with the gateway's goal (at most 2x) beside it, and once
# the threads parked for reuse have left (the gateway's leave after 30 s).
# The figures are taken within seconds of the connects: past 4,000 threads
# the gateway closes a connection that has sent nothing for 10 s (its load
# shedding), so SECONDS stays short (default 2).
# Both servers run on the same cores (--cores N: cores 0 to N-1, taskset;
# default 4; 0 leaves them unpinned), the clients on the cores after them.
# The gateway serves at most ProxyConnectionCap() connections at once, which
# follows the machine's limits; three quarters of the descriptor limit count,
# so the script raises that limit (ulimit -n) to its hard limit, and the hard
# limit to a third above COUNT and more when it is lower (which needs root's
# CAP_SYS_RESOURCE). Connections above the cap are closed at
# once and not counted as held. With KAVRIX_IDLE_SMAPS=1 the client also shows
# on stderr where the gateway's resident memory sits at each step (heap,
# thread stacks, malloc arenas, other anonymous memory, files).
# Needs squid (tools/install-deps.sh) and a build in build/. As root the run
# has a network and /dev/shm namespace of its own.
#   bench/run_idle_connections_bench.sh [--connections N] [--seconds N] [--rounds N] [--cores N]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
isolate_fixed_ports "$@"
bin=${KAVRIX_BIN_DIR:-build/bin}
connections=10000
seconds=2
rounds=1
cores=4
while [ $# -gt 0 ]; do
  case $1 in
    --connections) connections=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

command -v squid >/dev/null || [ -x /usr/sbin/squid ] || { echo "squid is missing (tools/install-deps.sh)" >&2; exit 1; }
# Descriptors: three quarters of the limit count toward the gateway's cap
# (one per connection); the hard limit is raised when it is lower (root).
want_files=$((connections * 4 / 3 + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_files" ]; then
  ulimit -n "$want_files" 2>/dev/null ||
    echo "cannot raise the descriptor limit to $want_files (hard limit $(ulimit -Hn)): the gateway's cap stays below $connections" >&2
fi
ulimit -n "$(ulimit -Hn)"
chmod 777 "$work"

# The servers on cores 0 to cores-1, the clients (and the origin) on the rest.
run_server=()
run_client=()
last_core=$(($(nproc) - 1))
if [ "$cores" -gt 0 ]; then
  [ "$cores" -le "$last_core" ] || { echo "--cores $cores: the machine has $((last_core + 1)) cores, one is kept for the clients" >&2; exit 2; }
  run_server=(taskset -c "0-$((cores - 1))")
  run_client=(taskset -c "$cores-$last_core")
  echo "gateway and squid each on cores 0-$((cores - 1)) (taskset -c 0-$((cores - 1))), clients on cores $cores-$last_core"
else
  echo "gateway and squid unpinned (every core)"
fi
echo "descriptor limit $(ulimit -n); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

origin_port=$(free_port)
"${run_client[@]}" "$bin/bench_origin" "$origin_port" & pids+=($!)
wait_port "$origin_port"
url="http://127.0.0.1:$origin_port/small"

format='%-8s %6s %7s %7s %9s %8s %9s %9s %9s %10s %12s %9s %12s\n'
printf "$format" server held "held s" cores "KiB each" threads "maps each" answered "KiB used" "start MiB" "closed MiB" \
  "x start" "drained MiB"
ratios=()
for round in $(seq 1 "$rounds"); do
  gateway_port=$(free_port)
  printf '[TOLVA]\r\nHttpProxyPort=%s\r\nEnableThreadPool=Yes\r\n' "$gateway_port" >"$work/TOLVA.INI"
  start_gateway "$bin" KAVRIXS "${run_server[@]}"
  wait_gateway_port "$gateway_port"
  gw_figures=$("${run_client[@]}" python3 bench/idle_clients.py "$gateway_port" "$gw" "$connections" "$seconds" "$url")
  stop_gateway

  squid_port=$(free_port)
  write_squid_conf "$work/squid.conf" "127.0.0.1:$squid_port" 1 "max_filedescriptors $(ulimit -Hn)"
  "${run_server[@]}" "$(command -v squid || echo /usr/sbin/squid)" -N -f "$work/squid.conf" & squid_pid=$!
  pids+=($squid_pid)
  wait_port "$squid_port"
  squid_figures=$("${run_client[@]}" python3 bench/idle_clients.py "$squid_port" "$squid_pid" "$connections" "$seconds" "$url")
  kill "$squid_pid"; wait "$squid_pid" 2>/dev/null || true

  for pair in "gateway:$gw_figures" "squid:$squid_figures"; do
    name=${pair%%:*}
    eval "${pair#*:}"
    ratio=$(awk -v c="$closed_mib" -v s="$start_mib" 'BEGIN { printf "%.2f", (s > 0 ? c / s : 0) }')
    [ "$name" = gateway ] && ratios+=("$ratio")
    printf "$format" "$name" "$held" "$held_s" "$idle_cores" "$idle_kib_each" "$threads" "$maps_each" \
      "$answered" "$used_kib_each" "$start_mib" "$closed_mib" "$ratio" "$drained_mib"
  done
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(round by round; held s = seconds from the first connect to the count of those held;"
echo " cores = CPU seconds per second while the connections wait, KiB = resident growth per held connection;"
echo " closed = right after the close, x start = closed / start MiB)"
echo "gateway right after close: ${median}x its start (median of $rounds); goal: at most 2x;" \
  "idle goal: at most 0.02 cores and 20 KiB each"
