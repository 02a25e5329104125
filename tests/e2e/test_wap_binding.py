"""Which WAP ports a gateway binds, by its settings and its mode: one gateway
run per case, one after another (the ports and the statistics area are fixed
names). The bound sockets are read from /proc/net/udp of the test's own
network namespace, which the gateway shares."""
# ctest-timeout: 150
import unittest

import wapclient as w
from gwfixture import Gateway, main, wait_for

SWEEPER = "ThreadWTPSarIna"  # ThreadWTPSarInactivity, as the kernel keeps the name
# Debug log of the instance with each access-log prefix (full, WDP-only).
DEBUG_LOGS = {"TOLVA-": "WAPDEBUG.LOG", "TDLVA-": "WDPDEBUG.LOG"}


def udp_sockets():
    """(address, port) of every IPv4 UDP socket of this network namespace."""
    out = []
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            local = line.split()[1]
            address_hex, port_hex = local.split(":")
            a = int(address_hex, 16)
            address = "%d.%d.%d.%d" % (a & 0xFF, a >> 8 & 0xFF, a >> 16 & 0xFF, a >> 24)
            out.append((address, int(port_hex, 16)))
    return out


def wap_sockets():
    return sorted(s for s in udp_sockets() if s[1] in w.WAP_PORTS)


class WapBindingTest(unittest.TestCase):
    def run_gateway(self, settings, args=(), prefix="TOLVA-", check=None):
        """Starts a gateway, runs check(gw) while it runs, stops it (exit 0)
        and returns its debug log."""
        keys = {"Debug": "Yes"}
        keys.update(settings)
        gw = Gateway(settings={"TOLVA": keys}, args=list(args))
        try:
            gw.start()
            gw.wait_started(prefix)
            check(gw)
            self.assertEqual(gw.stop(), 0)
            self.assertEqual(wap_sockets(), [])  # the stop closed them
            return gw.read(DEBUG_LOGS[prefix]) or ""
        finally:
            gw.cleanup()

    def test_ip_address_binds_exactly_that_address(self):
        def check(gw):
            wait_for(lambda: ("127.0.0.1", w.PORT_WTP) in wap_sockets(), what="9201 bound")
            self.assertEqual(wap_sockets(), [("127.0.0.1", w.PORT_CONNECTIONLESS), ("127.0.0.1", w.PORT_WTP)])
        log = self.run_gateway({"IPAddress": "127.0.0.1"}, check=check)
        self.assertIn("Binding to IP Address 127.0.0.1", log)

    def test_disable_connectionless_binds_no_9200(self):
        # Without IPAddress the host's addresses are bound, and 127.0.0.1 with them.
        def check(gw):
            wait_for(lambda: ("127.0.0.1", w.PORT_WTP) in wap_sockets(), what="9201 bound")
            self.assertEqual([s for s in wap_sockets() if s[1] != w.PORT_WTP], [])
        self.run_gateway({"DisableConnectionLess": "Yes"}, check=check)

    def test_wtls_only_binds_no_plain_port(self):
        # The WDP side starts (its sweeper thread runs) but binds neither plain
        # port; this build has no WTLS ports.
        def check(gw):
            wait_for(lambda: SWEEPER in gw.thread_names(), what="reassembly sweeper thread")
            self.assertEqual(wap_sockets(), [])
        log = self.run_gateway({"IPAddress": "127.0.0.1"}, args=["-WTLSONLY"], prefix="TDLVA-", check=check)
        self.assertNotIn("Binding to IP Address", log)

    def test_nowdp_binds_no_wap_port(self):
        # The WDP side never starts: no sweeper, no bind attempt in the whole
        # run (a bind would have been logged even if it came late).
        def check(gw):
            self.assertEqual(wap_sockets(), [])
        log = self.run_gateway({"IPAddress": "127.0.0.1"}, args=["-NOWDP"], check=check)
        self.assertNotIn("Binding to IP Address", log)
        self.assertNotIn("Binding to wildcard", log)


if __name__ == "__main__":
    main()
