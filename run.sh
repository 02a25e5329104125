#!/usr/bin/env bash
# Installs what is missing, builds, and starts the gateway in the demo program
# directory demo/ with the sample settings tools/demo/TOLVA.INI (a TOLVA.INI
# already in demo/ is kept). Ctrl-C stops it cleanly.
#   --demo-dir DIR   use DIR as the demo program directory instead of demo/
#   --no-start       prepare the demo directory but do not start the gateway
#   --program NAME   start NAME: KAVRIXS (default), KAVRIXS-WTLS or KAVRIXS64, or
#                    a RADIUS-only copy KAVRIXS-RADIUS or KAVRIXS64-RADIUS
# Other arguments go to the gateway (e.g. -WDPONLY).
set -euo pipefail
cd "$(dirname "$0")"

demo=demo
start=1
program=KAVRIXS
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --demo-dir) demo=${2:?--demo-dir needs a directory}; shift 2 ;;
    --no-start) start=0; shift ;;
    --program) program=${2:?--program needs a program name}; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

case "$program" in
  KAVRIXS|KAVRIXS-WTLS|KAVRIXS64|KAVRIXS-RADIUS|KAVRIXS64-RADIUS) ;;
  *) echo "run.sh: unknown program $program (KAVRIXS, KAVRIXS-WTLS, KAVRIXS64," \
          "KAVRIXS-RADIUS or KAVRIXS64-RADIUS)" >&2; exit 2 ;;
esac

./tools/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build

mkdir -p "$demo"
# The chosen program and the RADIUS-only copy of its build, where there is one.
base=${program%-RADIUS}
for name in "$base" "$base-RADIUS"; do
  if [ -f "build/bin/$name" ]; then
    cp -f "build/bin/$name" "$demo/$name"
  fi
done
if [ ! -f "$demo/$program" ]; then
  echo "run.sh: build/bin/$program was not built (KAVRIX_BUILD_WTLS off?)" >&2
  exit 1
fi
if [ ! -f "$demo/TOLVA.INI" ]; then
  cp tools/demo/TOLVA.INI "$demo/TOLVA.INI"
fi
# The WTLS program and its demonstration key pair kavrix.key/kavrix.crt, made
# once per site (no private key ships with the sources).
if [ -f build/bin/KAVRIXS-WTLS ]; then
  cp -f build/bin/KAVRIXS-WTLS "$demo/KAVRIXS-WTLS"
  ./tools/make_demo_wtls_identity.sh "$demo"
fi
demo=$(cd "$demo" && pwd)
if [ "$start" = 0 ]; then
  echo "Demo program directory ready: $demo"
  exit 0
fi
echo "Gateway $program starting in $demo (Ctrl-C stops it)"
exec "$demo/$program" "${args[@]}"
