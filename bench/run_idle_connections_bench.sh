#!/usr/bin/env bash
# Idle-connection benchmark: opens COUNT client connections (connect, no
# request) to the gateway's HTTP proxy and, in the same run, to Debian's squid
# (one worker, no cache), holds them for SECONDS and prints for each server the
# connections it held, the cores it kept busy meanwhile (utime+stime from
# /proc/<pid>/stat), KiB of resident memory per held connection, its threads;
# then one request each through the server (100 bytes from bench_origin), the
# KiB per connection after it, and the resident memory once they all closed
# (at once, and once the threads parked for reuse have left: the gateway's
# leave after 30 s) against the server's start. The gateway serves at most ProxyConnectionCap()
# connections at once (3,000 at most): connections above the cap are closed
# at once and not counted as held.
# Needs squid (tools/install-deps.sh) and a build in build/. As root the run
# has a network and /dev/shm namespace of its own.
#   bench/run_idle_connections_bench.sh [--connections N] [--seconds N] [--rounds N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVRIX_BIN_DIR:-$root/build/bin}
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

if [ "$(id -u)" -eq 0 ] && [ -z "${KAVRIX_BENCH_ISOLATED:-}" ] && unshare --mount --net true 2>/dev/null; then
  export KAVRIX_BENCH_ISOLATED=1
  exec unshare --mount --net --propagation private -- sh -c \
    'mount -t tmpfs none /dev/shm && ip link set lo up && exec "$@"' sh "$0" \
    --connections "$connections" --seconds "$seconds" --rounds "$rounds"
fi

command -v squid >/dev/null || [ -x /usr/sbin/squid ] || { echo "squid is missing (tools/install-deps.sh)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

. "$root/bench/bench_lib.sh"
chmod 777 "$work"

origin_port=$(free_port)
"$bin/bench_origin" "$origin_port" & pids+=($!)
wait_port "$origin_port"
url="http://127.0.0.1:$origin_port/small"

printf '%-8s %6s %7s %9s %8s %9s %9s %10s %11s %12s\n' server held cores "KiB each" threads answered "KiB used" "start MiB" "closed MiB" "drained MiB"
for round in $(seq 1 "$rounds"); do
  gateway_port=$(free_port)
  rm -rf "$work/gw" && mkdir "$work/gw"
  cp "$bin/KAVRIXS" "$work/gw/"
  printf '[TOLVA]\r\nHttpProxyPort=%s\r\nEnableThreadPool=Yes\r\n' "$gateway_port" >"$work/gw/TOLVA.INI"
  (cd "$work/gw" && exec ./KAVRIXS >"$work/gw.out" 2>&1) & gw_pid=$!
  pids+=($gw_pid)
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$gateway_port") 2>/dev/null && break
    kill -0 "$gw_pid" 2>/dev/null || { echo "the gateway ended:" >&2; tail -20 "$work/gw.out" >&2; exit 1; }
    sleep 0.1
  done
  gw=$(python3 "$root/bench/idle_clients.py" "$gateway_port" "$gw_pid" "$connections" "$seconds" "$url")
  kill -INT "$gw_pid"; wait "$gw_pid" 2>/dev/null || true

  squid_port=$(free_port)
  cat >"$work/squid.conf" <<SQUID
http_port 127.0.0.1:$squid_port
pid_filename $work/squid.pid
cache deny all
cache_mem 8 MB
access_log none
cache_log $work/cache.log
cache_store_log none
coredump_dir $work
http_access allow all
visible_hostname kavrix-bench
via off
forwarded_for transparent
max_filedescriptors $(ulimit -Hn)
workers 1
SQUID
  "$(command -v squid || echo /usr/sbin/squid)" -N -f "$work/squid.conf" & squid_pid=$!
  pids+=($squid_pid)
  wait_port "$squid_port"
  sq=$(python3 "$root/bench/idle_clients.py" "$squid_port" "$squid_pid" "$connections" "$seconds" "$url")
  kill "$squid_pid"; wait "$squid_pid" 2>/dev/null || true

  for pair in "gateway:$gw" "squid:$sq"; do
    name=${pair%%:*}
    eval "${pair#*:}"
    printf '%-8s %6s %7s %9s %8s %9s %9s %10s %11s %12s\n' "$name" "$held" "$idle_cores" "$idle_kib_each" "$threads" \
      "$answered" "$used_kib_each" "$start_mib" "$closed_mib" "$drained_mib"
  done
done
echo "(round by round; cores = CPU seconds per second while the connections wait, KiB = resident growth per held connection;"
echo " the gateway's goal: at most 0.02 cores and 20 KiB each, drained within 2x of its start)"
