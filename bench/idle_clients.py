#!/usr/bin/env python3
"""Idle-connection load for run_idle_connections_bench.sh: opens N client
connections to a proxy and holds them without a request, measures the
server's CPU (from /proc/<pid>/stat) and resident memory while they wait
(within seconds: the gateway, past 4,000 threads, closes a connection that
has sent nothing for 10 s), counts the connections still held and how long
after the first connect, then sends one request on each, measures again,
closes them all and measures the memory left, right after the close (4 s
after, once it stops moving) and once the threads parked for reuse have left.
Prints one line of key=value figures; with KAVRIX_IDLE_SMAPS set, where the
resident memory sits at each step on stderr.
    idle_clients.py PORT PID COUNT SECONDS URL"""
import os
import resource
import selectors
import socket
import sys
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def mapping_count(pid):
    with open("/proc/%d/maps" % pid) as f:
        return sum(1 for _ in f)


def wait_accepted(pid, want, socks, most):
    """Waits until the server holds want descriptors (it has accepted every
    connection still open), at most most seconds."""
    end = time.time() + most
    while time.time() < end:
        if descriptors(pid) >= want - (len(socks) - len(alive(list(socks), close=False))):
            return
        time.sleep(0.2)


def settle(pid, most=20.0):
    """Waits until the resident size stops moving (or most seconds)."""
    last = rss_kib(pid)
    end = time.time() + most
    while time.time() < end:
        time.sleep(0.5)
        now = rss_kib(pid)
        if abs(now - last) < 64:
            return now
        last = now
    return last


def alive(socks, close=True):
    """The connections the server still holds (not closed by its side); the
    others are closed unless close is False."""
    held = []
    for s in socks:
        try:
            data = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            if data == b"":
                if close:
                    s.close()
                continue
        except BlockingIOError:
            pass
        except OSError:
            if close:
                s.close()
            continue
        held.append(s)
    return held


def one_request_each(socks, request):
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        s.sendall(request)
        sel.register(s, selectors.EVENT_READ, bytearray())
    answered = 0
    pending = len(socks)
    end = time.time() + 60
    while pending and time.time() < end:
        for key, _ in sel.select(timeout=1):
            s, buf = key.fileobj, key.data
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            buf += chunk
            head_end = buf.find(b"\r\n\r\n")
            done = not chunk
            if head_end >= 0:
                length = 0
                for line in bytes(buf[:head_end]).split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(buf) >= head_end + 4 + length:
                    answered += 1
                    done = True
            if done:
                sel.unregister(s)
                pending -= 1
    return answered


def mappings(pid):
    """The mappings of /proc/<pid>/smaps: (low, high, perms, name, rss KiB)."""
    out = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":") and "-" in fields[0]:
                low, high = (int(x, 16) for x in fields[0].split("-"))
                out.append([low, high, fields[1], fields[5] if len(fields) > 5 else "", 0])
            elif fields[0] == "Rss:" and out:
                out[-1][4] = int(fields[1])
    return out


ARENA_HEAP = 64 << 20  # glibc's per-thread arenas grow in heaps aligned to this


def rss_by_kind(pid):
    """Resident MiB by kind, from /proc/<pid>/smaps: the main heap, thread
    stacks (anonymous rw mappings right above a one-page guard), the heaps of
    glibc's per-thread malloc arenas (anonymous rw mappings starting at a
    64 MiB boundary), other anonymous memory (large blocks malloc maps by
    themselves, signal stacks) and file mappings (program, libraries)."""
    kinds = {"heap": 0, "stacks": 0, "arenas": 0, "anon": 0, "files": 0}
    maps = mappings(pid)
    for i, (low, high, perms, name, rss) in enumerate(maps):
        below = maps[i - 1] if i else None
        if name == "[heap]":
            kind = "heap"
        elif name and not name.startswith("["):
            kind = "files"
        elif name or not perms.startswith("rw"):
            kind = "anon"
        elif below and below[2] == "---p" and below[1] == low and below[1] - below[0] == 4096:
            kind = "stacks"
        elif low % ARENA_HEAP == 0 and high - low <= ARENA_HEAP:
            kind = "arenas"
        else:
            kind = "anon"
        kinds[kind] += rss
    return " ".join("%s=%.1f" % (k, v / 1024) for k, v in kinds.items())


def show_kinds(pid, moment):
    """With KAVRIX_IDLE_SMAPS set: where the resident memory sits (stderr)."""
    if os.environ.get("KAVRIX_IDLE_SMAPS"):
        sys.stderr.write("%-12s threads=%-5d MiB: %s\n" % (moment, threads(pid), rss_by_kind(pid)))


def main():
    port, pid, count, seconds, url = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    time.sleep(1)
    start_rss = settle(pid)
    start_threads = threads(pid)
    start_fds = descriptors(pid)
    start_maps = mapping_count(pid)
    show_kinds(pid, "start")
    socks = []
    first_connect = time.time()
    for i in range(count):
        s = socket.socket()
        # 50 connections per source address (127.1.x.y): the gateway caps the
        # waiting connections of one client address at 100.
        group = i // 50
        s.bind(("127.1.%d.%d" % (group // 250, group % 250 + 1), 0))
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            break
        socks.append(s)
    # Measured within seconds of the connects, before a server that sheds
    # load by closing connections that have sent nothing for 10 s does so:
    # the count once all are accepted, the memory, then the CPU.
    wait_accepted(pid, start_fds + len(socks), socks, 20.0)
    socks = alive(socks)
    held_s = time.time() - first_connect
    # Connected but not yet accepted is not held: at most what the server has.
    accepted = max(0, descriptors(pid) - start_fds)
    idle_rss = settle(pid, 1.5)
    show_kinds(pid, "idle")
    maps_each = (mapping_count(pid) - start_maps) / len(socks) if socks else 0
    idle_threads = threads(pid)
    t0, c0 = time.time(), cpu_ticks(pid)
    time.sleep(seconds)
    t1, c1 = time.time(), cpu_ticks(pid)
    cores = (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0)
    held = min(len(socks), accepted)
    host = url.split("/")[2]
    answered = one_request_each(socks, ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, host)).encode())
    used_rss = settle(pid)
    show_kinds(pid, "used")
    for s in socks:
        s.close()
    # Right after the close: the gateway returns what the ended connections
    # freed within a few passes of its settings thread (1 s each).
    time.sleep(4)
    closed_rss = settle(pid)
    show_kinds(pid, "closed")
    # A pool of parked threads lets them go after a while (the gateway's after
    # 30 s): wait for the thread count to come back near its start.
    end = time.time() + 45
    while time.time() < end and threads(pid) > start_threads + 16:
        time.sleep(1)
    time.sleep(2)
    drained_rss = settle(pid)
    show_kinds(pid, "drained")
    per_idle = (idle_rss - start_rss) / held if held else 0
    per_used = (used_rss - start_rss) / held if held else 0
    print("held=%d held_s=%.1f idle_cores=%.4f idle_kib_each=%.1f threads=%d maps_each=%.2f answered=%d "
          "used_kib_each=%.1f start_mib=%.1f closed_mib=%.1f drained_mib=%.1f"
          % (held, held_s, cores, per_idle, idle_threads, maps_each, answered, per_used, start_rss / 1024,
             closed_rss / 1024, drained_rss / 1024))


main()
