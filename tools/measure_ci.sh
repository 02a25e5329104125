#!/usr/bin/env bash
# Measures CI as a small CI machine runs it: a fresh clone of the committed
# HEAD in a temporary directory, an empty ccache, .ci/run (CI=true) pinned to
# a few cores with taskset. Prints each stage's result and wall time and the
# total, and keeps the whole log in the temporary directory when asked.
#   --cores N      pin to N cores, the last N this process may use (default 2)
#   --cpus LIST    pin to exactly these cores (taskset -c syntax, e.g. 6,7)
#   --all          no pinning: every core
#   --keep         keep the temporary directory (clone, build trees, log)
# KAVRIX_* variables (KAVRIX_SKIP_TSAN=1, KAVRIX_FUZZ_SECONDS=...) pass through.
# The figures include the other load on the machine: on a shared machine they
# are an upper bound.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

cores=2 cpus="" keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=${2:?--cores needs a number}; shift 2 ;;
    --cpus) cpus=${2:?--cpus needs a core list}; shift 2 ;;
    --all) cores=all; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cores N | --cpus LIST | --all] [--keep]" >&2; exit 2 ;;
  esac
done

if [ -z "$cpus" ] && [ "$cores" != all ]; then
  # The last N cores of this process's affinity list.
  allowed=$(taskset -cp $$ | sed 's/.*: //')
  list=()
  IFS=, read -ra ranges <<<"$allowed"
  for r in "${ranges[@]}"; do
    if [[ $r == *-* ]]; then
      for ((c = ${r%-*}; c <= ${r#*-}; c++)); do list+=("$c"); done
    else
      list+=("$r")
    fi
  done
  if [ "$cores" -gt "${#list[@]}" ]; then
    echo "only ${#list[@]} cores available" >&2; exit 2
  fi
  cpus=$(IFS=,; echo "${list[*]: -$cores}")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrix-ci.XXXXXX")
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

commit=$(git -C "$repo" rev-parse HEAD)
git clone --quiet --no-hardlinks "$repo" "$work/kavrix"
git -C "$work/kavrix" checkout --quiet --detach "$commit"
mkdir "$work/ccache"

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
echo "Commit $commit, cores: ${cpus:-all} ($(nproc --all) on the machine), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Clone, build trees and log in $work"

start=$SECONDS
status=0
(cd "$work/kavrix" && CI=true CCACHE_DIR="$work/ccache" "${pin[@]}" ./.ci/run) >"$work/ci.log" 2>&1 || status=$?
took=$(( SECONDS - start ))

grep -E '^==== stage ' "$work/ci.log" | grep -v ': start ' || true
sed -n '/^Stage   Result/,$p' "$work/ci.log"
printf 'CI wall time %dm%02ds, exit status %d, load average at the end: %s\n' \
  $(( took / 60 )) $(( took % 60 )) "$status" "$(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$status" -ne 0 ]; then
  echo "Failures (from $work/ci.log):"
  grep -E 'tests failed|FAILED|\*\*\*Failed|\*\*\*Timeout|error:' "$work/ci.log" | head -40 || true
fi
if [ "$keep" != 1 ]; then
  cp "$work/ci.log" "$work.log"
  echo "Log kept as $work.log"
fi
exit "$status"
