#!/usr/bin/env bash
# Proxy benchmark: wrk sends absolute-form requests through the gateway's HTTP
# proxy and, in the same run, through Debian's squid with one worker per core
# given (SMP, no cache) and straight to the origin (Debian's nginx with 4 workers serving two
# static files, keep-alive; the script installs the nginx package with apt-get
# when it is missing and it runs as root).
#
# First the 100-byte body at 64 and 256 connections (--connections), gateway
# and squid alternating, --rounds rounds: per case the medians of requests/s,
# p50 and p99 (the range of the rounds in brackets), the ratios to squid, the
# CPU per request of each (utime+stime of all its processes), its context
# switches per request (all its threads), the time its threads waited in the
# run queue for a CPU per request (schedstat), the client
# connections each accepted beyond wrk's (wrk reconnects when a connection is
# closed on it: wrk's read errors), the origin connections each opened (nginx's
# stub_status) and the gateway's threads. Then, unless --quick, the older
# cases at the first --connections figure: origin, squid and gateway for the
# 100-byte and 100 KB bodies, the same without the server keep-alive pool
# (KeepAliveQMax=0), the 100 KB body compressed by the gateway against `gzip -9`
# on one core as the ceiling, and the wire bytes of one response of each case.
#
# The clients come from --sources loopback addresses (127.0.0.2 and up, one
# wrk process each, the connections and wrk threads shared out; default 4):
# the proxy lets one client address hold at most 100 connections waiting for a
# request, which 256 keep-alive connections from one address exceed, so with
# --sources 1 (every connection from 127.0.0.1) connections beyond that are
# closed at once while the others wait, and wrk reconnects them. The latency
# figures merge the histograms of the wrk processes.
#
# The servers get the same cores: --cores N (default 4) pins the gateway (and
# the baseline) and squid with N workers to cores 0 to N-1 (taskset -c), and
# wrk and nginx to the cores after them; --cores 0 pins nothing and gives
# squid 4 workers (the gateway's threads then use every core). The first lines
# of the output name the cores each had.
#
# --baseline DIR runs a second gateway from the bin folder DIR (an earlier
# build) in the same rounds, for a before/after comparison under the same load.
# Needs wrk and squid (tools/install-deps.sh) and a build in build/
# (KAVRIX_BIN_DIR picks another bin folder). As root the run has a network and
# /dev/shm namespace of its own, so it never meets another gateway's
# statistics area; several source addresses need it.
#   bench/run_proxy_bench.sh [--seconds N] [--connections "64 256"] [--threads N]
#                            [--rounds N] [--sources N] [--cores N] [--quick] [--baseline DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVRIX_BIN_DIR:-$root/build/bin}
seconds=10
connection_list="64 256"
threads=4
rounds=3
sources=4
cores=4
quick=0
baseline=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --connections) connection_list=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --sources) sources=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --baseline) baseline=$(cd "$2" && pwd); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
for n in $connection_list; do
  [ "$n" -ge "$sources" ] || { echo "--connections $n: fewer than --sources $sources" >&2; exit 2; }
done

# Installed before the run moves into a namespace of its own (no network there).
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "nginx is missing: the benchmark's origin is Debian's nginx (apt-get install nginx as root)" >&2
    exit 1
  fi
  echo "nginx is missing: installing Debian's nginx package as the benchmark's origin (apt-get install nginx)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx >/dev/null
fi

if [ "$(id -u)" -eq 0 ] && [ -z "${KAVRIX_BENCH_ISOLATED:-}" ] && unshare --mount --net true 2>/dev/null; then
  export KAVRIX_BENCH_ISOLATED=1
  quick_arg=()
  [ "$quick" -eq 1 ] && quick_arg=(--quick)
  [ -n "$baseline" ] && quick_arg+=(--baseline "$baseline")
  exec unshare --mount --net --propagation private -- sh -c \
    'mount -t tmpfs none /dev/shm && ip link set lo up && exec "$@"' sh "$0" \
    --seconds "$seconds" --connections "$connection_list" --threads "$threads" --rounds "$rounds" \
    --sources "$sources" --cores "$cores" "${quick_arg[@]}"
fi

for tool in wrk squid; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
squid_bin=$(command -v squid || echo /usr/sbin/squid)

