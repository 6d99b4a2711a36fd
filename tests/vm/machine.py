#!/usr/bin/python3
"""Boots one test machine in QEMU on a Debian release's stock kernel and busybox, with
the shipped static probe, and runs the cases of tests/vm/guest/cases.sh
there on the machine's serial driver.

Each of the guest's ports is backed on the host by its own simulated device,
through QEMU's host-tty backend, which hands the guest's speed and stop bits
on to the device's pseudo-terminal; on the gadget machines the device is a
USB gadget in the guest itself (tests/vm/guest/gadget.sh), played by a
program of ours. The guest states its plan, the cases of each of its
devices, before the first case, which must be the plan the machine table
fixes for the row; the machine passes only when every planned case
reported exactly once and none failed (harness/verdict.py decides).
Exits 0 then, 1 otherwise, and 77 (a skip) where QEMU or the system to
boot cannot be had, saying why.

    machine.py MACHINE RELEASE CACHE WORK PROBE BASELINE SIMULATOR [GUEST_PROGRAMS]

MACHINE is a row of tests/vm/machines.json; RELEASE one of the row's
releases, the Debian release whose kernel it boots; CACHE is where fetch-system.sh
keeps the system it boots; WORK is emptied first; GUEST_PROGRAMS is the
folder of the architecture's static programs for the guest (the gadgets'
device programs), each copied into the guest's /bin. A row whose harness is
"systemd" boots a Debian root instead (harness/debian_root.py): its PROBE is
the folder of the .deb, its BASELINE empty.

The pieces, each of one job: harness/table.py (the machine table),
harness/boards.py (QEMU's options per board), harness/booting.py (what QEMU
boots), harness/debian_root.py (the systemd machines' Debian root),
harness/wiring.py (the ports' wiring), harness/modules.py (the modules'
order), harness/console.py (the console protocol and the plan's check),
harness/verdict.py (what the run comes to), harness/ftdi_trace.py (what the
FTDI adapter was asked).
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from harness import boards, booting, console, debian_root, ftdi_trace, modules, table, verdict, wiring  # noqa: E402

# Each bound on a wait only ends a broken run, and is wide over what was
# measured with the host busy twice over (doc/vm-tests.md has the figures):
# no working run on a slow, shared machine meets one. Every program a case
# starts, and every single wait in the guest (a device node, a port let go),
# ends within WAIT_BOUND seconds; udevd's start and each of its
# trigger-and-settle rounds, by far the slowest under TCG, within
# UDEV_BOUND; a machine that does not finish its cases within BOOT_DEADLINE
# fails.
WAIT_BOUND = 60
UDEV_BOUND = 300
BOOT_DEADLINE = 900

# Whatever ends this harness, even SIGKILL, ends QEMU and the devices too.
ORPHAN_PROOF = ["setpriv", "--pdeathsig", "KILL", "--"]


class Skip(Exception):
    pass


class Failed(Exception):
    pass


def arguments(argv):
    if len(argv) not in (8, 9):
        sys.exit("usage: machine.py MACHINE RELEASE CACHE WORK PROBE BASELINE SIMULATOR [GUEST_PROGRAMS]")
    names = ["machine", "release", "cache", "work", "probe", "baseline", "simulator", "guest_programs"]
    given = dict(zip(names, argv[1:]))
    for path in ("cache", "work", "probe", "baseline", "guest_programs"):
        if given.get(path):
            given[path] = os.path.abspath(given[path])
    given["simulator"] = os.path.realpath(given["simulator"])
    given.setdefault("guest_programs", "")
    return given


def shown_on(machine, board, release):
    """What the results say they ran on: the board too, where it is one."""
    arch = machine.machine.split("-")[0]
    if machine.harness == "systemd":
        return f"systemd ({release}) on {arch}"
    return f"{machine.driver} on {arch}" + (f" ({machine.board})" if board.named else "")


class Processes:
    """Every process started, ended when the harness ends."""

    def __init__(self):
        self.started = []

    def start(self, command, **options):
        process = subprocess.Popen(ORPHAN_PROOF + command, **options)
        self.started.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
        process.wait()

    def stop_all(self):
        for process in self.started:
            if process.poll() is None:
                process.terminate()
        for process in self.started:
            process.wait()


def start_device(processes, given, port, speed):
    """One simulator on its own pseudo-terminal: its process and its port."""
    folder = os.path.join(given["work"], f"device-{port.role}")
    os.makedirs(folder)
    command = [given["simulator"], "--folder", folder, "--record",
               os.path.join(given["work"], f"record-{port.role}"),
               "--give-up-after", str(BOOT_DEADLINE + 30)] + wiring.device_options(port.role, speed)
    device = processes.start(command, stdout=subprocess.PIPE)
    ready, _, _ = select.select([device.stdout], [], [], WAIT_BOUND)
    line = device.stdout.readline().decode() if ready else ""
    if not line.startswith("ready "):
        raise Failed(f"the {port.role} device did not start")
    return device, line[len("ready "):].strip()


def make_root(given, machine, system, root):
    """The guest's files: busybox, probe, the C baseline, the init and the
    cases, and for a udev or gadget machine what those need."""
    for folder in ("bin", "etc", "lib/modules", "proc", "sys", "dev", "tmp"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    shutil.copy(os.path.join(system, "bin", "busybox"), os.path.join(root, "bin"))
    os.symlink("busybox", os.path.join(root, "bin", "sh"))
    shutil.copy(given["probe"], os.path.join(root, "bin", "probe"))
    shutil.copy(given["baseline"], os.path.join(root, "bin", "baseline"))
    guest = os.path.join(HERE, "guest")
    shutil.copy(os.path.join(guest, "init"), os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    shutil.copy(os.path.join(guest, "cases.sh"), root)
    with open(os.path.join(root, "etc", "passwd"), "w", encoding="utf-8") as passwd:
        passwd.write("root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w", encoding="utf-8") as group:
        group.write("root:x:0:\ndialout:x:20:user\nuser:x:1000:\n")
    if machine.udev:
        # The shipped probe's installed tree holds the example beside it.
        example = os.path.join(os.path.dirname(os.path.dirname(given["probe"])),
                               "share/doc/probe/examples/99-com4.rules")
        if not os.path.isfile(example):
            raise Failed(f"no udev rule example installed at {example}")
        shutil.copytree(os.path.join(given["cache"], given["release"], machine.arch, "udev"), root, symlinks=True,
                        dirs_exist_ok=True)
        shutil.copy(example, os.path.join(root, "99-com4.rules"))
        shutil.copy(os.path.join(guest, "udev.sh"), root)
    if machine.gadget:
        shutil.copy(os.path.join(guest, "gadget.sh"), root)
        shutil.copy(os.path.join(guest, f"gadget-{machine.gadget}.sh"), root)
        # The chips' scripts share what plugs a chip in.
        if machine.gadget != "acm":
            shutil.copy(os.path.join(guest, "gadget-chip.sh"), root)
        programs = given["guest_programs"]
        if not os.path.isdir(programs):
            raise Skip(f"no guest programs for {machine.arch} at {programs or '(none given)'} "
                       f"(built where the {machine.arch} C compiler was found)")
        for program in sorted(os.listdir(programs)):
            shutil.copy2(os.path.join(programs, program), os.path.join(root, "bin"))


def machine_file(machine, board, on_modules, usb_pull):
    """/etc/machine: what the guest's init and cases know of the machine."""
    ports = machine.port_list
    lines = [
        f"MACHINE={machine.machine} DRIVER={machine.driver} CONSOLE={board.console} "
        f"READ_SYSCALL={boards.ARCHES[machine.arch].read_syscall}",
        f"WAIT_BOUND={WAIT_BOUND} UDEV_BOUND={UDEV_BOUND}",
        f"BOARD={machine.board if board.named else ''}",
        f"REGISTERS={machine.registers}",
        f"UART_BASE={machine.uart_base} UART_CLOCK={machine.uart_clock}",
        f"ROLES='{' '.join(port.role for port in ports)}'",
    ]
    lines += [f"PORT_{port.role}={port.guest_name}" for port in ports]
    lines += [f"USB_PULL={usb_pull}", f"GADGET={machine.gadget}", f"UDEV={1 if machine.udev else ''}",
              f"MODULES='{' '.join(on_modules)}'"]
    return "\n".join(lines) + "\n"


