#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing. Idempotent; needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang ccache pkg-config
  libgtest-dev zlib1g-dev libssl-dev libsqlite3-dev openssl
  python3 faketime curl iproute2 util-linux procps
  freeradius-utils bison tshark squid wrk c-icap
  sqlite3 libxml2-utils
  # The control panel (Qt 6 Widgets, its offscreen platform for the tests) and
  # the screenshot of its window: an X server in memory, xwininfo and import.
  qt6-base-dev fonts-dejavu-core xvfb xauth x11-utils imagemagick
  # Moving the panel to a page for its screenshots (keys or the mouse wheel over the tabs).
  xdotool
  # Reading the panel as a screen reader does: the accessibility bus and
  # registry, a session bus to start them on, and python's AT-SPI client.
  at-spi2-core dbus-daemon dbus-x11 python3-pyatspi
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # tshark pulls in wireshark-common, which would ask whether non-root users
  # may capture; the answer is no, given beforehand.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  # A resolver or mirror hiccup fails one attempt, not the run: each step is
  # tried up to five times, waiting 5, 10, 20 and 40 s in between, and apt
  # itself retries single downloads (Acquire::Retries).
  retry() {
    local attempt=1 wait=5
    until "$@"; do
      if [ "$attempt" -ge 5 ]; then
        echo "install-deps: giving up after $attempt attempts: $*" >&2
        return 1
      fi
      echo "install-deps: attempt $attempt failed, retrying in ${wait}s: $*" >&2
      sleep "$wait"
      attempt=$(( attempt + 1 )); wait=$(( wait * 2 ))
    done
  }
  apt_options=(-o Acquire::Retries=3)
  # A list that still fails to download after the retries leaves the older
  # list in place; the install below says whether that was enough.
  retry $sudo apt-get "${apt_options[@]}" update -qq --error-on=any ||
    echo "install-deps: package lists not fully updated, installing from what there is" >&2
  retry $sudo apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
