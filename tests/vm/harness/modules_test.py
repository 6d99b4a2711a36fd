"""modules.py on the two ways Debian ships a kernel's modules: Debian 12's
plain .ko, Debian 13's .ko.xz with more built in (modules.builtin).

    python3 -m unittest discover -s tests/vm/harness -p '*_test.py'
"""
import lzma
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import modules  # noqa: E402


def make_tree(folder, depends, compressed, built_in=()):
    os.makedirs(os.path.join(folder, "kernel", "drivers"), exist_ok=True)
    for name, needs in depends.items():
        data = b"\x7fELF\0license=GPL\0depends=" + ",".join(needs).encode() + b"\0name=" + name.encode() + b"\0"
        path = os.path.join(folder, "kernel", "drivers", name + ".ko")
        if compressed:
            data = lzma.compress(data)
            path += ".xz"
        with open(path, "wb") as module:
            module.write(data)
    with open(os.path.join(folder, "modules.builtin"), "w", encoding="utf-8") as listed:
        listed.writelines(f"kernel/drivers/{name}.ko\n" for name in built_in)


class Debian13ModulesTest(unittest.TestCase):
    TREE = {"virtio_console": ["virtio_ring"], "virtio_ring": [], "ftdi_sio": ["usbserial"],
            "usbserial": ["usbcore"], "usbcore": [], "xhci-pci": ["usbcore"]}

    def test_order_and_what_the_guest_gets_whatever_the_packaging(self):
        # (compressed, built in, asked for, loaded in order)
        cases = [
            (False, (), ["virtio_console", "ftdi_sio"],
             ["virtio_ring", "virtio_console", "usbcore", "usbserial", "ftdi_sio"]),
            (True, (), ["virtio_console", "ftdi_sio"],
             ["virtio_ring", "virtio_console", "usbcore", "usbserial", "ftdi_sio"]),
            # Built in, and so are what it needs: nothing of it is loaded.
            (True, ("virtio_console", "virtio_ring"), ["virtio_console"], []),
            # Built in under one spelling, asked for under the other.
            (True, ("xhci-pci", "usbcore"), ["xhci_pci", "ftdi_sio"], ["usbserial", "ftdi_sio"]),
            (True, ("usbcore",), ["ftdi_sio"], ["usbserial", "ftdi_sio"]),
        ]
        for compressed, built_in, asked, loaded in cases:
            with self.subTest(compressed=compressed, built_in=built_in, asked=asked), \
                    tempfile.TemporaryDirectory() as folder:
                make_tree(folder, self.TREE, compressed, built_in)
                files = modules.in_order(folder, asked)
                guest = os.path.join(folder, "guest")
                os.mkdir(guest)
                self.assertEqual(modules.install(files, guest), loaded)
                for name in loaded:
                    with open(os.path.join(guest, name + ".ko"), "rb") as module:
                        self.assertTrue(module.read().startswith(b"\x7fELF\0"), name)

    def test_a_module_neither_built_in_nor_shipped_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            make_tree(folder, {"ftdi_sio": ["usbserial"]}, True)
            with self.assertRaisesRegex(modules.ModuleError, "module usbserial not in"):
                modules.in_order(folder, ["ftdi_sio"])


if __name__ == "__main__":
    unittest.main()
