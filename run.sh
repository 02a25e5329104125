#!/usr/bin/env bash
# Installs what is missing, builds, and starts the gateway in the demo program
# directory demo/ with the sample settings tools/demo/TOLVA.INI (a TOLVA.INI
# already in demo/ is kept). Ctrl-C stops it cleanly.
#   --demo-dir DIR   use DIR as the demo program directory instead of demo/
#   --no-start       prepare the demo directory but do not start the gateway
# Other arguments go to the gateway (e.g. -WDPONLY).
set -euo pipefail
cd "$(dirname "$0")"

demo=demo
start=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --demo-dir) demo=${2:?--demo-dir needs a directory}; shift 2 ;;
    --no-start) start=0; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

./tools/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build

mkdir -p "$demo"
for program in KAVRIXS KAVRIXS-RADIUS; do
  cp -f "build/bin/$program" "$demo/$program"
done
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
echo "Gateway starting in $demo (Ctrl-C stops it)"
exec "$demo/KAVRIXS" "${args[@]}"
