#!/usr/bin/env bash
# Proxy benchmark: wrk sends absolute-form requests through the gateway's HTTP
# proxy and, in the same run, through Debian's squid (one worker, no cache) and
# straight to the origin (Debian's nginx with 4 workers serving two static
# files, keep-alive; the script installs the nginx package with apt-get when it
# is missing and it runs as root), for a small body and a 100 KB body at 64 connections,
# and prints requests/s, the 99th percentile latency and the ratios, with the
# server keep-alive pool and without it (KeepAliveQMax=0); then the
# 100 KB body compressed by the gateway (gzip in chunks) against `gzip -9` on
# one core as the ceiling, and the wire bytes of one response of each case.
# Needs wrk and squid (tools/install-deps.sh) and a build in build/. As root
# the run has a network and /dev/shm namespace of its own, so it never meets
# another gateway's statistics area.
#   bench/run_proxy_bench.sh [--seconds N] [--connections N] [--threads N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVRIX_BIN_DIR:-$root/build/bin}
seconds=10
connections=64
threads=4
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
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
  exec unshare --mount --net --propagation private -- sh -c \
    'mount -t tmpfs none /dev/shm && ip link set lo up && exec "$@"' sh "$0" \
    --seconds "$seconds" --connections "$connections" --threads "$threads"
fi

for tool in wrk squid; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

. "$root/bench/bench_lib.sh"
chmod 777 "$work"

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
    listen 127.0.0.1:$origin_port;
    root $work/www;
    location = /100k { default_type text/html; }
  }
}
EOF
"$nginx_bin" -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' & pids+=($!)
wait_port "$origin_port"

gateway_port=$(free_port)
mkdir "$work/gw"
cp "$bin/KAVRIXS" "$work/gw/"
printf '[TOLVA]\r\nHttpProxyPort=%s\r\nEnableThreadPool=Yes\r\nEnableCompression=Yes\r\n' "$gateway_port" >"$work/gw/TOLVA.INI"
"$work/gw/KAVRIXS" >/dev/null 2>&1 & pids+=($!)

squid_port=$(free_port)
cat >"$work/squid.conf" <<EOF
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
workers 1
EOF
"$(command -v squid || echo /usr/sbin/squid)" -N -f "$work/squid.conf" & pids+=($!)
wait_port "$squid_port"
wait_port "$gateway_port"

cat >"$work/absolute.lua" <<'EOF'
-- Absolute-form requests (a proxy request) for the URL in KAVRIX_TARGET.
local target = os.getenv("KAVRIX_TARGET")
local encoding = os.getenv("KAVRIX_ACCEPT_ENCODING")
if encoding and encoding ~= "" then wrk.headers["Accept-Encoding"] = encoding end
request = function() return wrk.format("GET", target) end
EOF

# run <label> <server port> <path> [accept-encoding] -> prints "rps p99"
run() {
  local port=$2 path=$3 encoding=${4:-}
  local out
  out=$(KAVRIX_TARGET="http://127.0.0.1:$origin_port$path" KAVRIX_ACCEPT_ENCODING="$encoding" \
        wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/absolute.lua" "http://127.0.0.1:$port/")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

printf '%-28s %12s %10s %12s %12s\n' "case" "requests/s" "p99" "vs origin" "vs squid"
declare -A origin_rps_of squid_rps_of gw_rps_of
for path in /small /100k; do
  read -r origin_rps origin_p99 < <(run origin "$origin_port" "$path")
  read -r squid_rps squid_p99 < <(run squid "$squid_port" "$path")
  read -r gw_rps gw_p99 < <(run gateway "$gateway_port" "$path")
  origin_rps_of[$path]=$origin_rps squid_rps_of[$path]=$squid_rps gw_rps_of[$path]=$gw_rps
  printf '%-28s %12s %10s %12s %12s\n' "origin $path" "$origin_rps" "$origin_p99" "1.00" "-"
  printf '%-28s %12s %10s %12s %12s\n' "squid $path" "$squid_rps" "$squid_p99" "$(ratio "$squid_rps" "$origin_rps")" "1.00"
  printf '%-28s %12s %10s %12s %12s\n' "gateway $path" "$gw_rps" "$gw_p99" "$(ratio "$gw_rps" "$origin_rps")" \
    "$(ratio "$gw_rps" "$squid_rps")"
done

# The same without the server keep-alive pool: KeepAliveQMax=0, which the
# proxy settings thread applies within a second, so every request opens and
# closes its own server connection.
printf '[TOLVA]\r\nHttpProxyPort=%s\r\nEnableThreadPool=Yes\r\nEnableCompression=Yes\r\nKeepAliveQMax=0\r\n' \
  "$gateway_port" >"$work/gw/TOLVA.INI"
sleep 3
for path in /small /100k; do
  read -r np_rps np_p99 < <(run gateway "$gateway_port" "$path")
  printf '%-28s %12s %10s %12s %12s\n' "gateway $path no pool" "$np_rps" "$np_p99" \
    "$(ratio "$np_rps" "${origin_rps_of[$path]}")" "$(ratio "$np_rps" "${squid_rps_of[$path]}")"
  printf '%-28s %12s\n' "  pool speed-up $path" "$(ratio "${gw_rps_of[$path]}" "$np_rps")"
done
printf '[TOLVA]\r\nHttpProxyPort=%s\r\nEnableThreadPool=Yes\r\nEnableCompression=Yes\r\n' "$gateway_port" \
  >"$work/gw/TOLVA.INI"
sleep 3

# gzip: the gateway compressing the 100 KB body, against gzip -9 on one core.
read -r gz_rps gz_p99 < <(run gateway "$gateway_port" /100k gzip)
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