def accelerator(arch, cpus):
    """KVM only where the CPU offers it to guests; TCG otherwise, in one
    thread for all of an x86-64 guest's CPUs: its kernel patches its own
    code behind a breakpoint (text_poke_bp), which TCG's thread per CPU can
    let another CPU meet once the patch is done ("Oops: int3" in
    sched_clock_cpu, and a panic at boot; seen once, Debian 13's kernel on
    two CPUs)."""
    tcg = "tcg,thread=single" if arch == "amd64" and cpus > 1 else "tcg"
    if arch != "amd64" or not os.access("/dev/kvm", os.W_OK):
        return tcg
    with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
        flags = cpuinfo.read().split()
    return "kvm" if "vmx" in flags or "svm" in flags else tcg


def drain(path, log_path):
    """Reads PATH into LOG_PATH until the harness ends, so that its writer
    never waits."""
    def run():
        source = os.open(path, os.O_RDWR)
        with open(log_path, "wb") as log:
            while chunk := os.read(source, 65536):
                log.write(chunk)
                log.flush()
    threading.Thread(target=run, daemon=True).start()


def heard_check(on, work):
    """The guest's own query at 19200 came through clean; probe's at 9600
    did not: the fast device heard more than 3f bytes."""
    heard = ""
    with open(os.path.join(work, "record-fast"), encoding="utf-8") as record:
        for line in record:
            if line.startswith("heard "):
                heard = line[len("heard "):].strip()
    if any(byte != "3f" for byte in heard.split()):
        return f"ok   {on}: the device at 19200 heard: {heard}"
    return f"FAIL {on}: the device at 19200 heard only clean queries: {heard or 'nothing'}"


