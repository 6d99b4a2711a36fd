"""QEMU's options for each board, and each architecture's QEMU.

A board gives the machine its CPU, memory, console and device tree; the
ports' own options are wiring.py's. A device tree is the kernel package's
own, changed with fdtput where QEMU's board needs it.
"""
import dataclasses
import os
import subprocess

from harness import table


@dataclasses.dataclass(frozen=True)
class Arch:
    qemu: str
    read_syscall: int  # read()'s number, as /proc/PID/syscall shows it


ARCHES = {
    "amd64": Arch("qemu-system-x86_64", 0),
    "arm64": Arch("qemu-system-aarch64", 63),
    "armhf": Arch("qemu-system-arm", 3),
}


@dataclasses.dataclass(frozen=True)
class Board:
    options: tuple  # QEMU's, before the console's and the ports'
    console: str  # the guest's console node
    # Where the console is wired (wiring.py's forms), or "virtio".
    console_wire: str
    named: bool = True  # whether the results name the board
    append: str = "iomem=relaxed"  # the kernel's command line, beside the console
    console_module: str = ""  # the module that makes the console, for a failure's words
    memory: int = 256
    cpus: int = 1
    modules: tuple = ()  # its own modules, before the machine's
    device_tree: str = ""  # the kernel package's, under usr/lib/linux-image-VERSION
    # fdtput's arguments, each after the tree's path; "-d" deletes those of
    # the properties the node has (one release's tree has some, one not).
    tree_edits: tuple = ()
    # (the first kernel, the first QEMU, why): a kernel from that release on
    # needs a QEMU from that one on, or the machine cannot be run.
    needs_qemu: tuple = ()


BOARDS = {
    # The kernel's ELF image boots through PVH (boot.py): no firmware.
    # no_timer_check: a host busy enough stalls the guest through the
    # kernel's timer check at boot, which then panics ("IO-APIC + timer
    # doesn't work!"; seen on two cores, Debian 13's kernel under TCG).
    "pc": Board(("-M", "pc", "-cpu", "qemu64"), "ttyS0", "isa:0", named=False, append="no_timer_check"),
    # The PL011 stays free for the cases: the console is a virtio one.
    "virt": Board(("-M", "virt", "-cpu", "cortex-a57", "-device", "virtio-serial-device"),
                  "hvc0", "virtio", named=False, console_module="virtio_console",
                  modules=("virtio_mmio", "virtio_console")),
    # i.MX 6UltraLite EVK: UART1 (ttymxc0) the console. The EVK's tree has
    # UART1 and UART2; UART3 needs only switching on.
    "mcimx6ul-evk": Board(("-M", "mcimx6ul-evk"), "ttymxc0", "uart:0",
                          device_tree="imx6ul-14x14-evk.dtb",
                          tree_edits=(("-t", "s", "/soc/bus@2100000/serial@21ec000", "status", "okay"),),
                          needs_qemu=((6, 2), (8, 1),
                                      "QEMU before 8.1 never sets the i.MX UART's WAKE bit, which the imx "
                                      "driver after Linux 6.1 takes for an RX flood (\"RX flood detected: soft "
                                      "reset\"): the UART is reset and what came is lost, the harness's "
                                      "answers on the console too")),
    # Orange Pi PC (Allwinner H3), with its four cores and its 1 GiB, as the
    # board: UART0 the console. The board's tree uses UART0 only.
    "orangepi-pc": Board(("-M", "orangepi-pc"), "ttyS0", "uart:0", memory=1024, cpus=4,
                         device_tree="sun8i-h3-orangepi-pc.dtb",
                         tree_edits=tuple(("-t", "s", f"/soc/serial@{uart}", "status", "okay")
                                          for uart in ("1c28400", "1c28800", "1c28c00"))),
    # Zynq UltraScale+ ZCU102: UART1 the console. Its UARTs' clocks, power
    # domains, pins and (in Debian 13's tree) resets come from the platform
    # firmware, which QEMU has not: a fixed 50 MHz clock instead, and none of
    # the rest. With its resets left in, 6.12's xuartps waits for ever for
    # the firmware's reset controller: no console, and init ends.
    "xlnx-zcu102": Board(("-M", "xlnx-zcu102"), "ttyPS1", "uart:1",
                         device_tree="xilinx/zynqmp-zcu102-rev1.0.dtb",
                         tree_edits=(("-c", "/uart-clock"),
                                     ("-t", "s", "/uart-clock", "compatible", "fixed-clock"),
                                     ("-t", "u", "/uart-clock", "#clock-cells", "0"),
                                     ("-t", "u", "/uart-clock", "clock-frequency", "50000000"),
                                     ("-t", "x", "/uart-clock", "phandle", "0xfff0"))
                         + tuple(edit for uart in ("ff000000", "ff010000") for edit in (
                             ("-t", "x", f"/axi/serial@{uart}", "clocks", "0xfff0", "0xfff0"),
                             ("-d", f"/axi/serial@{uart}", "power-domains", "pinctrl-0",
                              "pinctrl-names", "resets")))),
    # Raspberry Pi 3 Model B, with its four cores and its 1 GiB: the mini
    # UART the console. As dtoverlay=disable-bt does on a Pi 3, the PL011 is
    # the header's, not the Bluetooth chip's, and only then does the kernel
    # make ttyAMA0. The watchdog's driver is what powers the board off.
    "raspi3b": Board(("-M", "raspi3b"), "ttyS1", "uart:1", memory=1024, cpus=4,
                     modules=("bcm2835_wdt",), device_tree="broadcom/bcm2837-rpi-3-b.dtb",
                     tree_edits=(("-r", "/soc/serial@7e201000/bluetooth"),)),
}


