#!/usr/bin/env bash
# Installs what is missing, builds the programs, puts every one of them into
# the demo program directory demo/ (the gateway programs with their -RADIUS
# copies, the log indexer tolvalog, the control panel KAVRIXCP and the service
# host KAVRIXNT) with the sample settings tools/demo/TOLVA.INI (a TOLVA.INI
# already in demo/ is kept), and starts the gateway there. Ctrl-C stops it
# cleanly. Only the programs are built; the tests are ./test.sh's.
usage() {
  cat <<'EOF'
Usage: ./run.sh [--demo-dir DIR] [--no-start] [--program NAME] [gateway option]...
Builds the programs (in build/), puts them all into the demo program directory
with the sample settings tools/demo/TOLVA.INI, and starts the gateway there.
  --demo-dir DIR   use DIR as the demo program directory instead of demo/
  --no-start       prepare the demo directory but do not start the gateway
  --program NAME   start NAME: KAVRIXS (default), KAVRIXS-WTLS or KAVRIXS64, or
                   a RADIUS-only copy KAVRIXS-RADIUS or KAVRIXS64-RADIUS
  --help, -h       this text
Other arguments go to the gateway (e.g. -WDPONLY; build/bin/KAVRIXS --help
lists them). A first build compiles the programs only, not the tests: 237 steps,
about 9 minutes of processor time (measured on 2 idle cores: 8 min 39 s of
processor time, 4 min 23 s of wall-clock time, ninja running 3 jobs at once; more
idle cores take less wall-clock time, other work on the machine more).
EOF
}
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
    --help|-h) usage; exit 0 ;;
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
# The programs of the system; KAVRIXS-WTLS unless the build leaves it out
# (KAVRIX_BUILD_WTLS=OFF). The -RADIUS copies come with KAVRIXS and KAVRIXS64.
targets=(KAVRIXS KAVRIXS64 tolvalog KAVRIXCP KAVRIXNT)
if ninja -C build -t query KAVRIXS-WTLS >/dev/null 2>&1; then
  targets+=(KAVRIXS-WTLS)
fi
if [ ! -f build/bin/KAVRIXS ]; then
  steps=$(ninja -C build -t commands "${targets[@]}" | wc -l)
  echo "First build of the programs: $steps steps, about 9 minutes of processor time" \
       "(measured on 2 idle cores: 8 min 39 s, 4 min 23 s of wall-clock time with ninja" \
       "running 3 jobs at once; less wall-clock time with more idle cores, more on a busy machine)"
fi
ninja -C build "${targets[@]}"

mkdir -p "$demo"
programs=(KAVRIXS KAVRIXS-RADIUS KAVRIXS64 KAVRIXS64-RADIUS KAVRIXS-WTLS tolvalog KAVRIXCP KAVRIXNT)
for name in "${programs[@]}"; do
  if [ -f "build/bin/$name" ]; then
    cp -f "build/bin/$name" "$demo/$name"
  fi
done
if [ ! -f "$demo/$program" ]; then
  echo "run.sh: build/bin/$program was not built (KAVRIX_BUILD_WTLS off?)" >&2
  exit 1
fi
# The site's own RADIUS secret: 32 hexadecimal digits from /dev/urandom, made
# once, when run.sh creates the demo TOLVA.INI (no secret ships with the
# sources). A demo TOLVA.INI of an earlier run that still holds the secret once
# published with the sample gets one too; any other secret is kept. The
# value ends at the line's CR ([:cntrl:]): the file has CR LF line ends.
published_secret=kavrix-demo-secret
site_secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
if [ ! -f "$demo/TOLVA.INI" ]; then
  # Mode 0600 from the start: the file holds RadiusSecret. Written under a
  # temporary name and moved into place, so a cut run leaves no half file.
  (umask 077 && sed "s/^RadiusSecret=[^[:cntrl:]]*/RadiusSecret=$(site_secret)/" tools/demo/TOLVA.INI \
     > "$demo/.TOLVA.INI.new" && mv -f "$demo/.TOLVA.INI.new" "$demo/TOLVA.INI")
elif grep -q "^RadiusSecret=$published_secret[[:cntrl:]]*\$" "$demo/TOLVA.INI"; then
  sed -i "s/^RadiusSecret=$published_secret\([[:cntrl:]]*\)\$/RadiusSecret=$(site_secret)\1/" "$demo/TOLVA.INI"
  echo "run.sh: $demo/TOLVA.INI held the published demo RadiusSecret; it now holds one made for this site"
fi
# The WTLS program's demonstration key pair kavrix.key/kavrix.crt, made once
# per site (no private key ships with the sources).
if [ -f "$demo/KAVRIXS-WTLS" ]; then
  ./tools/make_demo_wtls_identity.sh "$demo"
fi
demo=$(cd "$demo" && pwd)
if [ "$start" = 0 ]; then
  echo "Demo program directory ready: $demo"
  exit 0
fi
echo "Gateway $program starting in $demo (Ctrl-C stops it)"
exec "$demo/$program" "${args[@]}"
