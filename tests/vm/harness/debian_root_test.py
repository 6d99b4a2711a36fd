"""The Debian root's pieces, without QEMU: how its console's lines are
read, and what its second disk gives the cases.

    python3 -m unittest discover -s tests/vm/harness -p '*_test.py'
"""
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import console, debian_root, table  # noqa: E402


class GuestLineTest(unittest.TestCase):
    def test_lines(self):
        cases = [
            # What systemd 257 writes where it opens the console for the
            # cases' service, before their first line.
            ("\x1b[!p\x1b]104\x07\x1b[?7hvm: plan main: a b", "plan", "main"),
            ("\x1b[!p\x1b[?7h\x1b[0mvm[case_one]: ok   on: case_one: fine", "report", "case_one"),
            ("\x1bcvm: done", "done", ""),
            # Whatever a console put before the guest's line on the same line.
            ("[   12.5] random: crng init done vm[x]: FAIL on: x: why", "report", "x"),
            ("vm[x]: ok   on: x: as it is", "report", "x"),
            # The kernel's and systemd's own lines stay theirs.
            ("kvm: no hardware support", "other", ""),
            ("\x1b[0;32m  OK  \x1b[0m] Started systemd-udevd.service", "other", ""),
        ]
        for raw, kind, case in cases:
            with self.subTest(raw=raw):
                said = console.parse(raw)
                self.assertEqual(said.kind, kind)
                self.assertEqual(said.case, case)

    def test_escapes_gone_from_the_text(self):
        said = console.parse("\x1b]0;title\x1b\\vm[c]: ok   on: c: \x1b[1mbold\x1b[0m")
        self.assertEqual(said.text, "ok   on: c: bold")


class PayloadTest(unittest.TestCase):
    def test_settings_read_back_by_sh(self):
        with tempfile.TemporaryDirectory() as work:
            deb = os.path.join(work, "probe_1.0_amd64.deb")
            with open(deb, "wb") as file:
                file.write(b"the package")
            disk = os.path.join(work, "payload.tar")
            debian_root.payload(disk, deb, {"BOUND": 60, "ON": "systemd (trixie) on x86_64; it's $HOME"})
            with tarfile.open(disk) as tar:
                self.assertEqual(sorted(tar.getnames()), ["cases.sh", "probe.deb", "settings"])
                self.assertEqual(tar.extractfile("probe.deb").read(), b"the package")
                with open(os.path.join(work, "settings"), "wb") as file:
                    file.write(tar.extractfile("settings").read())
            said = subprocess.run(["sh", "-c", '. ./settings; printf "%s|%s" "$BOUND" "$ON"'], cwd=work,
                                  capture_output=True, text=True, check=True)
            self.assertEqual(said.stdout, "60|systemd (trixie) on x86_64; it's $HOME")


class PrepareTest(unittest.TestCase):
    def machine(self):
        return table.load()["x86_64-systemd"]

    def test_no_package_build_is_a_skip(self):
        with tempfile.TemporaryDirectory() as work:
            with self.assertRaisesRegex(debian_root.Unavailable, "no package build"):
                debian_root.prepare(self.machine(), "trixie", work, work, "", "console=ttyS0", {})

    def test_one_deb_or_it_is_broken(self):
        for debs in ([], ["probe_1.0_amd64.deb", "probe_1.1_amd64.deb"]):
            with self.subTest(debs=debs), tempfile.TemporaryDirectory() as work:
                for name in debs:
                    open(os.path.join(work, name), "w", encoding="utf-8").close()
                with self.assertRaisesRegex(debian_root.Broken, f"{len(debs)} probe_"):
                    debian_root.prepare(self.machine(), "trixie", work, work, work, "console=ttyS0", {})


if __name__ == "__main__":
    unittest.main()
