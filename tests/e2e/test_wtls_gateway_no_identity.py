#!/usr/bin/env python3
"""KAVRIXS-WTLS without any usable key pair: the WTLS start fails with its
debug lines, 9202 and 9203 stay unbound, and the plain WAP port serves on."""
# ctest-timeout: 60
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, udp_port_held, wait_for  # noqa: E402
from test_wtls_gateway import IMAGE, ROUTES  # noqa: E402


class NoIdentityTest(unittest.TestCase):
    def test_plain_ports_run_without_the_wtls_side(self):
        origin = o.Origin(ROUTES)
        self.addCleanup(origin.stop)
        gw = Gateway(program="KAVRIXS-WTLS", settings={"TOLVA": {"Debug": "Yes", "IPAddress": "127.0.0.1"}})
        self.addCleanup(gw.cleanup)
        gw.start()
        gw.wait_started()
        log = lambda: gw.read("WAPDEBUG.LOG") or ""  # noqa: E731
        wait_for(lambda: "WTLS Initialization failed -- WTLSMakeSupport" in log(), what="the failed WTLS start")
        self.assertIn("CWTLS_IdentityPouch_addIdentity(): Error ", log())
        self.assertNotIn("WTLS initialization complete", log())
        with w.Phone() as phone:
            phone.connect(1)
            reply = phone.get(2, origin.url("/image.gif"))
            self.assertEqual((reply.status, reply.body), (0x20, IMAGE))
        self.assertFalse(udp_port_held(9202))
        self.assertFalse(udp_port_held(9203))
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    main()
