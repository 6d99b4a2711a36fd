"""The VM harness's pieces, each alone, without QEMU: the table, the wiring,
the modules' order, the console protocol's check of the plan, the FTDI
trace's decoding. What the run comes to is verdict_test.py's; the guest's
own checks are guest_cases_test.py's.

    python3 -m unittest discover -s tests/vm/harness -p '*_test.py'
"""
import copy
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import boards, console, console_fixture, ftdi_trace, modules, table, wiring  # noqa: E402


class TableTest(unittest.TestCase):
    def test_every_row_of_machine_py_is_whole_and_wired(self):
        machines = table.load()
        for machine in machines.values():
            if machine.harness != "machine":
                continue
            with self.subTest(machine.machine):
                board = boards.BOARDS[machine.board]
                self.assertIn(machine.arch, boards.ARCHES)
                paths = {port.role: f"/dev/pts/{port.role}" for port in wiring.host_ports(machine)}
                wiring.options(machine, board, paths)
                for port in wiring.host_ports(machine):
                    wiring.device_options(port.role, machine.speed(port.role))

    def test_tests_and_machines_are_named_once(self):
        with open(table.TABLE, encoding="utf-8") as file:
            rows = json.load(file)["machines"]
        tests = [row["test"] for row in rows]
        self.assertEqual(len(tests), len(set(tests)))

    def test_a_row_that_lacks_a_column_or_a_speed_is_refused(self):
        with open(table.TABLE, encoding="utf-8") as file:
            row = json.load(file)["machines"][0]
        for broken in ({k: v for k, v in row.items() if k != "registers"},
                       dict(row, speeds={}), dict(row, registers="divisor"),
                       dict(row, gadget="acm"), dict(row, releases=[]), dict(row, releases=["buster"])):
            with self.subTest(broken), self.assertRaises(table.TableError):
                table.check_row(copy.deepcopy(broken))

    def test_a_row_whose_plan_does_not_fix_its_cases_is_refused(self):
        """The plan fixes what runs: a lost port, a port without a plan, an
        empty plan and a case planned twice are each refused by name."""
        with open(table.TABLE, encoding="utf-8") as file:
            row = next(row for row in json.load(file)["machines"] if row["machine"] == "x86_64-8250")
        table.check_row(copy.deepcopy(row))
        without_silent = copy.deepcopy(row)
        del without_silent["ports"]["silent"]
        cases = {
            "the silent port lost": (without_silent, "a plan but no port for silent"),
            "no ports at all": (dict(row, ports={}, speeds={}), "a plan but no port for main fast silent"),
            "no plan at all": (dict(row, plan={}), "no plan for main fast silent"),
            "a plan without a case": (dict(row, plan={"main": [], "fast": [], "silent": []}),
                                      "the plan has no case"),
            "no ports and no plan": (dict(row, ports={}, speeds={}, plan={}), "the plan has no case"),
            "a port without a plan": (dict(row, plan={k: v for k, v in row["plan"].items() if k != "fast"}),
                                      "no plan for fast"),
            "a case planned twice": (dict(row, plan=dict(row["plan"], fast=["case_interrupted"])),
                                     "planned twice: case_interrupted"),
            "no plan column": ({k: v for k, v in row.items() if k != "plan"}, "no column plan"),
        }
        for name, (broken, why) in cases.items():
            with self.subTest(name), self.assertRaisesRegex(table.TableError, why):
                table.check_row(copy.deepcopy(broken))

    def test_a_debian_roots_row_must_plan_its_systems_cases(self):
        """A systemd row is judged as every other: its plan has the cases of
        the system itself, and loses none of its ports' either."""
        with open(table.TABLE, encoding="utf-8") as file:
            row = next(row for row in json.load(file)["machines"] if row["harness"] == "systemd")
        table.check_row(copy.deepcopy(row))
        cases = {
            "no system cases": (dict(row, plan={k: v for k, v in row["plan"].items() if k != "systemd"}),
                                "no plan for systemd"),
            "the ttyS3 port lost": (dict(row, ports={k: v for k, v in row["ports"].items() if k != "legacy"}),
                                    "a plan but no port for legacy"),
        }
        for name, (broken, why) in cases.items():
            with self.subTest(name), self.assertRaisesRegex(table.TableError, why):
                table.check_row(copy.deepcopy(broken))


def machine_with(ports, gadget=""):
    return table.Machine({"machine": "m", "ports": ports, "gadget": gadget})


