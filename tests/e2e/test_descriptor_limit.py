"""The HTTP proxy with hardly any file descriptors left: the running
gateway's descriptor limit is lowered to a few above what it holds, and
more clients come than it can serve while the origin holds its answers.
Requests that cannot get a server connection are answered 503 (not 504:
the origin is not at fault), the operator reads "out of file descriptors
(limit N)" on standard error and in the error log, and once the load falls
every waiting client is served and new requests are served normally.

A gateway started with a soft descriptor limit of 1,024 (a service
manager's default) under a higher hard one runs with the hard one, and its
proxy's connection cap follows that."""
import os
import re
import resource
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

HELD = 4     # requests the origin holds: each takes two descriptors
REFUSED = 10  # requests made while only one descriptor is left


class DescriptorLimitTest(unittest.TestCase):
    def setUp(self):
        self.release = threading.Event()

        def answer(request):
            if request.path.startswith("/held"):
                self.release.wait(30)
            return o.response("200 OK", ["Content-Length: 2"], b"ok")

        self.origin = o.Origin(answer=answer)
        self.origin.sock.listen(256)
        self.port = pc.free_tcp_port()
        self.gw = Gateway(settings={"TOLVA": {"HttpProxyPort": str(self.port), "Debug": "Yes"}})
        self.gw.start_proxy(self.port)

    def tearDown(self):
        self.release.set()
        self.origin.stop()
        self.gw.cleanup()

    def get(self, url, timeout=30.0):
        return pc.exchange(self.port, ("GET %s HTTP/1.0\r\n\r\n" % url).encode(), timeout=timeout)

    def status(self, answer):
        m = re.match(rb"HTTP/1\.[01] (\d+) ", answer or b"")
        return int(m.group(1)) if m else answer

    def test_out_of_descriptors_answers_503_and_recovers(self):
        # A request to a closed port opens the error log; then the gateway
        # holds a steady set of descriptors.
        self.assertEqual(self.status(self.get("http://127.0.0.1:%d/" % pc.free_tcp_port())), 504)
        self.assertEqual(self.status(self.get(self.origin.url("/before"))), 200)
        wait_for(lambda: (self.gw.read("WAPDEBUG.LOG") or "").count("HTTP Proxy Connection terminated") == 2,
                 what="both connections closed")
        pid = self.gw.proc.pid
        # Room for the held requests and one descriptor more: each later
        # client is accepted on that one, and no server socket is left for
        # it. The limit bounds descriptor numbers: it is set where that many
        # numbers below it are free.
        in_use = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
        limit, free = 0, 0
        while free < 2 * HELD + 1:
            free += limit not in in_use
            limit += 1
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))

        held = [None] * HELD

        def client(i):
            try:
                held[i] = self.get(self.origin.url("/held/%d" % i))
            except OSError as e:
                held[i] = repr(e).encode()

        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(HELD)]
        for t in threads:
            t.start()
        wait_for(lambda: sum(1 for r in list(self.origin.requests) if r.path.startswith("/held")) == HELD,
                 what="the held requests at the origin")
        text = "out of file descriptors (limit %d)" % limit
        refused = [self.get(self.origin.url("/refused/%d" % i)) for i in range(REFUSED)]
        self.assertEqual([self.status(a) for a in refused], [503] * REFUSED, refused)
        self.assertTrue(refused[0].endswith(text.encode()), refused[0])
        self.assertEqual(self.gw.stderr_text().count(text), 1, self.gw.stderr_text())
        self.assertTrue(self.gw.running(), self.gw.output())

        # Load falls: the held requests end, and new ones are served again.
        self.release.set()
        for t in threads:
            t.join(60)
        self.assertEqual([self.status(a) for a in held], [200] * HELD, held)
        self.assertEqual(self.status(self.get(self.origin.url("/after"))), 200)
        error_log = self.gw.access_log_name("ERROR-")
        wait_for(lambda: text in (self.gw.read(error_log) or ""), what="%r in %s" % (text, error_log))
        self.assertEqual(self.gw.read(error_log).count("Unable to connect to server"), 1)  # the closed port only
        self.assertEqual(self.gw.stop(), 0, self.gw.output())



class RaisedLimitTest(unittest.TestCase):
    SOFT, HARD = 1024, 4096

    def setUp(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < self.HARD:
            self.skipTest("the hard descriptor limit here is %d" % hard)
        self.port = pc.free_tcp_port()
        self.gw = Gateway(settings={"TOLVA": {"HttpProxyPort": str(self.port), "Debug": "Yes"}},
                          nofile=(self.SOFT, self.HARD))

    def tearDown(self):
        self.gw.cleanup()

    def test_soft_limit_raised_to_the_hard_one(self):
        self.gw.start_proxy(self.port)
        with open("/proc/%d/limits" % self.gw.proc.pid) as f:
            line = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], [str(self.HARD), str(self.HARD)], line)
        # The cap is read at the first connection: three quarters of 4,096,
        # unless a lower limit of this machine sets it.
        pc.exchange(self.port, b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % pc.free_tcp_port())
        cap = re.compile(r"At most (\d+) connections served at once \(limited by ([a-z ]+)\)")
        found = wait_for(lambda: cap.search(self.gw.read("WAPDEBUG.LOG") or ""), what="the cap in the debug log")
        cap_count, binding = int(found.group(1)), found.group(2)
        if binding == "descriptors":
            self.assertEqual(cap_count, self.HARD * 3 // 4, found.group(0))
        else:
            self.assertLess(cap_count, self.HARD * 3 // 4, found.group(0))
        self.assertEqual(self.gw.stop(), 0, self.gw.output())


if __name__ == "__main__":
    main()
