#!/usr/bin/env bash
# ICAP benchmark: REQMOD requests (a browser request header, null-body, the
# subscriber filled by a radclient accounting start and the host in the
# include list, so identity headers are added) at the given concurrency
# against the gateway's ICAP server and, in the same run, against Debian's
# c-icap with its echo service; prints requests/s, the 50th and 99th
# percentile latency, bad answers and reconnections, and the ratio of the
# two. Needs c-icap and freeradius-utils (tools/install-deps.sh) and a build
# in build/. As root the run has a network and /dev/shm namespace of its own.
#   bench/run_icap_bench.sh [--seconds N] [--connections N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVRIX_BIN_DIR:-$root/build/bin}
seconds=10
connections=64
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ] && [ -z "${KAVRIX_BENCH_ISOLATED:-}" ] && unshare --mount --net true 2>/dev/null; then
  export KAVRIX_BENCH_ISOLATED=1
  exec unshare --mount --net --propagation private -- sh -c \
    'mount -t tmpfs none /dev/shm && ip link set lo up && exec "$@"' sh "$0" \
    --seconds "$seconds" --connections "$connections"
fi

for tool in c-icap radclient; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
modules=$(dirname "$(find /usr/lib -name srv_echo.so -print -quit)")
[ -f "$modules/srv_echo.so" ] || { echo "c-icap's echo service is missing" >&2; exit 1; }

. "$root/bench/bench_lib.sh"
chmod 755 "$work"

# The gateway: ICAP server, RADIUS accounting for the subscriber, thread pool.
gateway_port=$(free_port)
acct_port=$(free_udp_port)
mkdir "$work/gw"
cp "$bin/KAVRIXS" "$work/gw/"
printf '[TOLVA]\r\nICAPServerPort=%s\r\nEnableThreadPool=Yes\r\nEnableRadius=Yes\r\nRadiusSecret=bench\r\nRadiusAccountingPort=%s\r\nIncludeMSISDN=Yes\r\nIncludeMSISDNForDomain1=content.example\r\n' \
  "$gateway_port" "$acct_port" >"$work/gw/TOLVA.INI"
"$work/gw/KAVRIXS" >/dev/null 2>&1 & pids+=($!)

# c-icap with its echo service, enough threads for every connection.
cicap_port=$(free_port)
cat >"$work/c-icap.conf" <<CONF
PidFile $work/c-icap.pid
CommandsSocket $work/c-icap.ctl
Timeout 300
MaxKeepAliveRequests 0
KeepAliveTimeout 600
StartServers 2
MaxServers 4
MinSpareThreads 16
MaxSpareThreads 256
ThreadsPerChild $connections
MaxRequestsPerChild 0
Port 127.0.0.1:$cicap_port
TmpDir $work
MaxMemObject 131072
DebugLevel 0
Pipelining on
ModulesDir $modules
ServicesDir $modules
ServerLog $work/c-icap-server.log
Service echo srv_echo.so
CONF
c-icap -N -f "$work/c-icap.conf" >/dev/null 2>&1 & pids+=($!)

wait_port "$gateway_port"
wait_port "$cicap_port"
for _ in $(seq 1 50); do
  echo 'Acct-Status-Type = Start, Framed-IP-Address = 127.0.0.6, Calling-Station-Id = "4915550001", NAS-IP-Address = 127.0.0.1' |
    radclient -r 1 -t 1 "127.0.0.1:$acct_port" acct bench >/dev/null 2>&1 && break
  sleep 0.2
done

# The gateway's answers must carry the subscriber's number.
probe=$(timeout 5 python3 - "$gateway_port" <<'PY'
import socket, sys
http = b"GET / HTTP/1.1\r\nHost: content.example\r\n\r\n"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"REQMOD icap://127.0.0.1/x ICAP/1.0\r\nX-Client-IP: 127.0.0.6\r\n"
          b"Encapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(http) + http)
s.settimeout(2)
print(s.recv(65536).decode("latin-1"))
PY
)
grep -q "X-MSISDN: 4915550001" <<<"$probe" || { echo "the gateway adds no identity:"; echo "$probe"; exit 1; }

run() { "$bin/icap_load" --port "$1" --service "$2" --connections "$connections" --seconds "$seconds"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

read -r cicap_rps cicap_p50 cicap_p99 cicap_bad cicap_re < <(run "$cicap_port" echo)
read -r gw_rps gw_p50 gw_p99 gw_bad gw_re < <(run "$gateway_port" msisdn)
printf '%-24s %12s %9s %9s %6s %11s %10s\n' "REQMOD, $connections connections" "requests/s" "p50 ms" "p99 ms" "bad" "reconnects" "vs c-icap"
printf '%-24s %12s %9s %9s %6s %11s %10s\n' "c-icap echo" "$cicap_rps" "$cicap_p50" "$cicap_p99" "$cicap_bad" "$cicap_re" "1.00"
printf '%-24s %12s %9s %9s %6s %11s %10s\n' "gateway" "$gw_rps" "$gw_p50" "$gw_p99" "$gw_bad" "$gw_re" \
  "$(ratio "$gw_rps" "$cicap_rps")"
