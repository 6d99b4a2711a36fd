#!/usr/bin/python3
"""Prints the CTest names of the VM machines whose board needs a newer QEMU
for their release's kernel than some hosts have (harness/boards.py,
needs_qemu), one a line: CI runs them in a Debian root whose QEMU is new
enough.

    newer-qemu-machines.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import boards, table  # noqa: E402

if __name__ == "__main__":
    for test in boards.needing_newer_qemu(table.load()):
        print(test)
