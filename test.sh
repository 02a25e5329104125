#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite twice: a
# normal build (build/) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build (build-asan/); then every fuzz target runs for a bounded time under
# libFuzzer (clang, build-fuzz/; KAVRIX_FUZZ_SECONDS each, default 30); last a
# smoke run of ./run.sh from the committed demo settings (tests/smoke/).
# Set KAVRIX_SKIP_ASAN=1 or KAVRIX_SKIP_FUZZ=1 to leave those steps out.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh

jobs=$(nproc)
# Most end-to-end checks wait on the gateway's own timers rather than the CPU,
# so the suites run at least four at a time even on a small machine.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest -j"$test_jobs" --output-on-failure --timeout 300)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${KAVRIX_SKIP_ASAN:-0}" != 1 ]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVRIX_SANITIZE=ON
fi
if [ "${KAVRIX_SKIP_TSAN:-0}" != 1 ]; then
  # ThreadSanitizer (build-tsan/; KAVRIX_SKIP_TSAN=1 leaves it out): the unit
  # tests and the e2e scripts marked "# ctest-tsan: yes", the ones that load
  # the gateway's threads. TSAN_OPTIONS (allocator_may_return_null=1 and the
  # suppressions of tests/tsan.supp) come with each test's environment.
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIX_TSAN=ON
fi
if [ "${KAVRIX_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVRIX_FUZZ=ON -Dfuzz_seconds="${KAVRIX_FUZZ_SECONDS:-30}" >/dev/null
  ninja -C build-fuzz fuzz_targets
  (cd build-fuzz && ctest -j"$jobs" --output-on-failure -R '^fuzzrun\.')
fi

# The first README command, as an operator runs it: ./run.sh builds and starts
# the gateway in a fresh demo directory from the committed sample settings. The
# demo uses the fixed WAP and RADIUS ports, so it runs in a network namespace of
# its own when this machine allows it.
if unshare --mount --net --propagation private true 2>/dev/null; then
  tests/e2e/isolate.sh python3 tests/smoke/demo_smoke.py
else
  python3 tests/smoke/demo_smoke.py
fi
