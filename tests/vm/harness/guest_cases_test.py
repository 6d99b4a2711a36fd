"""The guest's own functions (tests/vm/guest/cases.sh and the chips' check in
gadget-chip.sh), run on the host under busybox sh, the guest's shell, with
fixture inputs: the clock, and each check against inputs it must pass and
inputs it must fail.

    python3 -m unittest discover -s tests/vm/harness -p '*_test.py'
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import table, wiring  # noqa: E402

GUEST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "guest")
BUSYBOX = shutil.which("busybox")
# Each run of the guest's shell ends long before this; it only ends a broken one.
BOUND = 60


@unittest.skipUnless(BUSYBOX, "the guest's shell is busybox sh: Debian's busybox package runs it here")
class GuestTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def guest(self, script, stdin="", **machine):
        """SCRIPT's output, and its last status as "status N", after
        cases.sh's functions, under the machine's settings."""
        env = {"PATH": os.environ["PATH"], "VM_CASES_FUNCTIONS_ONLY": "1", "DRIVER": "8250",
               "MACHINE": "x86_64-8250", "BOARD": "", "WAIT_BOUND": "2", "GADGET": "", "UDEV": "",
               "USB_PULL": ""}
        env.update(machine)
        done = subprocess.run([BUSYBOX, "sh", "-c", f'. "$0"; {script}\necho "status $?"',
                               os.path.join(GUEST, "cases.sh")],
                              input=stdin, env=env, capture_output=True, text=True, timeout=BOUND, check=False)
        self.assertEqual(done.stderr, "")
        return done.stdout


class ClockTest(GuestTest):
    def test_centiseconds_from_the_first_one_on(self):
        # /proc/uptime's first figure; "0.98" once read as octal, "0.08" as
        # no number at all.
        cases = {"0.00": 0, "0.08": 8, "0.09": 9, "0.10": 10, "0.50": 50, "0.98": 98, "1.00": 100,
                 "1.09": 109, "7.80": 780, "12345.67": 1234567}
        for uptime, centiseconds in cases.items():
            with self.subTest(uptime):
                path = os.path.join(self.folder, "uptime")
                with open(path, "w", encoding="utf-8") as file:
                    file.write(f"{uptime} 0.03\n")
                self.assertEqual(self.guest(f"uptime_file={path}; uptime_cs"), f"{centiseconds}\nstatus 0\n")

    def test_a_wait_across_the_first_second(self):
        path = os.path.join(self.folder, "uptime")
        script = (f"echo '0.98 0' >{path}; began=$(uptime_cs); echo '1.09 0' >{path}; "
                  'waited "the run x" $began; echo "$longest_wait $longest_what"')
        self.assertEqual(self.guest(f"uptime_file={path}; {script}"), "11 the run x\nstatus 0\n")


class PlanTest(GuestTest):
    def test_the_guest_states_the_tables_plan_for_every_machine(self):
        """Each row's plan, as the guest states it from the row's ports,
        is the table's: a case cases.sh stops running fails here first."""
        for machine in table.load().values():
            if machine.harness != "machine":
                continue
            with self.subTest(machine.machine):
                roles = " ".join(port.role for port in machine.port_list)
                stated = self.guest("state_plan", ROLES=roles, UDEV="1" if machine.udev else "",
                                    USB_PULL=wiring.usb_pull(machine))
                plan = {role: cases for role, cases in machine.plan.items() if role != "host"}
                self.assertEqual(stated, "".join(f"vm: plan {role}: {' '.join(cases)}\n".replace(": \n", ":\n")
                                                 for role, cases in plan.items()) + "status 0\n")


if __name__ == "__main__":
    unittest.main()
