#!/usr/bin/env python3
"""WAP Gets per second over WTLS (port 9203) beside the same Gets over plain
WTP (port 9201), against a running gateway, from the same python phones.

Each of --phones processes opens one WSP session (over a fresh WTLS
connection for the WTLS row) and sends Gets of a small image one after the
other for --seconds; the origin is the end-to-end tests' scripted origin in
this process. Both rows use the same phone code, so the ratio shows what
WTLS costs the gateway and the phone together (the phone's ciphers are pure
python: the WTLS row is bounded by the client long before the gateway).
Usage: wtls_get_bench.py [--phones N] [--seconds S] [--suite BULK/MAC] [--kx NAME]
"""
import argparse
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
import wtlsclient as wt  # noqa: E402

IMAGE = b"GIF89a"


def run_phone(args):
    wtls, url, seconds, suite, kx = args
    if wtls:
        client = wt.WtlsClient(port=9203, key_exchanges=(kx,), suites=(suite,)).handshake()
        phone = wt.WtlsPhone(client)
    else:
        phone = w.Phone()
    phone.connect(1)
    count, tid = 0, 2
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        reply = phone.get(tid, url)
        if not isinstance(reply, w.Reply) or reply.body != IMAGE:
            raise SystemExit("bad reply: %r" % (reply,))
        count += 1
        tid = (tid + 1) & 0x7FFF or 2
    phone.close()
    return count


def row(name, wtls, url, options):
    with multiprocessing.Pool(options.phones) as pool:
        start = time.monotonic()
        counts = pool.map(run_phone, [(wtls, url, options.seconds, tuple(options.suite.split("/")), options.kx)]
                          * options.phones)
        elapsed = time.monotonic() - start
    rate = sum(counts) / elapsed
    print("%-26s %8d Gets %8.1f Gets/s" % (name, sum(counts), rate))
    return rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--phones", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--suite", default="RC5_CBC/SHA")
    ap.add_argument("--kx", default="DH_anon")
    options = ap.parse_args()
    origin = o.Origin({"/image.gif": o.response("200 OK", ["Content-Type: image/gif", "Content-Length: 6"], IMAGE)})
    url = origin.url("/image.gif")
    try:
        plain = row("plain WTP (9201)", False, url, options)
        secure = row("WTLS %s (9203)" % options.suite, True, url, options)
    finally:
        origin.stop()
    print("WTLS / plain: %.2f" % (secure / plain if plain else 0.0))


if __name__ == "__main__":
    main()