def run(given):
    machines = table.load()
    if given["machine"] not in machines:
        print(f"unknown machine {given['machine']}; one of: {' '.join(machines)}", file=sys.stderr)
        return 2
    machine = machines[given["machine"]]
    if given["release"] not in machine.releases:
        print(f"machine {machine.machine} boots {' or '.join(machine.releases)}, not {given['release']}",
              file=sys.stderr)
        return 2
    board = boards.BOARDS[machine.board]
    arch = boards.ARCHES[machine.arch]
    on = shown_on(machine, board, given["release"])
    work = given["work"]

    if not shutil.which(arch.qemu):
        raise Skip(f"{arch.qemu} not found (Debian: qemu-system-x86, qemu-system-arm)")
    if machine.harness == "systemd":
        # A Debian root with its own systemd; PROBE is the .deb's folder.
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        system = debian_root.prepare(machine, given["release"], given["cache"], work, given["probe"], boards.append(board),
                                     {"BOUND": WAIT_BOUND, "ON": on})
        return boot_and_stop(given, machine, board, arch, on, system)
    if not os.access(given["probe"], os.X_OK):
        raise Skip(f"no static probe for {machine.arch} at {given['probe']} "
                   f"(built where the {machine.arch} C++ compiler was found)")
    if not os.access(given["baseline"], os.X_OK):
        raise Skip(f"no static C baseline for {machine.arch} at {given['baseline']} "
                   "(its C compiler is missing)")
    if board.device_tree and not shutil.which("fdtput"):
        raise Skip("fdtput not found (Debian: device-tree-compiler)")
    # What the release's kernel series cannot run on this QEMU is skipped
    # before its system is fetched for nothing; the kernel fetched is held
    # to the same below.
    cache = given["cache"]
    release = given["release"]
    qemu_version = boards.qemu_version(arch.qemu)
    why = boards.unsupported(board, table.RELEASE_KERNELS[release], qemu_version)
    if why:
        raise Skip(why)
    # The machines of one release and architecture fetch its system once, in turn.
    os.makedirs(cache, exist_ok=True)
    fetched = subprocess.run(["flock", os.path.join(cache, f"{release}-{machine.arch}.lock"),
                              os.path.join(HERE, "fetch-system.sh"), cache, release, machine.arch],
                             stdout=subprocess.DEVNULL, check=False)
    if fetched.returncode != 0:
        try:
            with open(os.path.join(cache, release, machine.arch, "unavailable"), encoding="utf-8") as why:
                raise Skip(why.read().strip())
        except FileNotFoundError:
            raise Skip(f"fetching the {release} {machine.arch} system failed") from None
    system = os.path.join(cache, release, machine.arch, "root")

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "root")
    make_root(given, machine, system, root)
    kernel_version = os.listdir(os.path.join(system, "lib", "modules"))[0]
    why = boards.unsupported(board, kernel_version, qemu_version)
    if why:
        raise Skip(why)
    module_files = modules.in_order(os.path.join(system, "lib", "modules", kernel_version),
                                    list(board.modules) + machine.modules)
    names = modules.install(module_files, os.path.join(root, "lib", "modules"))
    print(f"{on}: Debian {table.RELEASES[release]} ({release}), Linux {kernel_version}")
    usb_pull = wiring.usb_pull(machine)
    with open(os.path.join(root, "etc", "machine"), "w", encoding="utf-8") as etc_machine:
        etc_machine.write(machine_file(machine, board, names, usb_pull))
    with open(os.path.join(work, "initramfs"), "wb") as initramfs:
        subprocess.run("find . | cpio -o -H newc --quiet", shell=True, cwd=root, stdout=initramfs,
                       check=True)

    return boot_and_stop(given, machine, board, arch, on, booting.Boot(
        kernel=boards.kernel(machine.arch, system),
        initrd=os.path.join(work, "initramfs"), append=f"{boards.append(board)} rdinit=/init panic=-1",
        memory=board.memory, cpus=board.cpus,
        dtb_dir=os.path.join(system, "usr/lib", f"linux-image-{kernel_version}"),
        kernel_release=kernel_version))