# Client source addresses: in the run's own network namespace a local route
# per address makes a connection to 127.0.0.k leave from 127.0.0.k.
client_hosts=(127.0.0.1)
if [ "$sources" -gt 1 ]; then
  if [ -z "${KAVRIX_BENCH_ISOLATED:-}" ]; then
    echo "--sources $sources needs a network namespace of its own (run as root): using 127.0.0.1 alone" >&2
    sources=1
  else
    client_hosts=()
    for k in $(seq 2 $((sources + 1))); do
      ip route replace local "127.0.0.$k/32" dev lo src "127.0.0.$k" table local
      client_hosts+=("127.0.0.$k")
    done
  fi
fi

. "$root/bench/bench_lib.sh"
chmod 777 "$work"

# The same cores for the gateway and squid (squid with a worker per core), the
# clients and the origin on the others.
run_server=()
run_client=()
squid_workers=4
last_core=$(($(nproc) - 1))
if [ "$cores" -gt 0 ]; then
  [ "$cores" -le "$last_core" ] || { echo "--cores $cores: the machine has $((last_core + 1)) cores, one is kept for the clients" >&2; exit 2; }
  run_server=(taskset -c "0-$((cores - 1))")
  run_client=(taskset -c "$cores-$last_core")
  squid_workers=$cores
  cores_text="gateway on cores 0-$((cores - 1)), squid with $squid_workers workers on cores 0-$((cores - 1)) (taskset -c 0-$((cores - 1))); wrk and nginx on cores $cores-$last_core"
else
  cores_text="unpinned: the gateway's threads on every core ($((last_core + 1))), squid with $squid_workers workers, wrk and nginx anywhere"
fi
# The servers listen on 127.0.0.1, or on every address of the run's own
# network namespace when the clients come from several.
listen_host=127.0.0.1:
[ "$sources" -gt 1 ] && listen_host=""

# The bodies: bench_origin's fixed answers (100 bytes of text, and 100 KB of
# text that compresses as web text does), served by nginx as static files.
mkdir -p "$work/www" "$work/nginx/logs"
body_port=$(free_port)
"$bin/bench_origin" "$body_port" & body_pid=$!
wait_port "$body_port"
curl -s "http://127.0.0.1:$body_port/small" -o "$work/www/small"
curl -s "http://127.0.0.1:$body_port/100k" -o "$work/www/100k"
kill "$body_pid" && wait "$body_pid" 2>/dev/null || true
chmod -R a+rX "$work/www"

origin_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  server {
    listen $listen_host$origin_port;
    root $work/www;
    location = /100k { default_type text/html; }
    location = /nginx-status { stub_status; }
  }
}
EOF
"${run_client[@]}" "$nginx_bin" -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' & pids+=($!)
wait_port "$origin_port"
# Connections nginx has accepted so far.
origin_accepts() { curl -s "http://127.0.0.1:$origin_port/nginx-status" | awk 'NR == 3 { print $1 }'; }