def version(text):
    """The first two numbers of a version: "6.12.117+deb13-armmp" is (6, 12)."""
    numbers = text.split("-")[0].split("+")[0].split(".")
    return tuple(int(number) for number in numbers[:2])


def qemu_version(qemu):
    """QEMU's version, from its --version ("QEMU emulator version 7.2.22 ...")."""
    words = subprocess.run([qemu, "--version"], capture_output=True, text=True, check=True).stdout.split()
    return words[words.index("version") + 1]


def unsupported(board, kernel_release, qemu):
    """Why BOARD cannot be run on this kernel with this QEMU (their
    versions), or "" where it can."""
    if not board.needs_qemu:
        return ""
    kernel_from, qemu_from, why = board.needs_qemu
    if version(kernel_release) >= kernel_from and version(qemu) < qemu_from:
        return f"Linux {kernel_release} on QEMU {qemu}: {why}"
    return ""


def needing_newer_qemu(machines):
    """The CTest names of the machines whose board needs a newer QEMU for
    their release's kernel (needs_qemu): a host whose QEMU is older skips
    them, so CI runs them where QEMU is new enough."""
    return [f"{machine.test}_{release}" for machine in machines.values()
            if machine.harness == "machine" and BOARDS[machine.board].needs_qemu
            for release in machine.releases
            if version(table.RELEASE_KERNELS[release]) >= BOARDS[machine.board].needs_qemu[0]]


def kernel(arch, system):
    """The kernel to boot: on amd64 the ELF image fetch-system.sh unpacked
    beside SYSTEM (PVH, seconds faster than the bzImage), else the
    package's own."""
    boot = os.path.join(system, "boot")
    packaged = os.path.join(boot, next(name for name in sorted(os.listdir(boot))
                                       if name.startswith("vmlinuz-")))
    elf = os.path.join(os.path.dirname(system), "vmlinux")
    return elf if arch == "amd64" and os.path.isfile(elf) else packaged


def device_tree(board, dtb_dir, work):
    """The board's device tree, copied into WORK and edited; QEMU's options
    for it (none for a board without one)."""
    if not board.device_tree:
        return []
    tree = os.path.join(work, "board.dtb")
    with open(os.path.join(dtb_dir, board.device_tree), "rb") as source, open(tree, "wb") as copy:
        copy.write(source.read())
    for edit in board.tree_edits:
        option, rest = edit[0], edit[1:]
        if option == "-d":
            found = subprocess.run(["fdtget", "-p", tree, rest[0]], check=True, capture_output=True,
                                   text=True).stdout.split()
            rest = (rest[0], *(name for name in rest[1:] if name in found))
            if len(rest) == 1:
                continue
        if option == "-t":
            command = ["fdtput", "-t", rest[0], tree, *rest[1:]]
        else:
            command = ["fdtput", option, tree, *rest]
        subprocess.run(command, check=True)
    return ["-dtb", tree]


def console_options(board, console_pipe):
    """The console's options where it is not one of the board's UARTs."""
    options = ["-chardev", f"pipe,id=console,path={console_pipe}"]
    if board.console_wire == "virtio":
        options += ["-device", "virtconsole,chardev=console"]
    return options


def append(board):
    return " ".join(word for word in (f"console={board.console}", board.append) if word)
