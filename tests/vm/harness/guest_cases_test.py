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


APPLETS = tempfile.TemporaryDirectory()


def setUpModule():
    # The guest's programs are busybox's applets (init runs busybox
    # --install): first on the path here too, so that stty, cmp, awk and
    # the rest are the guest's, not the host's.
    if BUSYBOX:
        for applet in subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True, check=True,
                                     timeout=BOUND).stdout.split():
            os.symlink(BUSYBOX, os.path.join(APPLETS.name, applet))


def tearDownModule():
    for path in glob.glob(f"/tmp/*-fixture-{os.getpid()}-*"):
        os.remove(path)
    APPLETS.cleanup()


@unittest.skipUnless(BUSYBOX, "the guest's shell is busybox sh: Debian's busybox package runs it here")
class GuestTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def guest(self, script, stdin="", **machine):
        """SCRIPT's output, and its last status as "status N", after
        cases.sh's functions, under the machine's settings; STDIN is the
        console's input (the harness's answers), a text or a descriptor."""
        env = {"PATH": f"{APPLETS.name}:{os.environ['PATH']}", "VM_CASES_FUNCTIONS_ONLY": "1", "DRIVER": "8250",
               "MACHINE": "x86_64-8250", "BOARD": "", "WAIT_BOUND": "2", "GADGET": "", "UDEV": "",
               "USB_PULL": ""}
        env.update(machine)
        given = {"stdin": stdin} if isinstance(stdin, int) else {"input": stdin}
        done = subprocess.run([BUSYBOX, "sh", "-c", f'. "$0"; {script}\necho "status $?"',
                               os.path.join(GUEST, "cases.sh")],
                              env=env, capture_output=True, text=True, timeout=BOUND, check=False, **given)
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

    def left(self, how, change, cflag="", found_cflag=""):
        primary, secondary = os.openpty()
        self.addCleanup(os.close, primary)
        self.addCleanup(os.close, secondary)
        port = os.ttyname(secondary)
        name = fixture_name("kept")
        script = f'port={port}; stty -F "$port" {self.found} && note_state {name} && stty -F "$port" {change}'
        if found_cflag:
            # The state noted before the run, its control word changed.
            script += (f' && IFS=: && set -- $(cat /tmp/{name}.before) && IFS=" " && '
                       f'i=$1 o=$2 c=$(printf %x $(((0x$3 {found_cflag})))) && shift 3 && '
                       f'echo "$i $o $c $*" | tr " " : >/tmp/{name}.before')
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

    def test_the_receiver_turned_on_where_it_was_found_off(self):
        self.assertEqual(self.left("set", self.binary, found_cflag="& ~0x80"), "status 0\n")
        self.assertRegex(self.left("set", self.binary, cflag="& ~0x80", found_cflag="& ~0x80"),
                         r"not as found but for 9600 8N1 in binary mode: cflag-cread .*\nstatus 1\n$")

    def test_a_run_that_never_had_the_port_changes_nothing(self):
        self.assertEqual(self.left("untouched", "min 1"), "status 0\n")
        self.assertRegex(self.left("untouched", "-ixon"), r"never had the port, yet its state went from .*\nstatus 1\n$")


# devmem ADDRESS 32 [VALUE], as busybox's: the UART's registers in reg_OFFSET
# (decimal), the 8250's divisor latch in latch_OFFSET, read in their place
# while the line control's DLAB (bit 7) is set. Each write is logged.
DEVMEM = r"""
devmem() {
  offset=$(($1 - UART_BASE))
  if [ $# -ge 3 ]; then
    eval "reg_$offset=$(($3))"
    writes="$writes $offset=$(($3))"
    return 0
  fi
  if [ "$REGISTERS" = 8250 ] && [ $offset -lt 8 ] && [ $((reg_12 & 0x80)) -ne 0 ]; then
    eval "value=\${latch_$offset:-0}"
  else
    eval "value=\${reg_$offset:-0}"
  fi
  printf '0x%08X\n' "$value"
}
"""


