"""boards.py's own judgement: which kernel and QEMU a board cannot be run on.

    python3 -m unittest discover -s tests/vm/harness -p '*_test.py'
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import boards, table  # noqa: E402


class UnsupportedTest(unittest.TestCase):
    def test_the_imx_board_needs_a_newer_qemu_on_newer_kernels_only(self):
        imx = boards.BOARDS["mcimx6ul-evk"]
        # (board, kernel release, QEMU version, refused)
        cases = [
            (imx, "6.12.117+deb13-armmp", "7.2.22", True),
            (imx, "6.2.0-1-armmp", "8.0.5", True),
            (imx, "6.12.117+deb13-armmp", "8.1.0", False),
            (imx, "6.12.117+deb13-armmp", "10.0.3", False),
            (imx, "6.1.0-50-armmp", "7.2.22", False),
            (boards.BOARDS["orangepi-pc"], "6.12.117+deb13-armmp", "7.2.22", False),
        ]
        for board, kernel, qemu, refused in cases:
            with self.subTest(kernel=kernel, qemu=qemu, board=board.console):
                why = boards.unsupported(board, kernel, qemu)
                self.assertEqual(bool(why), refused, why)
                if refused:
                    self.assertIn(f"Linux {kernel} on QEMU {qemu}", why)


class NeedingNewerQemuTest(unittest.TestCase):
    def test_every_machine_an_older_qemu_refuses_is_listed_and_no_other(self):
        # Each release's kernel, on Debian 12's QEMU.
        machines = table.load()
        refused = sorted(f"{machine.test}_{release}" for machine in machines.values()
                         if machine.harness == "machine"
                         for release in machine.releases
                         if boards.unsupported(boards.BOARDS[machine.board],
                                               f"{table.RELEASE_KERNELS[release]}.0-1-armmp", "7.2.22"))
        self.assertTrue(refused)
        self.assertEqual(sorted(boards.needing_newer_qemu(machines)), refused)


if __name__ == "__main__":
    unittest.main()
