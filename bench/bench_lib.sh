# Shared by the benchmark scripts (sourced, bash): a temporary work directory
# removed at exit together with every process whose id was added to pids,
# free loopback ports, and a wait for a TCP listener; for the gateway
# benchmarks on fixed ports, a run in namespaces of its own and a gateway
# started in the work directory, stopped at exit with its exit status shown.
work=$(mktemp -d)
pids=()
gw=""
cleanup() {
  local status=0
  if [ -n "$gw" ] && kill -0 "$gw" 2>/dev/null; then
    kill -INT "$gw"
    wait "$gw" || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "gateway exit status $status:" >&2
    tail -n 40 "$work/gateway.out" >&2 || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# As root, runs the calling script ("$0", from the tree's top folder) again in
# a network and mount namespace of its own, so fixed ports never meet another
# gateway. Call it first, with the script's arguments.
isolate_fixed_ports() {
  if [ "$(id -u)" -eq 0 ] && [ -z "${KAVRIX_BENCH_ISOLATED:-}" ]; then
    export KAVRIX_BENCH_ISOLATED=1
    rm -rf "$work"
    exec tests/e2e/isolate.sh "$0" "$@"
  fi
}

# Copies program from directory bin into the work directory (where the caller
# puts its TOLVA.INI) and starts it there, output in gateway.out; its id in gw.
# Words after the program name go before it (e.g. taskset -c 0-3, which execs
# it, so gw is still the gateway's id).
#   start_gateway BIN PROGRAM [prefix command...]
start_gateway() {
  cp "$1/$2" "$work/$2"
  "${@:3}" "$work/$2" > "$work/gateway.out" 2>&1 &
  gw=$!
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp_port() { python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Waits until the gateway started by start_gateway listens on TCP port $1;
# when it ends first, shows the end of its output and fails.
wait_gateway_port() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$gw" 2>/dev/null || { echo "the gateway ended:" >&2; tail -n 20 "$work/gateway.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "the gateway does not listen on port $1" >&2
  exit 1
}

# Stops the gateway started by start_gateway (SIGINT, then waits for it), for
# scripts that start it again; a failed exit shows the end of its output.
stop_gateway() {
  [ -n "$gw" ] || return 0
  local status=0
  kill -INT "$gw" 2>/dev/null || true
  wait "$gw" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "gateway exit status $status:" >&2
    tail -n 40 "$work/gateway.out" >&2 || true
  fi
  gw=""
}

# write_squid_conf FILE LISTEN WORKERS [extra lines]: squid as the benchmarks
# run it beside the gateway: listening on LISTEN (port, or address:port), no
# cache, no access log, everyone allowed, no Via or X-Forwarded-For changes,
# WORKERS worker processes; its pid file and logs in $work.
write_squid_conf() {
  cat >"$1" <<SQUID
http_port $2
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
workers $3
${4:-}
SQUID
}
