#!/bin/sh
# Runs a test in a mount and network namespace of its own: a private /dev/shm
# (statistics areas, lock files) and a private loopback (fixed ports), so tests
# that use the system's fixed names can run side by side.
exec unshare --mount --net --propagation private -- \
  sh -c 'mount -t tmpfs none /dev/shm && ip link set lo up && exec "$@"' sh "$@"
