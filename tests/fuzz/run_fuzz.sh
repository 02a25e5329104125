#!/bin/sh
# Runs one libFuzzer target for a bounded time, starting from its seed corpus.
# New inputs and crash artifacts go to a temporary directory, never into the
# checked-in corpus; a crash is printed with its input in hex and fails the run.
set -eu
target=$1 corpus=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/new"
status=0
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -f "$f" ] && { echo "artifact $f:"; od -An -tx1 "$f" | head -40; }
  done
fi
exit "$status"
