#!/usr/bin/env python3
"""Writes a generated day of access-log lines, as the gateway writes them, to
standard output: session starts (CONNECT with an empty URL) and requests of a
few thousand subscribers to a few hundred servers, with a STARTSERVICE first
and a STOPSERVICE last. Deterministic for a given line count and seed.

    bench/gen_access_log.py LINES [SEED] > TOLVA-20260101.LOG
"""
import random
import sys


def main():
    lines = int(sys.argv[1])
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    subscribers = ["4477%08d" % rng.randrange(10 ** 8) for _ in range(20000)]
    servers = ["%s.%s.%s" % (rng.choice(["www", "wap", "m", "mms", "img", "cdn%d" % rng.randrange(9)]),
                             "site%d" % rng.randrange(400), rng.choice(["com", "net", "co.uk", "de", "org"]))
               for _ in range(600)]
    agents = ["Nokia6230/2.0 (05.43) Profile/MIDP-2.0 Configuration/CLDC-1.1",
              "SonyEricssonK800i/R1KG Browser/NetFront/3.3 Profile/MIDP-2.0",
              "Mozilla/5.0 (Linux; Android 4.4) AppleWebKit/537.36 Mobile Safari/537.36",
              "Opera/9.80 (J2ME/MIDP; Opera Mini/4.2) Presto/2.8.119 Version/11.10"]
    out = sys.stdout
    stamp = "[01/Jan/2026:%02d:%02d:%02d +0000]"
    out.write('127.0.0.1 - %s "STARTSERVICE " 200 0 "" ""\r\n' % (stamp % (0, 0, 0)))
    chunk = []
    for n in range(1, lines - 1):
        second = n * 86000 // lines
        ts = stamp % (second // 3600, second // 60 % 60, second % 60)
        msisdn = subscribers[min(int(rng.paretovariate(1.2)) - 1, 19999)] if rng.random() < 0.9 else "-"
        ip = "10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), 1 + rng.randrange(254))
        if rng.random() < 0.05:
            chunk.append('%s %s %s "CONNECT " 200 0 "" ""\r\n' % (ip, msisdn, ts))
        else:
            server = servers[min(int(rng.paretovariate(1.1)) - 1, 599)]
            chunk.append('%s %s %s "GET http://%s/page%d.wml?id=%d" %d %d "http://%s/" "%s"\r\n'
                         % (ip, msisdn, ts, server, rng.randrange(1000), rng.randrange(10 ** 6),
                            rng.choice((200, 200, 200, 302, 404)), rng.randrange(60000), server,
                            rng.choice(agents)))
        if len(chunk) >= 10000:
            out.write("".join(chunk))
            chunk = []
    out.write("".join(chunk))
    out.write('127.0.0.1 - %s "STOPSERVICE " 200 0 "" ""\r\n' % (stamp % (23, 59, 59)))


if __name__ == "__main__":
    main()
