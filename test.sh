#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite in stages:
#   plain  normal build (build/), every test
#   asan   AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/), every test
#   tsan   ThreadSanitizer build (build-tsan/): the unit tests and the e2e
#          scripts marked "# ctest-tsan: yes", the ones that load the threads
#   fuzz   every fuzz target for a bounded time under libFuzzer (clang,
#          build-fuzz/; KAVRIX_FUZZ_SECONDS each, default 30)
#   smoke  ./run.sh from the committed demo settings (tests/smoke/)
# Every stage runs even when an earlier one failed; each prints its wall time,
# and the run ends with a table of the stages (passed, failed or skipped and
# why, wall time) and exits non-zero when any stage failed.
# KAVRIX_SKIP_ASAN=1, KAVRIX_SKIP_TSAN=1, KAVRIX_SKIP_FUZZ=1 leave those out.
# The instrumented builds (asan, tsan, fuzz) leave out the benchmarks; asan
# and fuzz keep line tables only as debug information (-g1: reports still give
# file and line, the compiler writes far less). ThreadSanitizer keeps full
# debug information: its suppressions name functions that may be inlined.
set -uo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
# Most end-to-end checks wait on the gateway's own timers rather than the CPU,
# so the suites run at least four at a time even on a small machine.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# The compiler cache hashes the paths below the source tree relative to the
# build directory and leaves the working directory out, so the smoke stage's
# build of a fresh copy of the sources (build/ beside them, as here) takes its
# objects from the plain stage's compiles instead of compiling them again.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# In CI every tool a suite needs is installed by the deps stage, so a test
# that skips (exit 77: squid, tshark or an X server missing) fails there
# instead of showing as "Skipped".
require_all=OFF
[ "${CI:-}" = true ] && require_all=ON

stage_names=()
stage_results=()
stage_seconds=()
built=()
failed=0

duration() {  # seconds -> "12m05s"
  printf '%dm%02ds' $(( $1 / 60 )) $(( $1 % 60 ))
}

# stage NAME COMMAND...: runs the command, prints and records how it went.
stage() {
  local name=$1; shift
  local start=$SECONDS status
  echo "==== stage $name: start $(date -u +%H:%M:%S) ===="
  "$@"
  status=$?
  local took=$(( SECONDS - start ))
  local result=passed
  if [ "$status" -ne 0 ]; then
    result="failed (exit $status)"
    failed=1
  fi
  echo "==== stage $name: $result in $(duration "$took") ===="
  stage_names+=("$name"); stage_results+=("$result"); stage_seconds+=("$took")
}

# skip NAME WHY: records a stage that does not run.
skip() {
  echo "==== stage $1: skipped ($2) ===="
  stage_names+=("$1"); stage_results+=("skipped ($2)"); stage_seconds+=(0)
}

# suite DIR TARGET CMAKE-ARGS...: configures DIR, builds TARGET, runs its tests.
suite() {
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DKAVRIX_REQUIRE_ALL_SUITES="$require_all" "$@" >/dev/null || return
  ninja -C "$dir" "$target" || return
  built+=("$dir")
  (cd "$dir" && ctest -j"$test_jobs" --output-on-failure --timeout 300 \
     --output-junit ctest-junit.xml)
}

fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVRIX_FUZZ=ON -DKAVRIX_BENCH=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -Dfuzz_seconds="${KAVRIX_FUZZ_SECONDS:-30}" >/dev/null || return
  ninja -C build-fuzz fuzz_targets || return
  (cd build-fuzz && ctest -j"$jobs" --output-on-failure -R '^fuzzrun\.' \
     --output-junit ctest-junit.xml)
}

# The first README command, as an operator runs it: ./run.sh builds and starts
# the gateway in a fresh demo directory from the committed sample settings. The
# demo uses the fixed WAP and RADIUS ports, so it runs in a network namespace of
# its own when this machine allows it.
smoke() {
  if unshare --mount --net --propagation private true 2>/dev/null; then
    tests/e2e/isolate.sh python3 tests/smoke/demo_smoke.py
  else
    python3 tests/smoke/demo_smoke.py
  fi
}

stage deps ./tools/install-deps.sh
stage plain suite build all -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${KAVRIX_SKIP_ASAN:-0}" = 1 ]; then
  skip asan "KAVRIX_SKIP_ASAN=1"
else
  stage asan suite build-asan all -DCMAKE_BUILD_TYPE=Debug -DKAVRIX_SANITIZE=ON \
    -DKAVRIX_BENCH=OFF \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
fi
if [ "${KAVRIX_SKIP_TSAN:-0}" = 1 ]; then
  skip tsan "KAVRIX_SKIP_TSAN=1"
else
  # TSAN_OPTIONS (allocator_may_return_null=1 and the suppressions of
  # tests/tsan.supp) come with each test's environment.
  stage tsan suite build-tsan all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIX_TSAN=ON \
    -DKAVRIX_BENCH=OFF
fi
if [ "${KAVRIX_SKIP_FUZZ:-0}" = 1 ]; then
  skip fuzz "KAVRIX_SKIP_FUZZ=1"
else
  stage fuzz fuzz
fi
if [[ " ${built[*]} " == *" build "* ]]; then
  stage smoke smoke
else
  skip smoke "the plain build failed"
fi

total=0
echo
echo "Stage   Result                                    Wall time"
for i in "${!stage_names[@]}"; do
  printf '%-7s %-41s %s\n' "${stage_names[$i]}" "${stage_results[$i]}" "$(duration "${stage_seconds[$i]}")"
  total=$(( total + stage_seconds[i] ))
done
printf '%-7s %-41s %s\n' total "$([ "$failed" = 0 ] && echo passed || echo FAILED)" "$(duration "$total")"
line="Stage times:"
for i in "${!stage_names[@]}"; do
  line+=" ${stage_names[$i]} $(duration "${stage_seconds[$i]}"),"
done
echo "$line total $(duration "$total") on $jobs cores"
exit "$failed"
