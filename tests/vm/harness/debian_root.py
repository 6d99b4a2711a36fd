"""Booting a Debian root with its own systemd as PID 1, for the rows whose
harness is "systemd": the root tests/vm/systemd/root.sh makes once for the
row's release, the row's .deb and tests/vm/systemd/cases.sh on a second
disk, which the root's vm-cases.service unpacks and runs on the console.
The root's image is never written: the guest's writes go to a snapshot."""
import glob
import io
import os
import shlex
import subprocess
import tarfile

from harness import booting

SYSTEMD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "systemd")

class Unavailable(Exception):
    """What the machine needs cannot be had here: a skip, saying why."""


class Broken(Exception):
    """What the build gave the machine is not what it must be."""


def make_root(cache, release):
    """The release's root, made once: its folder (root.img, vmlinuz,
    initrd)."""
    os.makedirs(cache, exist_ok=True)
    made = subprocess.run(["flock", os.path.join(cache, f"systemd-{release}-amd64.lock"),
                           os.path.join(SYSTEMD, "root.sh"), cache, release],
                          stdout=subprocess.DEVNULL, check=False)
    base = os.path.join(cache, f"systemd-{release}-amd64")
    if made.returncode == 77:
        try:
            with open(os.path.join(base, "unavailable"), encoding="utf-8") as why:
                raise Unavailable(why.read().strip())
        except FileNotFoundError:
            raise Unavailable(f"making the {release} root was not possible") from None
    if made.returncode != 0:
        raise Broken(f"root.sh {release} failed with status {made.returncode}")
    done = glob.glob(os.path.join(base, "*", "done"))
    if len(done) != 1:
        raise Broken(f"{len(done)} {release} roots in {base}, not one")
    return os.path.dirname(done[0])


def payload(path, deb, settings):
    """The second disk: a tar of the .deb, the cases and their settings."""
    with tarfile.open(path, "w") as tar:
        tar.add(deb, arcname="probe.deb")
        tar.add(os.path.join(SYSTEMD, "cases.sh"), arcname="cases.sh")
        text = "".join(f"{name}={shlex.quote(str(value))}\n" for name, value in settings.items()).encode()
        info = tarfile.TarInfo("settings")
        info.size = len(text)
        tar.addfile(info, io.BytesIO(text))


def prepare(machine, release, cache, work, packages, console_append, settings):
    """What QEMU boots for MACHINE: RELEASE's root with the .deb from
    PACKAGES (the folder the package build left it in) and SETTINGS (the
    bounds the cases keep) beside the cases."""
    if not packages:
        raise Unavailable("no package build for the .deb (it needs dpkg-shlibdeps and file: "
                          "Debian's dpkg-dev and file)")
    debs = sorted(glob.glob(os.path.join(packages, f"probe_*_{machine.arch}.deb")))
    if len(debs) != 1:
        raise Broken(f"{len(debs)} probe_*_{machine.arch}.deb in {packages}, not one")
    root = make_root(cache, release)
    disk = os.path.join(work, "payload.tar")
    payload(disk, debs[0], settings)
    return booting.Boot(
        kernel=os.path.join(root, "vmlinuz"), initrd=os.path.join(root, "initrd"),
        append=f"{console_append} root=/dev/vda rw quiet systemd.show_status=false panic=-1",
        memory=1024, cpus=2,
        options=("-drive", f"file={os.path.join(root, 'root.img')},format=raw,if=virtio,snapshot=on",
                 "-drive", f"file={disk},format=raw,if=virtio,readonly=on"))
