#!/usr/bin/env bash
# Accounting requests per second of the RADIUS-only gateway from build/bin
# and, when Debian's freeradius is installed, of FreeRADIUS beside it, both
# on free loopback ports with the same secret and driven by the same
# radius_accounting_bench. Each round starts each server fresh in a
# temporary directory of its own and runs the benchmark against the gateway,
# then against FreeRADIUS; the end prints the medians of the rates, of the
# server CPU time per answered request, of the server's largest thread
# count and of the lost requests (with those the kernel dropped at the
# server's full socket queue), and the gateway's rate as a multiple of
# FreeRADIUS's, beside the load average.
#
#   bench/run_radius_accounting_bench.sh [--rounds 3] [--preload-million] [benchmark options]
#
# --preload-million fills each server with 1,000,000 subscribers (accounting
# starts) before each measured run (the same as --preload 1000000).
# Benchmark options go to radius_accounting_bench (--threads 8
# --outstanding 256 --seconds 10 --preload 1000000 ...; --mode access for
# Access-Requests, which draw on a pool of 1,016 addresses for the sender and
# are measured on the gateway only).
# KAVRIX_BENCH_POOL=No runs the gateway with EnableThreadPool off (one
# worker thread per datagram). FreeRADIUS runs with a private minimal
# configuration: one client (127.0.0.1, the secret), accounting answered
# without detail files, Status-Server on, and the same socket receive buffer
# as the gateway asks for (kRadiusSocketReceiveBuffer, read from the source;
# recv_buff), so that neither side loses datagrams in a smaller kernel queue
# than the other. The kernel caps a plain SO_RCVBUF at net.core.rmem_max
# (the gateway forces its size as root): the script says so when the cap is
# below the buffer.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KAVRIX_BIN_DIR:-build/bin}
# The client; KAVRIX_BENCH_CLIENT picks another build's (for example to
# measure an older gateway with the current client).
client=${KAVRIX_BENCH_CLIENT:-$bin/radius_accounting_bench}
rounds=3
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --preload-million) args+=(--preload 1000000); shift ;;
    *) args+=("$1"); shift ;;
  esac
done
secret=bench-secret
# The gateway's RADIUS socket receive buffer; FreeRADIUS gets the same.
recv_buff=$(sed -n 's/.*kRadiusSocketReceiveBuffer = \([0-9]*\);.*/\1/p' gateway/identity/radius_server.h)
recv_buff=${recv_buff:-524288}
rmem_max=$(cat /proc/sys/net/core/rmem_max 2>/dev/null || echo 0)
if [ "$rmem_max" -lt "$recv_buff" ]; then
  echo "note: net.core.rmem_max is $rmem_max, below the $recv_buff-byte receive buffer: FreeRADIUS gets" \
    "at most $rmem_max (the gateway forces its size when run as root)" >&2
fi
work=$(mktemp -d)
server=""
stop_server() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -INT "$server"
    wait "$server" 2>/dev/null || true
  fi
  server=""
}
trap 'stop_server; rm -rf "$work"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_gateway() {  # port -> $server
  local dir=$work/gateway
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$bin/KAVRIXS" "$dir/KAVRIXS-RADIUS"
  {
    printf '[TOLVA]\r\nEnableRadius=Yes\r\nRadiusSecret=%s\r\nRadiusAccountingPort=%s\r\nEnableThreadPool=%s\r\nDebug=No\r\n' \
      "$secret" "$1" "${KAVRIX_BENCH_POOL:-Yes}"
    printf '[RadiusNASIP-127.0.0.1]\r\n'
    for n in 1 2 3 4; do printf 'AddressPool%s=10.77.%s.1-254\r\n' "$n" "$n"; done
  } > "$dir/TOLVA.INI"
  "$dir/KAVRIXS-RADIUS" > "$dir/server.out" 2>&1 &
  server=$!
}