# gateway_ini [extra lines] [folder] [port]
# KAVRIX_BENCH_KEEPALIVE_QMAX sets the gateways' KeepAliveQMax (default 100,
# below the 256 origin connections in use at once at 256 client connections);
# the first key of a name wins, so a case's own KeepAliveQMax line stays.
gateway_ini() {
  local qmax=""
  [ -n "${KAVRIX_BENCH_KEEPALIVE_QMAX:-}" ] && qmax="KeepAliveQMax=$KAVRIX_BENCH_KEEPALIVE_QMAX"$'\r\n'
  printf '[TOLVA]\r\nHttpProxyPort=%s\r\nEnableThreadPool=Yes\r\nEnableCompression=Yes\r\n%s%s' "${3:-$gateway_port}" \
    "${1:-}" "$qmax" >"$work/${2:-gw}/TOLVA.INI"
}
gateway_port=$(free_port)
mkdir "$work/gw"
cp "$bin/KAVRIXS" "$work/gw/"
gateway_ini
(cd "$work/gw" && exec "${run_server[@]}" ./KAVRIXS >/dev/null 2>&1) & gateway_pid=$!
pids+=("$gateway_pid")
servers="squid gateway"
if [ -n "$baseline" ]; then
  baseline_port=$(free_port)
  mkdir "$work/base"
  cp "$baseline/KAVRIXS" "$work/base/"
  gateway_ini "" base "$baseline_port"
  # A statistics area of its own: the two gateways must not share one.
  (cd "$work/base" && exec "${run_server[@]}" unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs none /dev/shm && exec ./KAVRIXS' >/dev/null 2>&1) & baseline_pid=$!
  pids+=("$baseline_pid")
  servers="squid baseline gateway"
fi

squid_port=$(free_port)
write_squid_conf "$work/squid.conf" "$listen_host$squid_port" "$squid_workers"
# --foreground keeps the master in the foreground with its SMP kids (-N would
# run one process without workers).
"${run_server[@]}" "$squid_bin" --foreground -f "$work/squid.conf" & squid_pid=$!
pids+=("$squid_pid")
wait_port "$squid_port"
wait_port "$gateway_port"
if [ -n "$baseline" ]; then
  wait_port "$baseline_port"
  curl -s -o /dev/null -x "127.0.0.1:$baseline_port" "http://127.0.0.1:$origin_port/small"
fi
for _ in $(seq 1 100); do
  [ "$(grep -c 'Accepting HTTP Socket connections' "$work/cache.log" 2>/dev/null)" -ge "$squid_workers" ] && break
  sleep 0.1
done
kids=$(grep -c 'Accepting HTTP Socket connections' "$work/cache.log" || true)
[ "$kids" -ge "$squid_workers" ] || { echo "squid started $kids of its $squid_workers workers:" >&2; tail -20 "$work/cache.log" >&2; exit 1; }

# The gateway's accept threads pause until its settings thread has opened the
# listener: one request through each server before anything is measured.
curl -s -o /dev/null -x "127.0.0.1:$gateway_port" "http://127.0.0.1:$origin_port/small"
curl -s -o /dev/null -x "127.0.0.1:$squid_port" "http://127.0.0.1:$origin_port/small"

cat >"$work/absolute.lua" <<'EOF'
-- Absolute-form requests (a proxy request) for the URL in KAVRIX_TARGET; at
-- the end the latency histogram (microseconds, count) goes to KAVRIX_HISTOGRAM.
local target = os.getenv("KAVRIX_TARGET")
local encoding = os.getenv("KAVRIX_ACCEPT_ENCODING")
if encoding and encoding ~= "" then wrk.headers["Accept-Encoding"] = encoding end
request = function() return wrk.format("GET", target) end
done = function(summary, latency, requests)
  local out = io.open(os.getenv("KAVRIX_HISTOGRAM"), "w")
  for i = 1, #latency do
    local value, count = latency(i)
    out:write(value, " ", count, "\n")
  end
  out:close()
end
EOF

# CPU ticks (utime+stime) of a process and its children's processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
# Context switches (voluntary and not) of the threads of a process and of its
# children's processes.
switches() {
  local pid
  for pid in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    cat /proc/"$pid"/task/*/status 2>/dev/null || true
  done | awk '/_ctxt_switches:/ { s += $2 } END { print s + 0 }'
}
# Nanoseconds the threads of a process and of its children's processes have
# waited in the run queue for a CPU (the second field of schedstat).
runq_ns() {
  local pid
  for pid in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    cat /proc/"$pid"/task/*/schedstat 2>/dev/null || true
  done | awk '{ s += $2 } END { printf "%.0f\n", s }'
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

# load <server port> <path> <connections> [accept-encoding]: one wrk process
# per source address, at once; prints "rps p50_ms p99_ms requests read_errors".
load() {
  local port=$1 path=$2 connections=$3 encoding=${4:-}
  local n=${#client_hosts[@]} i each_c each_t dir result
  local -a wrk_pids=()
  dir=$(mktemp -d "$work/load.XXXXXX")
  for i in $(seq 0 $((n - 1))); do
    each_c=$((connections / n + (i < connections % n ? 1 : 0)))
    each_t=$((threads / n)); [ "$each_t" -ge 1 ] || each_t=1; [ "$each_t" -le "$each_c" ] || each_t=$each_c
    KAVRIX_TARGET="http://127.0.0.1:$origin_port$path" KAVRIX_ACCEPT_ENCODING="$encoding" \
      KAVRIX_HISTOGRAM="$dir/histogram.$i" \
      "${run_client[@]}" wrk -t"$each_t" -c"$each_c" -d"${seconds}s" -s "$work/absolute.lua" "http://${client_hosts[$i]}:$port/" \
      >"$dir/wrk.$i" 2>"$dir/wrk-err.$i" & wrk_pids+=($!)
  done
  wait "${wrk_pids[@]}"
  local rps requests errors
  rps=$(cat "$dir"/wrk.* | awk '/^Requests\/sec:/ { s += $2 } END { printf "%.0f", s }')
  requests=$(cat "$dir"/wrk.* | awk '/ requests in / { s += $1 } END { print s + 0 }')
  errors=$(cat "$dir"/wrk.* | awk '/Socket errors:/ { gsub(",", ""); s += $6 } END { print s + 0 }')
  result=$(cat "$dir"/histogram.* | sort -n | awk -v rps="$rps" -v requests="$requests" -v errors="$errors" '
    { value[NR] = $1; count[NR] = $2; total += $2 }
    END {
      p50 = p99 = 0; seen = 0
      for (i = 1; i <= NR; i++) {
        seen += count[i]
        if (!p50 && seen >= total * 0.50) p50 = value[i]
        if (!p99 && seen >= total * 0.99) p99 = value[i]
      }
      printf "%s %.2f %.2f %s %s\n", rps, p50 / 1000, p99 / 1000, requests, errors
    }')
  cat "$dir"/wrk-err.* >&2
  rm -rf "$dir"
  echo "$result"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# median and range of the numbers given
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "100-byte body, $rounds rounds of ${seconds}s, clients from ${#client_hosts[@]} address(es): ${client_hosts[*]}"
echo "cores: $cores_text"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %5s %26s %22s %24s %8s %10s %10s %10s %10s %12s %8s\n' server conns "requests/s" "p50 ms" "p99 ms" \
  "vs squid" "CPU us/req" "switch/req" "runq us/req" "reconnects" "origin conns" threads
for connections in $connection_list; do
  declare -A rps=() p50=() p99=() cpu=() cs=() rq=() again=() opened=() threads_seen=()
  for round in $(seq 1 "$rounds"); do
    for server in $servers; do
      case $server in
        squid) port=$squid_port pid=$squid_pid ;;
        baseline) port=$baseline_port pid=$(pgrep -P "$baseline_pid" KAVRIXS || echo "$baseline_pid") ;;
        *) port=$gateway_port pid=$gateway_pid ;;
      esac
      ticks_before=$(cpu_ticks "$pid") switches_before=$(switches "$pid") runq_before=$(runq_ns "$pid")
      accepts_before=$(origin_accepts)
      read -r r5 l50 l99 requests errors < <(load "$port" /small "$connections")
      ticks_after=$(cpu_ticks "$pid") switches_after=$(switches "$pid") runq_after=$(runq_ns "$pid")
      accepts_after=$(origin_accepts)
      rps[$server]+="$r5 " p50[$server]+="$l50 " p99[$server]+="$l99 " again[$server]+="$errors "
      opened[$server]+="$((accepts_after - accepts_before)) "
      rq[$server]+="$(awk -v a="$runq_before" -v b="$runq_after" -v n="$requests" \
        'BEGIN { if (n > 0) printf "%.1f", (b - a) / 1000 / n; else print 0 }') "
      cs[$server]+="$(awk -v d=$((switches_after - switches_before)) -v n="$requests" \
        'BEGIN { if (n > 0) printf "%.2f", d / n; else print 0 }') "
      cpu[$server]+="$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
        'BEGIN { if (n > 0) printf "%.1f", t * 1000000 / hz / n; else print 0 }') "
      if [ "$server" != squid ]; then threads_seen[$server]=$(threads_of "$pid"); fi
    done
  done
  for server in $servers; do
    # shellcheck disable=SC2086
    m_rps=$(median ${rps[$server]}) s_rps=$(median ${rps[squid]})
    m_p99=$(median ${p99[$server]}) s_p99=$(median ${p99[squid]})
    shown_threads=${threads_seen[$server]:--}
    # shellcheck disable=SC2086
    printf '%-8s %5s %26s %22s %24s %8s %10s %10s %10s %10s %12s %8s\n' "$server" "$connections" \
      "$(spread ${rps[$server]})" "$(spread ${p50[$server]})" "$(spread ${p99[$server]})" "$(ratio "$m_rps" "$s_rps")" \
      "$(median ${cpu[$server]})" "$(median ${cs[$server]})" "$(median ${rq[$server]})" "$(median ${again[$server]})" \
      "$(median ${opened[$server]})" "$shown_threads"
    if [ "$server" != squid ]; then
      # shellcheck disable=SC2086
      printf '%-8s %5s %26s %22s %24s %8s %10s\n' "" "" "" "" "p99 vs squid $(ratio "$m_p99" "$s_p99")" "" \
        "CPU $(ratio "$(median ${cpu[$server]})" "$(median ${cpu[squid]})")"
    fi
  done
  unset rps p50 p99 cpu cs rq again opened threads_seen
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$quick" -eq 1 ]; then exit 0; fi

# The older cases, at the first connection figure, one round each.
connections=${connection_list%% *}
echo
printf '%-28s %12s %10s %12s %12s\n' "case ($connections connections)" "requests/s" "p99 ms" "vs origin" "vs squid"
declare -A origin_rps_of squid_rps_of gw_rps_of
for path in /small /100k; do
  read -r origin_rps _ origin_p99 _ _ < <(load "$origin_port" "$path" "$connections")
  read -r squid_rps _ squid_p99 _ _ < <(load "$squid_port" "$path" "$connections")
  read -r gw_rps _ gw_p99 _ _ < <(load "$gateway_port" "$path" "$connections")
  origin_rps_of[$path]=$origin_rps squid_rps_of[$path]=$squid_rps gw_rps_of[$path]=$gw_rps
  printf '%-28s %12s %10s %12s %12s\n' "origin $path" "$origin_rps" "$origin_p99" "1.00" "-"
  printf '%-28s %12s %10s %12s %12s\n' "squid $path" "$squid_rps" "$squid_p99" "$(ratio "$squid_rps" "$origin_rps")" "1.00"
  printf '%-28s %12s %10s %12s %12s\n' "gateway $path" "$gw_rps" "$gw_p99" "$(ratio "$gw_rps" "$origin_rps")" \
    "$(ratio "$gw_rps" "$squid_rps")"
done

# The same without the server keep-alive pool: KeepAliveQMax=0, which the
# proxy settings thread applies within a second, so every request opens and
# closes its own server connection.
gateway_ini $'KeepAliveQMax=0\r\n'
sleep 3
for path in /small /100k; do
  read -r np_rps _ np_p99 _ _ < <(load "$gateway_port" "$path" "$connections")
  printf '%-28s %12s %10s %12s %12s\n' "gateway $path no pool" "$np_rps" "$np_p99" \
    "$(ratio "$np_rps" "${origin_rps_of[$path]}")" "$(ratio "$np_rps" "${squid_rps_of[$path]}")"
  printf '%-28s %12s\n' "  pool speed-up $path" "$(ratio "${gw_rps_of[$path]}" "$np_rps")"
done
gateway_ini
sleep 3

# gzip: the gateway compressing the 100 KB body, against gzip -9 on one core.
read -r gz_rps _ gz_p99 _ _ < <(load "$gateway_port" /100k "$connections" gzip)
curl -s "http://127.0.0.1:$origin_port/100k" -o "$work/body"
for _ in $(seq 1 50); do cat "$work/body"; done >"$work/body50"
start=$(date +%s.%N)
taskset -c 0 gzip -9 -c "$work/body50" >/dev/null
end=$(date +%s.%N)
ceiling=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", 50 / (e - s) }')
printf '%-28s %12s %10s %12s %12s\n' "gateway /100k gzip" "$gz_rps" "$gz_p99" "$(ratio "$gz_rps" "$ceiling")" "(vs gzip -9)"
printf '%-28s %12s\n' "gzip -9, one core" "$ceiling"

# Wire bytes of one response (header and body as they travel).
wire() {
  curl -s --raw -x "127.0.0.1:$1" ${2:+-H "Accept-Encoding: $2"} -o /dev/null \
    -w '%{size_header} %{size_download}' "http://127.0.0.1:$origin_port/100k" | awk '{ print $1 + $2 }'
}
printf '%-28s %12s\n' "wire bytes /100k plain" "$(wire "$gateway_port")"
printf '%-28s %12s\n' "wire bytes /100k gzip" "$(wire "$gateway_port" gzip)"
