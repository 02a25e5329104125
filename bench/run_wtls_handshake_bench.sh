#!/bin/bash
# WTLS handshakes per second (full and resumed, DH_anon and RSA) beside the
# floors that `openssl speed` measures on this machine in the same run.
# Usage: bench/run_wtls_handshake_bench.sh [build dir] [seconds per row]
set -euo pipefail
build=${1:-build}
seconds=${2:-3}
speed=$(openssl speed -seconds "$seconds" rsa1024 ffdh2048 2>/dev/null)
echo "$speed" | grep -E '^(rsa 1024|[ ]*2048 bits ffdh)'
rsa=$(echo "$speed" | awk '/^rsa 1024 bits/ {print $6}')
dh=$(echo "$speed" | awk '/2048 bits ffdh/ {print $5}')
"$build/bin/wtls_handshake_bench" --seconds "$seconds" --rsa1024-sign-per-s "$rsa" --ffdh-per-s "$dh"
