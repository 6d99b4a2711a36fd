"""What QEMU boots for a machine: the kernel, its initramfs and command
line, the memory and CPUs, the disks. machine.py makes one for the busybox
guest; debian_root.py for a Debian root with its own systemd."""
import dataclasses


@dataclasses.dataclass(frozen=True)
class Boot:
    kernel: str
    initrd: str
    append: str
    memory: int
    cpus: int
    options: tuple = ()  # QEMU's, beside the board's and the ports'
    dtb_dir: str = ""  # where the board's device tree is, if it has one
    # The kernel's release, where the guest must say it booted that one
    # ("vm: booted Linux RELEASE").
    kernel_release: str = ""