start_freeradius() {  # port -> $server
  local dir=$work/freeradius
  rm -rf "$dir" && mkdir -p "$dir/log" "$dir/run"
  : > "$dir/dictionary"
  cat > "$dir/radiusd.conf" <<EOF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
libdir = /usr/lib/freeradius
dictdir = /usr/share/freeradius
raddbdir = $dir
confdir = \${raddbdir}
logdir = \${raddbdir}/log
run_dir = \${raddbdir}/run
db_dir = \${raddbdir}
radacctdir = \${raddbdir}
name = freeradius
pidfile = \${run_dir}/radiusd.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 1048576
hostname_lookups = no
log {
  destination = stderr
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
  status_server = yes
}
thread pool {
  start_servers = 5
  max_servers = 32
  min_spare_servers = 3
  max_spare_servers = 10
  max_queue_size = 65536
  max_requests_per_server = 0
}
client bench {
  ipaddr = 127.0.0.1
  secret = $secret
}
modules {
  always ok {
    rcode = ok
  }
}
server bench {
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = $1
    recv_buff = $recv_buff
  }
  preacct {
    ok
  }
  accounting {
    ok
  }
}
EOF
  freeradius -f -d "$dir" -n radiusd > "$dir/server.out" 2>&1 &
  server=$!
}

# One benchmark run against the server just started on port; prints its
# output and appends "rate cpu" to the results file of name.
run_one() {  # name port
  local out
  if ! out=$("$client" --port "$2" --secret "$secret" --wait 30 --server-pid "$server" \
      "${args[@]}"); then
    echo "$out"
    echo "$1: benchmark failed" >&2
    exit 1
  fi
  echo "$out" | sed "s/^/  $1: /"
  local rate cpu threads lost drops
  rate=$(echo "$out" | sed -n 's/^[a-z]* requests answered per second: //p')
  cpu=$(echo "$out" | sed -n 's/^server CPU per answered request: \([0-9.]*\) us/\1/p')
  threads=$(echo "$out" | sed -n 's/^server threads at most: //p')
  lost=$(echo "$out" | sed -n 's/^sent [0-9]*, answered [0-9]*, lost \([0-9]*\),.*/\1/p')
  drops=$(echo "$out" | sed -n "s/^lost in the server's socket queue \([0-9]*\),.*/\1/p")
  echo "$rate ${cpu:-0} ${threads:-0} ${lost:-0} ${drops:-0}" >> "$work/$1.results"
}

median() {  # column file
  sort -n -k"$1" "$2" | awk -v c="$1" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

have_freeradius=0
command -v freeradius > /dev/null && have_freeradius=1
for a in "${args[@]}"; do [ "$a" = access ] && have_freeradius=0; done
for round in $(seq "$rounds"); do
  echo "round $round of $rounds"
  port=$(free_port)
  start_gateway "$port"
  run_one gateway "$port"
  stop_server
  if [ "$have_freeradius" = 1 ]; then
    port=$(free_port)
    start_freeradius "$port"
    run_one freeradius "$port"
    stop_server
  fi
done

echo
echo "socket receive buffer asked for by both servers: $recv_buff bytes (the kernel doubles it)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
row() {  # name results-file
  printf '%-12s %12.0f %16.1f %13.0f %8.0f %16.0f   (rates of the rounds: %s)\n' "$1" "$(median 1 "$2")" "$(median 2 "$2")" \
    "$(median 3 "$2")" "$(median 4 "$2")" "$(median 5 "$2")" "$(cut -d' ' -f1 "$2" | tr '\n' ' ' | sed 's/ $//')"
}
printf '%-12s %12s %16s %13s %8s %16s\n' server "answered/s" "CPU us/request" "threads (max)" lost "of them in queue"
gw_rate=$(median 1 "$work/gateway.results")
row gateway "$work/gateway.results"
if [ "$have_freeradius" = 1 ]; then
  fr_rate=$(median 1 "$work/freeradius.results")
  row FreeRADIUS "$work/freeradius.results"
  awk -v g="$gw_rate" -v f="$fr_rate" 'BEGIN { if (f > 0) printf "gateway / FreeRADIUS: %.2fx (medians of %d rounds)\n", g / f, '"$rounds"' }'
else
  echo "(freeradius is not installed, or access mode: the gateway alone was measured)"
fi