def boot_and_stop(given, machine, board, arch, on, system):
    processes = Processes()
    try:
        return boot(given, machine, board, arch, on, processes, system)
    finally:
        processes.stop_all()


def boot(given, machine, board, arch, on, processes, system):
    work = given["work"]
    devices = {}
    paths = {}
    for port in wiring.host_ports(machine):
        devices[port.role], paths[port.role] = start_device(processes, given, port,
                                                            machine.speed(port.role))
    qemu_options = list(board.options) + boards.console_options(board, os.path.join(work, "console"))
    qemu_options += boards.device_tree(board, system.dtb_dir, work)
    qemu_options += wiring.options(machine, board, paths)
    trace = ftdi_trace.Trace(os.path.join(work, "trace"), work)
    if machine.registers == "trace":
        qemu_options += ["-trace", "enable=usb_serial_*", "-D", trace.path]
    for fifo in ("console.in", "console.out", "monitor.in", "monitor.out"):
        os.mkfifo(os.path.join(work, fifo))
    with open(os.path.join(work, "qemu.log"), "wb") as qemu_log:
        qemu = processes.start(
            [arch.qemu, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
             "-accel", accelerator(machine.arch, system.cpus), "-m", str(system.memory), "-smp", str(system.cpus),
             "-kernel", system.kernel, "-initrd", system.initrd, "-append", system.append,
             "-chardev", f"pipe,id=monitor,path={os.path.join(work, 'monitor')}",
             "-mon", "chardev=monitor,mode=readline"] + qemu_options + list(system.options),
            stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT)
    guest = console.Console(os.path.join(work, "console.out"), os.path.join(work, "console.in"),
                            os.path.join(work, "console.log"))
    monitor = os.open(os.path.join(work, "monitor.in"), os.O_RDWR)
    # The monitor's answers are not read: drained so that QEMU never waits.
    drain(os.path.join(work, "monitor.out"), os.path.join(work, "monitor.log"))

    # The plan is the table's: the guest's own must match it.
    judged = verdict.Verdict(machine.plan)
    # The harness's own case: what the fast device heard, read once it stops.
    host_cases = ["fast_device_heard"] if "fast" in devices else []
    if host_cases:
        judged.host_planned(host_cases)
        print(f"{on}: plan host: {' '.join(host_cases)}")

    def request(words):
        verb, name = words[0], " ".join(words[1:])
        if verb == "begin":
            trace.begin(name)
        elif verb == "end":
            trace.end(name)
        elif verb == "pull":
            os.write(monitor, f"device_del {name}\n".encode())
        elif verb == "count":
            return ftdi_trace.requests(trace.window(name))
        elif verb == "line":
            return ftdi_trace.last_line(trace.window(name))
        else:
            return "unknown request"
        return "go"

    started = time.monotonic()
    done = False
    booted = "(none said)"
    for line in guest.lines(started + BOOT_DEADLINE, lambda: qemu.poll() is None):
        said = console.parse(line)
        judged.take(said)
        if said.kind == "done":
            done = True
            break
        if said.kind == "report":
            print(said.text)
        elif said.kind == "plan":
            print(f"{on}: plan {said.case}: {' '.join(said.words) or '(none)'}")
        elif said.kind in ("say", "fail"):
            print(said.text)
            if said.text.startswith("booted Linux "):
                booted = said.text.split()[2]
        elif said.kind == "request":
            answer = request(said.words)
            if answer == "unknown request":
                judged.fault(f"the guest asked for {line}, which the harness does not know")
            guest.answer(answer)
    sys.stdout.flush()

    if not done:
        if qemu.poll() is None:
            print(f"FAIL {on}: the machine {machine.machine} did not finish its cases within "
                  f"{BOOT_DEADLINE} s; its console ended:")
        else:
            print(f"FAIL {on}: the machine {machine.machine} stopped before finishing its cases "
                  f"(QEMU's status {qemu.returncode}: 0 after the guest's own reset, as a panic makes); "
                  "its console ended:")
        with open(os.path.join(work, "console.log"), encoding="utf-8", errors="replace") as log:
            tail = log.read().splitlines()[-30:]
        for line in tail:
            print(f"    {line}")
        if not tail:
            module = f", {board.console} of the module {board.console_module}" if board.console_module else ""
            print(f"    (nothing: the kernel stopped before init opened the console{module})")
        with open(os.path.join(work, "qemu.log"), encoding="utf-8", errors="replace") as log:
            for line in log.read().splitlines():
                print(f"    qemu: {line}")
        return conclude(judged, on)

    # The guest's own word for the kernel it runs, against the package's.
    if system.kernel_release and booted != system.kernel_release:
        judged.fault(f"the guest booted Linux {booted}, not the {system.kernel_release} fetched")
    print(f"{on}: boot to the last case took {int(time.monotonic() - started)} s, of a bound of "
          f"{BOOT_DEADLINE} s")
    # The machine powers itself off after its cases.
    try:
        qemu.wait(WAIT_BOUND)
    except subprocess.TimeoutExpired:
        pass

    # What the devices heard: each writes its record when stopped.
    for device in devices.values():
        processes.stop(device)
    if host_cases:
        heard = heard_check(on, work)
        judged.host_report("fast_device_heard", heard)
        print(heard)
    return conclude(judged, on)


def conclude(judged, on):
    """The verdict's reasons, the count, and the machine's exit status."""
    for wrong in judged.failures():
        print(f"FAIL {on}: {wrong}")
    planned = len(dict.fromkeys(judged.tally.cases()))
    print(f"{on}: {judged.tally.reported()} of {planned} planned cases reported")
    return judged.status()


def main():
    sys.stdout.reconfigure(line_buffering=True)
    given = arguments(sys.argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return run(given)
    except (Skip, debian_root.Unavailable) as why:
        print(f"SKIPPED {given['machine']}: {why}")
        return 77
    except KeyboardInterrupt:
        return 130
    except (Failed, table.TableError, wiring.WiringError, modules.ModuleError, debian_root.Broken) as why:
        print(f"FAIL {given['machine']}: {why}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