class WiringTest(unittest.TestCase):
    paths = {"main": "/dev/pts/1", "fast": "/dev/pts/2", "silent": "/dev/pts/3"}

    def test_isa_ports_beside_the_pc_console(self):
        options = wiring.options(machine_with({"main": "ttyS3@isa:3"}), boards.BOARDS["pc"], self.paths)
        self.assertEqual(options, ["-device", "isa-serial,index=0,chardev=console",
                                   "-chardev", "serial,id=main,path=/dev/pts/1",
                                   "-device", "isa-serial,index=3,chardev=main"])

    def test_a_boards_uarts_in_their_order_with_its_console(self):
        options = wiring.options(machine_with({"main": "ttyPS0@uart:0"}), boards.BOARDS["xlnx-zcu102"],
                                 self.paths)
        self.assertEqual(options[-4:], ["-serial", "chardev:main", "-serial", "chardev:console"])

    def test_a_gap_in_the_uarts_is_refused(self):
        with self.assertRaises(wiring.WiringError):
            wiring.options(machine_with({"main": "ttyS2@uart:2"}), boards.BOARDS["orangepi-pc"], self.paths)

    def test_four_port_card_gets_one_device(self):
        options = wiring.options(machine_with({"main": "ttyS3@pci-serial-4x:3:2", "silent": "ttyS2@pci-serial-4x:3:1"}),
                                 boards.BOARDS["pc"], self.paths)
        self.assertIn("pci-serial-4x,addr=3,chardev1=silent,chardev2=main", options)

    def test_adapters_on_xhci_and_what_is_pulled(self):
        machine = machine_with({"main": "usb:1", "silent": "usb:3"})
        options = wiring.options(machine, boards.BOARDS["virt"], self.paths)
        self.assertEqual(options[:2], ["-device", "qemu-xhci,id=xhci"])
        self.assertIn("usb-serial,bus=xhci.0,port=3,chardev=silent,id=adapter-silent,serial=FTSILENT", options)
        self.assertEqual(wiring.usb_pull(machine), "adapter-silent")
        self.assertEqual(wiring.usb_pull(machine_with({"main": "gadget"}, gadget="acm")), "gadget")
        self.assertEqual(wiring.usb_pull(machine_with({"main": "ttyS3@isa:3"})), "")

    def test_an_unknown_wire_or_role_is_refused(self):
        with self.assertRaises(wiring.WiringError):
            wiring.options(machine_with({"main": "ttyS3@spi:0"}), boards.BOARDS["pc"], self.paths)
        with self.assertRaises(wiring.WiringError):
            wiring.device_options("pieces", 9600)


class ModulesTest(unittest.TestCase):
    def tree(self, folder, depends):
        for name, needs in depends.items():
            os.makedirs(os.path.join(folder, "kernel"), exist_ok=True)
            with open(os.path.join(folder, "kernel", name + ".ko"), "wb") as module:
                module.write(b"\x7fELF\0license=GPL\0depends=" + ",".join(needs).encode() + b"\0name=x\0")

    def test_each_module_after_what_it_depends_on_each_once(self):
        with tempfile.TemporaryDirectory() as folder:
            self.tree(folder, {"ftdi_sio": ["usbserial", "usbcore"], "usbserial": ["usbcore"],
                               "usbcore": ["usb-common"], "usb-common": [], "xhci-pci": ["usbcore"]})
            names = [os.path.basename(path)[:-3] for path in modules.in_order(folder, ["xhci_pci", "ftdi_sio"])]
            self.assertEqual(names, ["usb-common", "usbcore", "xhci-pci", "usbserial", "ftdi_sio"])

    def test_a_missing_module_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            self.tree(folder, {"ftdi_sio": ["usbserial"]})
            with self.assertRaisesRegex(modules.ModuleError, "module usbserial not in"):
                modules.in_order(folder, ["ftdi_sio"])


