#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite twice: a
# normal build (build/) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build (build-asan/). Set KAVRIX_SKIP_ASAN=1 to run the normal build only.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${KAVRIX_SKIP_ASAN:-0}" != 1 ]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVRIX_SANITIZE=ON
fi
