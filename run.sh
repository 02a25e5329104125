#!/usr/bin/env bash
# Installs what is missing, builds, and starts the gateway in the demo program
# directory demo/ with a sample TOLVA.INI (kept when it already exists).
# Ctrl-C stops it cleanly. Extra arguments go to the gateway (e.g. -WDPONLY).
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build

mkdir -p demo
for program in KAVRIXS KAVRIXS-RADIUS; do
  cp -f "build/bin/$program" "demo/$program"
done
if [ ! -f demo/TOLVA.INI ]; then
  cp tools/demo/TOLVA.INI demo/TOLVA.INI
fi
echo "Gateway starting in $(pwd)/demo (Ctrl-C stops it)"
exec ./demo/KAVRIXS "$@"
