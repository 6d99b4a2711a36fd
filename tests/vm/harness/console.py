"""The console protocol between the guest's cases and the harness, and the
check of what reported against the machine's plan.

The guest's lines (tests/vm/guest/cases.sh writes them):
  vm: plan ROLE: CASE...   the cases ROLE's device will have, before the first
                           case (ROLE "udev" for the udev cases)
  vm[CASE]: ok   ...       CASE's report: passed
  vm[CASE]: FAIL ...       CASE's report: failed (a failing case may say more
                           than one thing wrong)
  vm: FAIL ...             a failure outside any case
  vm: TEXT                 shown as it is
  vm: done                 the cases are over
  @@ VERB ARGS...          a request to the harness, answered with one line on
                           the console's input
Every other line is the kernel's or a program's, kept in the log only. A
console may print terminal escape codes, or the end of another line, before
a line of the guest's (systemd does, before the plan): the line is the
guest's from its first word on. A kernel message that comes into the
middle of a guest's line is left out of it (Console.lines).
"""
import dataclasses
import os
import re
import select
import time

REPORT = re.compile(r"vm\[([^]\s]+)\]: (.*)")
PLAN = re.compile(r"vm: plan ([a-z]+):(.*)")
# What a terminal takes as a control, not as text: an escape sequence (CSI,
# OSC, or ESC and one byte), or any other control character.
CONTROLS = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b.?|[\x00-\x08\x0b-\x1f\x7f]")
# Where the guest's line begins, after whatever a console printed before it
# on the same line (systemd 257 writes ESC[!p ESC]104 BEL ESC[?7h where it
# opens the console for a service; a kernel message may end just before a
# report, "...crng init donevm[case]: ok"), but "vm: " not inside a word:
# the kernel's "kvm: ..." is its own.
GUEST = re.compile(r"vm\[|(?<![\w-])(?:vm: |@@ )")
# A kernel message, by the time stamp Debian's kernels begin each with
# ("[    4.714808] usb 1-1: new full-speed USB device ..."). One may come
# into the middle of a guest's line, which goes on after the message's end
# of line ("vm: booted Linux 6.1.0-50-arm64[    4.714808] usb 1-1: ...", then
# the guest's own end of line; seen on a busy host).
KERNEL = re.compile(r"\[ *\d+\.\d{6}\] ")


@dataclasses.dataclass
class Line:
    kind: str  # report, plan, fail, say, done, request, other
    text: str = ""
    case: str = ""
    words: tuple = ()


def guest_text(line):
    """LINE without a terminal's controls, from where the guest's own line
    starts (the whole line where none does)."""
    line = CONTROLS.sub("", line)
    start = GUEST.search(line)
    return line[start.start():] if start else line


def kernel_cut(line):
    """The guest's part of LINE where a kernel message came into the middle
    of a guest's line (the message runs to LINE's end, the guest's rest
    comes in the next line), or None where no message did."""
    text = CONTROLS.sub("", line)
    start = GUEST.search(text)
    message = KERNEL.search(text, start.end()) if start else None
    return text[:message.start()] if message else None


def parse(line):
    line = guest_text(line)
    if match := REPORT.fullmatch(line):
        return Line("report", match.group(2), case=match.group(1))
    if match := PLAN.fullmatch(line):
        return Line("plan", case=match.group(1), words=tuple(match.group(2).split()))
    if line == "vm: done":
        return Line("done")
    if line.startswith("vm: FAIL"):
        return Line("fail", line[len("vm: "):])
    if line.startswith("vm: "):
        return Line("say", line[len("vm: "):])
    if line.startswith("@@ "):
        return Line("request", words=tuple(line[3:].split()))
    return Line("other", line)


class Tally:
    """What reported against the plan, which is the host's (the machine
    table's), never the guest's. Each planned case must report exactly once:
    one "ok", or "FAIL" lines only. A role the guest never planned, or
    planned otherwise than the table, a plan after the first report, a case
    that never reported and a report not in the plan all fail the machine,
    and so does a plan without a case."""

    def __init__(self, plan):
        self.plan = {role: list(cases) for role, cases in plan.items()}
        self.stated = {}  # role: the cases the guest said it would run
        self.reports = {}  # case: its verdicts, "ok" or "FAIL"
        self.late_plans = []

    def planned(self, role, cases):
        if self.reports:
            self.late_plans.append(role)
        self.stated[role] = list(cases)

    def report(self, case, text):
        self.reports.setdefault(case, []).append("ok" if text.startswith("ok") else "FAIL")

    def cases(self):
        return [case for role in self.plan for case in self.plan[role]]

    def failures(self):
        """What is wrong with the plan and the reports, one line each."""
        wrong = [] if self.cases() else ["the plan has no case"]
        for role, cases in self.plan.items():
            if role not in self.stated:
                wrong.append(f"the {role} device's cases were never planned")
            elif self.stated[role] != cases:
                wrong.append(f"the guest planned for {role}: {' '.join(self.stated[role]) or '(none)'}; "
                             f"the table: {' '.join(cases) or '(none)'}")
        wrong += [f"the guest planned cases for {role}, which the table does not have"
                  for role in self.stated if role not in self.plan]
        wrong += [f"the plan for {role} came after the first case's report" for role in self.late_plans]
        planned = self.cases()
        for case in dict.fromkeys(planned):
            verdicts = self.reports.get(case, [])
            if not verdicts:
                wrong.append(f"{case} never reported")
            elif "ok" in verdicts and len(verdicts) > 1:
                wrong.append(f"{case} reported {len(verdicts)} times ({', '.join(verdicts)})")
            elif "FAIL" in verdicts:
                wrong.append(f"{case} failed")
        wrong += [f"{case} reported, but is in no plan" for case in self.reports if case not in planned]
        return wrong

    def reported(self):
        return sum(1 for case in dict.fromkeys(self.cases()) if self.reports.get(case))


class Console:
    """The guest's console, through QEMU's pipe chardev: whole lines out,
    one-line answers in."""

    def __init__(self, out_path, in_path, log_path):
        self.out = os.open(out_path, os.O_RDWR | os.O_NONBLOCK)
        self.input = os.open(in_path, os.O_RDWR)
        self.log = open(log_path, "a", encoding="utf-8", errors="replace")
        self.partial = b""
        # The start of a guest's line that a kernel message cut (kernel_cut).
        self.cut = ""

    def lines(self, deadline, alive):
        """Each line until DEADLINE (time.monotonic()) or until ALIVE()
        says the machine has stopped and nothing more came: the guest's
        lines whole, with any kernel message that came into one left out
        (the log keeps the console as it came)."""
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.out], [], [], 1)
            chunk = os.read(self.out, 65536) if readable else b""
            if not chunk:
                if not alive():
                    return
                continue
            self.partial += chunk
            *whole, self.partial = self.partial.split(b"\n")
            for raw in whole:
                line = raw.decode("utf-8", errors="replace").removesuffix("\r")
                self.log.write(line + "\n")
                self.log.flush()
                line, self.cut = self.cut + line, ""
                cut = kernel_cut(line)
                if cut is None:
                    yield line
                else:
                    self.cut = cut

    def answer(self, text):
        os.write(self.input, (text + "\n").encode())