class TallyTest(unittest.TestCase):
    """The plan is the host's; the guest's lines are checked against it."""

    plan = {"main": ["a", "b"], "silent": ["c"]}
    stated = ["vm: plan main: a b", "vm: plan silent: c"]

    def tally(self, lines, plan=None):
        tally = console.Tally(self.plan if plan is None else plan)
        for line in lines:
            said = console.parse(line)
            if said.kind == "plan":
                tally.planned(said.case, said.words)
            elif said.kind == "report":
                tally.report(said.case, said.text)
        return tally

    def test_every_case_once(self):
        tally = self.tally(self.stated + ["vm[a]: ok   x", "vm[b]: ok   x", "vm[c]: ok   x"])
        self.assertEqual(tally.failures(), [])
        self.assertEqual(tally.reported(), 3)

    def test_what_fails_the_machine(self):
        ok = ["vm[a]: ok   x", "vm[b]: ok   x", "vm[c]: ok   x"]
        cases = {
            "a case that failed, saying two things": (
                self.stated + ["vm[a]: ok   x", "vm[b]: FAIL x: y", "vm[b]: FAIL x: z", "vm[c]: ok   x"],
                ["b failed"]),
            "a case never reported": (self.stated + ok[:2], ["c never reported"]),
            "a case reported twice": (self.stated + ok[:1] + ok, ["a reported 2 times (ok, ok)"]),
            "a role never planned": (self.stated[:1] + ok, ["the silent device's cases were never planned"]),
            "a plan after a report": (self.stated[:1] + ok[:1] + self.stated[1:] + ok[1:],
                                      ["the plan for silent came after the first case's report"]),
            "a report in no plan": (self.stated + ok + ["vm[d]: ok   x"], ["d reported, but is in no plan"]),
            # The guest plans from its ports: a lost port is a lost role.
            "the guest planning less than the table": (
                ["vm: plan main: a", "vm: plan silent: c", "vm[a]: ok   x", "vm[c]: ok   x"],
                ["the guest planned for main: a; the table: a b", "b never reported"]),
            "a role the table does not have": (self.stated + ["vm: plan fast: d"] + ok,
                                                ["the guest planned cases for fast, which the table does not have"]),
        }
        for name, (lines, wrong) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.tally(lines).failures(), wrong)

    def test_a_plan_without_a_case_fails(self):
        for plan, lines in (({}, []), ({"main": []}, ["vm: plan main:"])):
            with self.subTest(plan):
                self.assertEqual(self.tally(lines, plan).failures(), ["the plan has no case"])

    def test_lines_of_the_protocol(self):
        self.assertEqual(console.parse("vm[case_x]: FAIL d on a: why").case, "case_x")
        self.assertEqual(console.parse("vm: plan legacy:").words, ())
        self.assertEqual(console.parse("vm: FAIL d on a: no port").kind, "fail")
        self.assertEqual(console.parse("@@ count bench-probe-9600-8N1").words, ("count", "bench-probe-9600-8N1"))
        self.assertEqual(console.parse("[    1.0] serial8250: ttyS3").kind, "other")

    def test_the_guests_lines_after_what_a_console_puts_before_them(self):
        # systemd 257's console: ESC[!p (a soft reset), ESC[?7h (line wrap),
        # then the plan; or the end of a kernel line on the same line.
        cases = {
            "\x1b[!p\x1b[?7hvm: plan main: a b": ("plan", "main", ("a", "b")),
            "\x1b]0;title\x07\x1b[0mvm[a]: ok   x": ("report", "a", ()),
            "[    2.5] random: crng init donevm[a]: FAIL x: y": ("report", "a", ()),
            "\x1b[?25l\rvm: done": ("done", "", ()),
            "\x1b[1m@@ count w": ("request", "", ("count", "w")),
        }
        for line, (kind, case, words) in cases.items():
            with self.subTest(line):
                said = console.parse(line)
                self.assertEqual((said.kind, said.case, said.words), (kind, case, words))
        self.assertEqual(console.parse("\x1b[?7hvm[a]: ok   x: y").text, "ok   x: y")


