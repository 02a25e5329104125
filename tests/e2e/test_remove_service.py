"""KAVRIXCP's removal run without a display: "x-/removeservice-y" stops a
console gateway through its statistics area (gateway exit 0, area gone) and a
gateway run by the service host through the service's stop, removes the
service and ends with 0 within 5 s, printing nothing. Without the switch the
program opens its window, so without a display it says that it has none and
fails."""
import os
import signal
import subprocess
import time
import unittest

import gwfixture
import proxyclient
from gwfixture import Gateway, shm_exists, wait_for
from servicefixture import (add_program, host_dir, port_answers, process_gone, recorded_pid,
                            service_tool, tool_env)


def settings(port):
    # The proxy listener opens last in the start order: once it answers, the
    # gateway's start is over and a stop request is taken at once.
    return {"TOLVA": {"Debug": "No", "IPAddress": "127.0.0.1", "HttpProxyPort": str(port)}}


def run_panel(directory, *args):
    env = tool_env()
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    start = time.monotonic()
    done = subprocess.run([os.path.join(directory, "KAVRIXCP")] + list(args), capture_output=True,
                          timeout=60, env=env, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr, time.monotonic() - start


class RemoveServiceTest(unittest.TestCase):
    def test_console_gateway_stopped_and_service_removed(self):
        port = proxyclient.free_tcp_port()
        gw = Gateway(settings=settings(port))
        try:
            add_program(gw, "KAVRIXCP")
            add_program(gw, "KAVRIXNT")
            self.assertEqual(service_tool("create", gw.dir), (0, ""))
            gw.start()
            gw.wait_started()
            wait_for(lambda: port_answers(port), what="the proxy port")
            status, output, took = run_panel(gw.dir, "x-/removeservice-y")
            self.assertEqual((status, output), (0, b""))
            self.assertLess(took, 5.0)
            self.assertFalse(shm_exists("Kavrix_Stats"))
            self.assertIsNone(gw.read("KAVRIX.SVC"))
            self.assertEqual(gw.wait_exit(), 0)
        finally:
            gw.cleanup()

    def test_service_gateway_stopped_and_service_removed(self):
        port = proxyclient.free_tcp_port()
        gw = host_dir(settings(port))
        try:
            add_program(gw, "KAVRIXCP")
            self.assertEqual(service_tool("install", gw.dir), (0, ""))
            host = recorded_pid(gw)
            log = gw.access_log_name()
            wait_for(lambda: "STARTSERVICE" in (gw.read(log) or ""), what="the gateway's start")
            wait_for(lambda: port_answers(port), what="the proxy port")
            status, output, took = run_panel(gw.dir, "/REMOVESERVICE")
            self.assertEqual((status, output), (0, b""))
            self.assertLess(took, 5.0)
            self.assertFalse(shm_exists("Kavrix_Stats"))
            self.assertIsNone(gw.read("KAVRIX.SVC"))
            wait_for(lambda: process_gone(host), timeout=20, what="the host's end")
            self.assertIn('"STOPSERVICE ', gw.read(log))
        finally:
            host = recorded_pid(gw)
            if host and not process_gone(host):
                os.kill(host, signal.SIGKILL)
            gw.cleanup()

    def test_without_the_switch_a_display_is_needed(self):
        gw = Gateway(program="KAVRIXCP")
        try:
            status, output, _ = run_panel(gw.dir, "-REMOVE", "SERVICE")
            self.assertEqual(status, 255)
            self.assertEqual(output.count(b"\n"), 1)
            self.assertIn(b"no display", output)
        finally:
            gw.cleanup()


if __name__ == "__main__":
    gwfixture.main()
