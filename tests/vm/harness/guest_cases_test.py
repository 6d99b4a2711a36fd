"""The guest's own functions (tests/vm/guest/cases.sh and the chips' check in
gadget-chip.sh), run on the host under busybox sh, the guest's shell, with
fixture inputs: the clock, and each check against inputs it must pass and
inputs it must fail.

    python3 -m unittest discover -s tests/vm/harness -p '*_test.py'
"""
import os
import shutil
import subprocess
import glob
import itertools
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import table, wiring  # noqa: E402

GUEST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "guest")
BUSYBOX = shutil.which("busybox")
# Each run of the guest's shell ends long before this; it only ends a broken one.
BOUND = 60
NAMES = itertools.count()


def fixture_name(kind):
    """A run's name for the guest's files in /tmp (where its functions keep
    them), this test's alone, removed after it."""
    return f"{kind}-fixture-{os.getpid()}-{next(NAMES)}"


def tearDownModule():
    for path in glob.glob(f"/tmp/*-fixture-{os.getpid()}-*"):
        os.remove(path)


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


REPLY = "HELLO!\n48 45 4c 4c 4f 21 \n"


class ExpectTest(GuestTest):
    """expect CASE NAME STATUS [LINES [gone]] on a run's files."""

    def run_of(self, out, err="", status=0, expected="0", lines="$reply", port=""):
        name = fixture_name("expect")
        for kind, text in (("out", out), ("err", err)):
            with open(f"/tmp/{name}.{kind}", "w", encoding="utf-8") as file:
                file.write(text)
        # A pulled port ("gone") is not read back; kept_as_found is
        # KeptAsFoundTest's.
        return self.guest(f'status={status}; expect "the case" {name} {expected} "{lines}" gone')

    def test_what_the_run_must_have_done(self):
        timed_out = "ReadFile() timed out\n"
        cases = {
            "the reply, exit 0": (dict(out=REPLY), True),
            "a timeout, exit 255, as planned": (dict(out=timed_out, status=255, expected="255",
                                                     lines="ReadFile() timed out"), True),
            # A probe whose failures exit 1, not -1.
            "the right line but exit 1": (dict(out=timed_out, status=1, expected="255",
                                               lines="ReadFile() timed out"), False),
            "exit 0 where 255 is planned": (dict(out=timed_out, status=0, expected="255",
                                                 lines="ReadFile() timed out"), False),
            "another line": (dict(out="ReadFile() failed\n", status=255, expected="255",
                                  lines="ReadFile() timed out"), False),
            "the reply without its last line end": (dict(out=REPLY[:-1]), False),
            "the reply twice": (dict(out=REPLY * 2), False),
            "something on standard error": (dict(out=REPLY, err="warning\n"), False),
            "killed at the deadline": (dict(out="", status=137), False),
        }
        for name, (run, passes) in cases.items():
            with self.subTest(name):
                said = self.run_of(**run)
                if passes:
                    self.assertEqual(said, "status 0\n")
                else:
                    self.assertRegex(said, r"^vm: FAIL 8250 on x86_64: the case: .*\nstatus 1\n$")


class KeptAsFoundTest(GuestTest):
    """kept_as_found CASE NAME set|untouched, on a pseudo-terminal as found
    and as a run left it."""

    # Found at another speed, with two stop bits, in cooked mode, with flags
    # a run must keep (ixon, hupcl, -clocal, -crtscts). (A pseudo-terminal
    # keeps 8 data bits, no parity and its receiver on, whatever it is
    # asked: the framing a run left is set in the state read back instead.)
    found = "sane 19200 cstopb -clocal hupcl ixon -crtscts min 1 time 0"
    # What a run may do: 9600 8N1, the receiver on, binary mode.
    binary = ("9600 cs8 -parenb -cstopb cread -brkint -parmrk -istrip -inlcr -igncr -icrnl -opost "
              "-isig -icanon -echo -echonl -iexten")

    def left(self, how, change, cflag=""):
        primary, secondary = os.openpty()
        self.addCleanup(os.close, primary)
        self.addCleanup(os.close, secondary)
        port = os.ttyname(secondary)
        name = fixture_name("kept")
        script = f'port={port}; stty -F "$port" {self.found} && note_state {name} && stty -F "$port" {change}'
        if cflag:
            # The state read back, its control word changed by CFLAG.
            script += (f' && after=$(stty -g -F "$port") && IFS=: && set -- $after && IFS=" " && '
                       f'i=$1 o=$2 c=$(printf %x $(((0x$3 {cflag})))) && shift 3 && '
                       'after=$(echo "$i $o $c $*" | tr " " :) && stty() { echo "$after"; }')
        return self.guest(f'{script} && kept_as_found "the case" {name} {how}')

    def test_only_the_line_and_binary_mode_change(self):
        cases = {
            "the line set and binary mode": (self.binary, "", True),
            "ixon cleared too": (self.binary + " -ixon", "", False),
            "crtscts set too": (self.binary + " crtscts", "", False),
            "clocal set too": (self.binary + " clocal", "", False),
            "hupcl cleared too": (self.binary + " -hupcl", "", False),
            "echoe cleared too": (self.binary + " -echoe", "", False),
            "left at 19200": (self.binary + " 19200", "", False),
            "left with two stop bits": (self.binary + " cstopb", "", False),
            "a control character changed": (self.binary + " intr ^X", "", False),
            "the read time-out changed": (self.binary + " time 5", "", False),
            "left at 7 data bits": (self.binary, "& ~0x30 | 0x20", False),
            "left with parity": (self.binary, "| 0x100", False),
            "the receiver off": (self.binary, "& ~0x80", False),
        }
        for name, (change, cflag, passes) in cases.items():
            with self.subTest(name):
                said = self.left("set", change, cflag)
                if passes:
                    self.assertEqual(said, "status 0\n")
                else:
                    self.assertRegex(said, r"^vm: FAIL 8250 on x86_64: the case: after .* the port's settings "
                                           r"are not as found.*\nstatus 1\n$")

    def test_a_run_that_never_had_the_port_changes_nothing(self):
        self.assertEqual(self.left("untouched", "min 1"), "status 0\n")
        self.assertRegex(self.left("untouched", "-ixon"), r"never had the port, yet its state went from .*\nstatus 1\n$")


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
