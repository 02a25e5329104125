"""The statistics area guards against a second instance of the same mode; an
instance of another mode runs beside it, and a killed instance does not block
the next start."""
import signal
import subprocess
import unittest

from gwfixture import Gateway, main, shm_exists, wait_for


class SingleInstanceTest(unittest.TestCase):
    def test_second_instance_and_other_mode(self):
        first = Gateway(settings={"TOLVA": {"Debug": "No"}}).start()
        second = Gateway(settings={"TOLVA": {"Debug": "No"}})
        other = Gateway(args=["-RADIUSONLY"], settings={"TOLVA": {"Debug": "No"}})
        try:
            first.wait_started()
            second.start()
            self.assertEqual(second.wait_exit(), 255)
            self.assertEqual(second.output(), "Process is already active on this workstation.\n")
            self.assertIsNone(second.read(second.access_log_name()))  # logs never opened
            other.start()
            other.wait_started("TRLVA-")
            self.assertTrue(first.running())
            self.assertEqual(other.stop(), 0)
            self.assertEqual(first.stop(), 0)
        finally:
            for gw in (first, second, other):
                gw.cleanup()

    def test_start_after_killed_instance(self):
        crashed = Gateway(settings={"TOLVA": {"Debug": "No"}}).start()
        after = Gateway(settings={"TOLVA": {"Debug": "No"}})
        try:
            crashed.wait_started()
            crashed.send(signal.SIGKILL)
            crashed.wait_exit()
            self.assertTrue(shm_exists("Kavrix_Stats"))  # left behind by the kill
            after.start()
            after.wait_started()
            self.assertEqual(after.stop(), 0)
            self.assertFalse(shm_exists("Kavrix_Stats"))
        finally:
            crashed.cleanup()
            after.cleanup()


if __name__ == "__main__":
    main()
