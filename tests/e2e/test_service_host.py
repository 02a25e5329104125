"""The service host KAVRIXNT with the real gateway: run directly it passes a
SIGTERM on and ends with the gateway's exit status 0; installed and started
through the local service backend it runs KAVRIXS, which answers on its proxy
port, and the service's stop ends the gateway in order (stop entry written,
statistics area removed, host gone)."""
import os
import signal
import unittest

import proxyclient
from gwfixture import main, shm_exists, wait_for
from servicefixture import host_dir, port_answers, process_gone, recorded_pid, service_tool


def settings(port):
    return {"TOLVA": {"Debug": "Yes", "IPAddress": "127.0.0.1", "HttpProxyPort": str(port)}}


class ServiceHostTest(unittest.TestCase):
    def test_host_passes_sigterm_and_ends_with_the_gateway_status(self):
        port = proxyclient.free_tcp_port()
        gw = host_dir(settings(port))
        try:
            gw.start()
            log = gw.wait_started()
            wait_for(lambda: port_answers(port), what="the proxy port")
            self.assertTrue(shm_exists("Kavrix_Stats"))
            self.assertEqual(gw.stop(signal.SIGTERM), 0)
            self.assertIn('"STOPSERVICE ', gw.read(log))
            self.assertFalse(shm_exists("Kavrix_Stats"))
        finally:
            gw.cleanup()

    def test_local_service_runs_and_stops_the_gateway(self):
        port = proxyclient.free_tcp_port()
        gw = host_dir(settings(port))
        try:
            self.assertEqual(service_tool("install", gw.dir), (0, ""))
            self.assertEqual(service_tool("state", gw.dir), (0, "running"))
            host = recorded_pid(gw)
            self.assertGreater(host, 0)
            log = gw.access_log_name()
            wait_for(lambda: "STARTSERVICE" in (gw.read(log) or ""), what="the gateway's start")
            wait_for(lambda: port_answers(port), what="the proxy port")
            self.assertTrue(shm_exists("Kavrix_Stats"))

            self.assertEqual(service_tool("stop", gw.dir)[0], 0)
            wait_for(lambda: process_gone(host), timeout=20, what="the host's end")
            self.assertEqual(service_tool("state", gw.dir), (0, "stopped"))
            self.assertIn('"STOPSERVICE ', gw.read(log))
            self.assertFalse(shm_exists("Kavrix_Stats"))
            self.assertIsNone(gw.read("EXCEPT.LOG"))
        finally:
            host = recorded_pid(gw)
            if host and not process_gone(host):
                os.kill(host, signal.SIGKILL)
            gw.cleanup()


if __name__ == "__main__":
    main()
