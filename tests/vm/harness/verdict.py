"""What one machine's run comes to: the machine passes only when the guest
stated the table's plan, every planned case reported exactly once and
none failed, nothing failed outside a case, and the guest said its cases
were done before the deadline. machine.py feeds it every line the guest
printed and the harness's own findings; its verdict is the machine's.
"""
from harness import console


class Verdict:
    def __init__(self, plan):
        """PLAN: the reports the machine must give, by role (the machine
        table's, with the harness's own under "host")."""
        self.tally = console.Tally(plan)
        self.outside = []  # failures outside any case, the guest's or the harness's
        self.finished = False

    def take(self, said):
        """One parsed line of the guest's (console.parse)."""
        if said.kind == "report":
            self.tally.report(said.case, said.text)
        elif said.kind == "plan":
            self.tally.planned(said.case, said.words)
        elif said.kind == "fail":
            self.outside.append(f"outside any case: {said.text}")
        elif said.kind == "done":
            self.finished = True

    def host_planned(self, cases):
        """The harness's own cases, which it runs on the host."""
        self.tally.planned("host", cases)

    def host_report(self, case, text):
        self.tally.report(case, text)

    def fault(self, text):
        """A failure the harness found outside any case."""
        self.outside.append(text)

    def failures(self):
        """Why the machine fails, one line each; none when it passes."""
        wrong = list(self.outside)
        if not self.finished:
            wrong.append("the guest never said its cases were done (vm: done)")
        return wrong + self.tally.failures()

    def status(self):
        return 1 if self.failures() else 0