class RegistersTest(GuestTest):
    """registers_are CASE: what the UART's registers, the FTDI adapter's
    requests or the chip's log say the line was set to, against 9600 8N1."""

    def check(self, registers, values, **machine):
        said = self.guest(f'{DEVMEM}\n{values}; registers_are "the case"; check=$?; '
                          'echo "registers: $registers"; echo "written:$writes"; (exit $check)',
                          REGISTERS=registers, **machine)
        return said

    def assert_verdicts(self, registers, cases, **machine):
        for name, (values, passes) in cases.items():
            with self.subTest(f"{registers}: {name}"):
                said = self.check(registers, values, **machine)
                if passes:
                    self.assertNotIn("FAIL", said)
                    self.assertTrue(said.endswith("status 0\n"), said)
                else:
                    self.assertRegex(said.splitlines()[0], r"^vm: FAIL 8250 on x86_64: the case: .*\(expected ")
                    self.assertTrue(said.endswith("status 1\n"), said)

    def test_the_16550s_line_control_and_divisor(self):
        # An Allwinner's 16550, its registers 32 bits apart, 24 MHz: 9600 is
        # a divisor of 156.
        machine = dict(UART_BASE="0x01c28400", UART_CLOCK="24000000")
        self.assert_verdicts("8250", {
            "8N1 at 9600": ("reg_12=0x03 latch_0=156 latch_4=0", True),
            "8N1 at 9600, break and stick bits left alone": ("reg_12=0x03 latch_0=156", True),
            "two stop bits": ("reg_12=0x07 latch_0=156", False),
            "parity": ("reg_12=0x0b latch_0=156", False),
            "7 data bits": ("reg_12=0x02 latch_0=156", False),
            "19200": ("reg_12=0x03 latch_0=78", False),
            "a divisor's high byte": ("reg_12=0x03 latch_0=156 latch_4=1", False),
        }, **machine)
        # The line control is as it was found once the divisor is read.
        said = self.check("8250", "reg_12=0x03 latch_0=156", **machine)
        self.assertIn("written: 12=131 12=3\n", said)
        self.assertIn("registers: 16550 line control 0x03, divisor 156\n", said)

    def test_the_pl011s_line_control_and_divisor(self):
        # 24 MHz: 9600 is 156 and 16/64.
        self.assert_verdicts("pl011", {
            "8N1 at 9600, FIFOs on": ("reg_44=0x70 reg_36=156 reg_40=16", True),
            "two stop bits": ("reg_44=0x78 reg_36=156 reg_40=16", False),
            "parity": ("reg_44=0x72 reg_36=156 reg_40=16", False),
            "7 data bits": ("reg_44=0x50 reg_36=156 reg_40=16", False),
            "19200": ("reg_44=0x70 reg_36=78 reg_40=8", False),
        }, UART_BASE="0x09000000", UART_CLOCK="24000000")

    def test_the_imxs_line_and_rate(self):
        # 80 MHz, the reference clock undivided (RFDIV 5): UBIR/UBMR 95/49999
        # make 9600.
        rate = "reg_144=0x280 reg_172=95 reg_168=49999"
        self.assert_verdicts("imx", {
            "8N1 at 9600": (f"reg_132=0x4027 {rate}", True),
            "two stop bits": (f"reg_132=0x4067 {rate}", False),
            "parity": (f"reg_132=0x4127 {rate}", False),
            "7 data bits": (f"reg_132=0x4007 {rate}", False),
            "19200": ("reg_132=0x4027 reg_144=0x280 reg_172=191 reg_168=49999", False),
        }, UART_BASE="0x021e8000", UART_CLOCK="80000000")

    def test_the_cadence_uarts_mode_and_rate(self):
        # 50 MHz: BAUDGEN 124, BAUDDIV 41 make 9600 (within 1%).
        rate = "reg_24=124 reg_52=41"
        self.assert_verdicts("xuartps", {
            "8N1 at 9600": (f"reg_4=0x20 {rate}", True),
            "two stop bits": (f"reg_4=0xa0 {rate}", False),
            "1.5 stop bits": (f"reg_4=0x60 {rate}", False),
            "even parity": (f"reg_4=0x00 {rate}", False),
            "7 data bits": (f"reg_4=0x24 {rate}", False),
            "19200": ("reg_4=0x20 reg_24=62 reg_52=41", False),
        }, UART_BASE="0xff000000", UART_CLOCK="50000000")

    def test_what_the_ftdi_adapter_was_last_asked(self):
        # The harness's answer to "@@ line found-otherwise", from QEMU's trace.
        cases = {
            "9600 8N1": ("9600, parity N, data bits 8, stop bits 1\n", True),
            "even parity": ("9600, parity E, data bits 8, stop bits 1\n", False),
            "7 data bits": ("9600, parity N, data bits 7, stop bits 1\n", False),
            "two stop bits": ("9600, parity N, data bits 8, stop bits 2\n", False),
            "19200": ("19200, parity N, data bits 8, stop bits 1\n", False),
            "nothing asked": ("no speed, no format\n", False),
            "no answer at all": ("", False),
        }
        for name, (answer, passes) in cases.items():
            with self.subTest(name):
                said = self.guest('registers_are "the case"', stdin=answer, REGISTERS="trace")
                self.assertTrue(said.startswith("@@ line found-otherwise\n"), said)
                self.assertEqual(said.endswith("status 0\n"), passes, said)
                self.assertEqual("FAIL" in said, not passes, said)

    def test_a_request_the_harness_never_answers_fails_within_the_bound(self):
        # The console stays open, and says nothing.
        silent, kept_open = os.pipe()
        self.addCleanup(os.close, kept_open)
        said = self.guest('report=case_found_otherwise; registers_are "the case"', stdin=silent,
                          REGISTERS="trace", WAIT_BOUND="1")
        os.close(silent)
        self.assertIn("vm[case_found_otherwise]: FAIL 8250 on x86_64: the harness did not answer "
                      "'@@ line found-otherwise' within 1 s\n", said)
        self.assertTrue(said.endswith("status 1\n"), said)

    def test_the_line_a_chips_driver_set_in_the_window(self):
        # The chip's log (usb-chip's decoding): before the window, in it,
        # and after it.
        before = ["request 40 00 value 0000 index 0000 length 0 data: reset",
                  "line: 19200 7E2, DTR on, RTS on, flow none"]
        after = ["line: 9600 8N1, DTR off, RTS off, flow none"]

        def window(*lines):
            return ["request 40 1e value 0000 index 0000 length 4 data 80 25 00 00: baud rate 9600"] + list(lines)

        cases = {
            "9600 8N1 last": (window("line: 9600 7E2, DTR on, RTS on, flow none",
                                     "request 40 03 value 0800 index 0000 length 0 data: 8N1",
                                     "line: 9600 8N1, DTR on, RTS on, flow none"), True),
            "even parity": (window("line: 9600 8E1, DTR on, RTS on, flow none"), False),
            "two stop bits": (window("line: 9600 8N2, DTR on, RTS on, flow none"), False),
            "7 data bits": (window("line: 9600 7N1, DTR on, RTS on, flow none"), False),
            "19200": (window("line: 19200 8N1, DTR on, RTS on, flow none"), False),
            "9600 8N1, then changed": (window("line: 9600 8N1, DTR on, RTS on, flow none",
                                              "line: 9600 8O1, DTR on, RTS on, flow none"), False),
            "no line set in the window": (window(), False),
        }
        for name, (lines, passes) in cases.items():
            with self.subTest(name):
                role, name_of_window = fixture_name("role"), fixture_name("window")
                log = before + lines + after
                with open(f"/tmp/chip-{role}.log", "w", encoding="utf-8") as file:
                    file.write("\n".join(log) + "\n")
                for end, count in (("begin", len(before)), ("end", len(before) + len(lines))):
                    with open(f"/tmp/chip-window-{name_of_window}.{end}", "w", encoding="utf-8") as file:
                        file.write(f"{count}\n")
                said = self.guest(f'. "{GUEST}/gadget-chip.sh"; chip_role={role}; '
                                  f'line_on_bus "the case" {name_of_window}', DRIVER="cp210x")
                self.assertEqual(said.endswith("status 0\n"), passes, said)
                self.assertEqual("FAIL" in said, not passes, said)

    def test_the_line_coding_cdc_acm_sent(self):
        # SET_LINE_CODING's seven bytes: the speed (4, little-endian), the
        # stop bits (0 for 1), the parity (0 for none), the data bits.
        cases = {
            "9600 8N1": ("80250000000008", True),
            "two stop bits": ("80250000020008", False),
            "even parity": ("80250000000208", False),
            "7 data bits": ("80250000000007", False),
            "19200": ("004b0000000008", False),
            "no line coding sent": ("", False),
        }
        for name, (coding, passes) in cases.items():
            with self.subTest(name):
                sent = f"21 20 0000 0000 0007 {coding}" if coding else "21 22 0003 0000 0000"
                said = self.guest(f'. "{GUEST}/gadget-acm.sh"; usbmon_control() {{ echo "{sent}"; }}; '
                                  'line_on_bus "the case" found-otherwise', DRIVER="cdc_acm")
                self.assertEqual(said.endswith("status 0\n"), passes, said)
                self.assertEqual("FAIL" in said, not passes, said)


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
