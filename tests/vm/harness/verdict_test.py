"""What a machine's run comes to (harness/verdict.py), from the guest's lines
as the console gives them, the table's plan, and the deadline.

    python3 -m unittest discover -s tests/vm/harness -p '*_test.py'
"""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import console, console_fixture, table, verdict  # noqa: E402

PLAN = {"main": ["case_default_settings", "case_found_otherwise"], "silent": ["case_two_at_once", "case_plain_opener"]}
STATED = ["vm: plan main: case_default_settings case_found_otherwise",
          "vm: plan silent: case_two_at_once case_plain_opener"]
OK = ["vm[case_default_settings]: ok   8250 on x86_64: exchange",
      "vm[case_found_otherwise]: ok   8250 on x86_64: 9600 8N1 after",
      "vm[case_two_at_once]: ok   8250 on x86_64: the second fails at the open",
      "vm[case_plain_opener]: ok   8250 on x86_64: cat is refused"]


def judged(lines, plan=None, host=()):
    run = verdict.Verdict(PLAN if plan is None else plan)
    # The harness states its own cases before the guest's first line.
    if host:
        run.host_planned(host)
    for line in lines:
        run.take(console.parse(line))
    return run


class VerdictTest(unittest.TestCase):
    def test_a_whole_run_passes(self):
        run = judged(["[    0.9] serial8250: ttyS3 at I/O 0x2e8"] + STATED + OK + ["vm: some figure", "vm: done"])
        self.assertEqual(run.failures(), [])
        self.assertEqual(run.status(), 0)

    def test_what_fails_the_machine(self):
        done = ["vm: done"]
        cases = {
            "a FAIL report": (STATED + OK[:3] + ["vm[case_plain_opener]: FAIL 8250 on x86_64: exited 1, not 255"]
                              + done, "case_plain_opener failed"),
            "a planned case that never reported": (STATED + OK[:2] + OK[3:] + done,
                                                    "case_two_at_once never reported"),
            "a case reported twice": (STATED + OK + OK[1:2] + done, "case_found_otherwise reported 2 times"),
            "a report not in the plan": (STATED + OK + ["vm[case_extra]: ok   x"] + done,
                                         "case_extra reported, but is in no plan"),
            "a failure outside any case": (STATED + ["vm: FAIL 8250 on x86_64: no port for the silent device"]
                                           + OK + done, "outside any case: FAIL 8250 on x86_64: no port"),
            "no vm: done (the deadline, or the machine stopped)": (STATED + OK,
                                                                    "never said its cases were done"),
            "the guest's plan without a role of the table's": (STATED[:1] + OK[:2] + done,
                                                               "the silent device's cases were never planned"),
        }
        for name, (lines, why) in cases.items():
            with self.subTest(name):
                run = judged(lines)
                self.assertEqual(run.status(), 1)
                self.assertTrue(any(why in wrong for wrong in run.failures()), run.failures())

    def test_an_empty_plan_fails_whatever_reports(self):
        for plan in ({}, {"main": [], "legacy": []}):
            with self.subTest(plan):
                run = judged(["vm: plan main:", "vm: plan legacy:", "vm: done"], plan)
                self.assertEqual(run.failures()[0], "the plan has no case")
                self.assertEqual(run.status(), 1)

    def test_the_harness_own_cases_and_faults(self):
        plan = dict(PLAN, host=["fast_device_heard"])
        run = judged(STATED + OK + ["vm: done"], plan, host=["fast_device_heard"])
        self.assertIn("fast_device_heard never reported", run.failures())
        run.host_report("fast_device_heard", "FAIL 8250 on x86_64: the device at 19200 heard only clean queries")
        self.assertEqual(run.failures(), ["fast_device_heard failed"])
        run = judged(STATED + OK + ["vm: done"])
        run.fault("the guest asked for @@ frobnicate, which the harness does not know")
        self.assertEqual(run.status(), 1)

    def test_the_8250_row_run_without_its_silent_port_fails(self):
        """The guest plans from the ports it was given; the table's plan
        is the row's, so a lost port shows."""
        plan = table.load()["x86_64-8250"].plan
        main = " ".join(plan["main"])
        lines = [f"vm: plan main: {main}", f"vm: plan fast: {' '.join(plan['fast'])}"]
        lines += [f"vm[{case}]: ok   x" for case in plan["main"] + plan["fast"]] + ["vm: done"]
        run = judged(lines, plan, host=plan["host"])
        run.host_report("fast_device_heard", "ok   x")
        self.assertIn("the silent device's cases were never planned", run.failures())
        self.assertIn("case_interrupted never reported", run.failures())

    def test_the_deadline_ends_a_run_that_never_finishes_and_fails_it(self):
        with tempfile.TemporaryDirectory() as folder:
            guest, out, answers = console_fixture.console_in(folder)
            writer = os.open(out, os.O_WRONLY)
            # Every case reported, but the guest hangs before saying done.
            os.write(writer, ("\n".join(STATED + OK) + "\n").encode())
            run = verdict.Verdict(PLAN)
            started = time.monotonic()
            for line in guest.lines(started + 2, lambda: True):
                run.take(console.parse(line))
            self.assertGreaterEqual(time.monotonic() - started, 2)
            self.assertEqual(run.tally.reported(), 4)
            self.assertEqual(run.failures(), ["the guest never said its cases were done (vm: done)"])
            os.close(writer)
            guest.log.close()


if __name__ == "__main__":
    unittest.main()