class ConsoleTest(unittest.TestCase):
    def test_whole_lines_out_and_answers_in_through_the_pipes(self):
        with tempfile.TemporaryDirectory() as folder:
            guest, out, answers = console_fixture.console_in(folder)
            writer = os.open(out, os.O_WRONLY)
            # A line cut in two, a console's CR LF, and a last line without
            # its end, which is not yet a line. The cut line's start comes
            # in the same write as the first line, which one read takes
            # whole: its end is written only once that line is out, so the
            # line reaches the reader in two reads.
            os.write(writer, b"vm: plan main: a\r\nvm[a]: o")
            seen = []
            for line in guest.lines(time.monotonic() + 30, lambda: len(seen) < 3):
                seen.append(line)
                if len(seen) == 1:
                    os.write(writer, b"k   x\n@@ count w\npartial")
                if line.startswith("@@"):
                    guest.answer("2 (reset 2)")
            self.assertEqual(seen, ["vm: plan main: a", "vm[a]: ok   x", "@@ count w"])
            reader = os.open(answers, os.O_RDONLY | os.O_NONBLOCK)
            self.assertEqual(os.read(reader, 100), b"2 (reset 2)\n")
            with open(os.path.join(folder, "console.log"), encoding="utf-8") as log:
                self.assertEqual(log.read().splitlines(), seen)
            os.close(writer)
            os.close(reader)

    def test_a_kernel_message_inside_a_guests_line_is_left_out(self):
        # The message at the end of the guest's line, before its end of
        # line; in its middle; two in a row; and a kernel line that a
        # guest's line follows, which is not a cut.
        usb = b"[    4.714808] usb 1-1: new full-speed USB device number 2 using xhci_hcd\r\n"
        console_text = (b"vm: booted Linux 6.1.0-50-arm64" + usb + b"\r\n"
                        + b"vm: plan main: a" + usb + b" b\r\n"
                        + b"vm[a]: ok" + usb + usb + b"   x\n"
                        + b"[    5.000001] random: crng init donevm[b]: ok   y\n")
        with tempfile.TemporaryDirectory() as folder:
            guest, out, answers = console_fixture.console_in(folder)
            writer = os.open(out, os.O_WRONLY)
            os.write(writer, console_text)
            seen = [console.parse(line) for line in guest.lines(time.monotonic() + 30, lambda: False)]
            self.assertEqual([(said.kind, said.text) for said in seen],
                             [("say", "booted Linux 6.1.0-50-arm64"), ("plan", ""), ("report", "ok   x"),
                              ("report", "ok   y")])
            self.assertEqual(seen[1].words, ("a", "b"))
            with open(os.path.join(folder, "console.log"), encoding="utf-8") as log:
                self.assertEqual(log.read(), console_text.decode().replace("\r\n", "\n"))
            os.close(writer)

    def test_the_deadline_ends_a_silent_console(self):
        with tempfile.TemporaryDirectory() as folder:
            guest, out, answers = console_fixture.console_in(folder)
            self.assertEqual(list(guest.lines(time.monotonic() + 1.5, lambda: True)), [])


class FtdiTraceTest(unittest.TestCase):
    lines = [
        "usb_serial_handle_control dev 1:1 got control 0x4000, value 0x0000",
        "usb_serial_handle_control dev 1:1 got control 0x4003, value 0x4138",
        "usb_serial_set_baud dev 1:1 baud rate 19200",
        "usb_serial_set_data dev 1:1 parity E, data bits 7, stop bits 2",
        "usb_serial_handle_control dev 1:1 got control 0x4003, value 0x4138",
        "usb_serial_set_baud dev 1:1 baud rate 9600",
        "usb_serial_handle_control dev 1:1 got control 0x4004, value 0x0008",
        "usb_serial_set_data dev 1:1 parity N, data bits 8, stop bits 1",
        "usb_serial_handle_control dev 1:1 got control 0x40ff, value 0x0000",
    ]

    def test_requests_by_kind_in_the_order_of_their_numbers(self):
        self.assertEqual(ftdi_trace.requests(self.lines), "5 (reset 1, baud-rate 2, data-format 1, 0x40ff 1)")
        self.assertEqual(ftdi_trace.requests([]), "0 ()")

    def test_the_last_line_asked_for(self):
        self.assertEqual(ftdi_trace.last_line(self.lines), "9600, parity N, data bits 8, stop bits 1")
        self.assertEqual(ftdi_trace.last_line(self.lines[:4]), "19200, parity E, data bits 7, stop bits 2")
        self.assertEqual(ftdi_trace.last_line([]), "no speed, no format")

    def test_a_window_is_the_lines_between_its_marks(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "trace")
            trace = ftdi_trace.Trace(path, folder)
            trace.begin("before-any")
            with open(path, "w", encoding="utf-8") as file:
                file.write("\n".join(self.lines[:4]) + "\n")
            trace.begin("second")
            with open(path, "a", encoding="utf-8") as file:
                file.write("\n".join(self.lines[4:]) + "\n")
            trace.end("second")
            self.assertEqual(trace.window("second"), self.lines[4:])
            self.assertEqual(trace.window("never-ended"), [])
            with open(os.path.join(folder, "trace-second"), encoding="utf-8") as kept:
                self.assertEqual(kept.read().splitlines(), self.lines[4:])


if __name__ == "__main__":
    unittest.main()
