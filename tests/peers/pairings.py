#!/usr/bin/python3
"""The installed probe beside Debian's serial terminal programs.

Each peer meets probe both ways round, as an ordinary user and as root:
  peer holds   the peer has /dev/ttyS3 open, then probe runs;
  probe holds  probe has sent its query and its device answers late and in
               pieces, then the peer starts.
A pairing is sound when probe prints exactly "CreateFile() failed" or
exactly its two report lines, the device hears no query but probe's one,
and the peer never holds the port open while probe does. minicom also
meets probe a third way:
  takes over   a stale lock is in /run/lock; probe, run under strace, is held
               back just before it removes it, and minicom takes it over
               meanwhile; sound when probe then refuses the port, the lock
               is still minicom's and the device heard no query.

Every case runs in mount and PID namespaces of its own (unshare), as their
first process: its simulated device is bound onto /dev/ttyS3 in a private
/dev, /run/lock (/var/lock on Debian) is a fresh tmpfs, and when the case
ends so does everything it started. Each peer has a pseudo-terminal of its
own, every wait has a deadline, and the table of what was seen is printed.
Needs root, unshare and setpriv; exits 77, saying why, where it cannot run.

The ordinary user must reach probe, pyserial_peer.py and the cases' folder.
Where it cannot (a build in a clone under a folder of mode 0700, such as
/root or a mktemp -d), the cases run in a fresh folder of mode 0755 under
/tmp, with copies of the two programs, which is removed when every pairing
was as expected and kept otherwise, and said so.

    pairings.py --probe PROBE --simulator SIMULATOR --work FOLDER
"""
import argparse
import concurrent.futures
import fcntl
import json
import os
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback
from pathlib import Path

PYTHON = "/usr/bin/python3"  # Debian's, with Debian's python3-serial
HERE = Path(__file__).resolve().parent
PORT = "/dev/ttyS3"

# How users start each peer on the port at the device's 9600 8N1. minicom
# -o would skip its lock file along with the modem's AT commands, which the
# device hears as noise.
PEERS = {
    "picocom": ["picocom", "--baud", "9600", PORT],
    "minicom": ["minicom", "-b", "9600", "-D", PORT],
    "screen": ["screen", PORT, "9600"],
    "tio": ["tio", "--baudrate", "9600", PORT],
    "microcom": ["microcom", "-p", PORT, "-s", "9600"],
    "cu": ["cu", "-l", PORT, "-s", "9600"],
    "pyserial": [PYTHON, "PYSERIAL_PEER", PORT],
    "pyserial-exclusive": [PYTHON, "PYSERIAL_PEER", "--exclusive", PORT],
}
PACKAGES = {"picocom": "picocom", "minicom": "minicom", "screen": "screen", "tio": "tio",
            "microcom": "microcom", "cu": "cu"}
DIRECTIONS = ("peer holds", "probe holds")
# The peers that take a stale lock over themselves, and meet probe in the
# middle of taking it over.
TAKING_OVER = ("minicom",)
# How long strace holds probe back at the system call that removes the stale
# lock (rename() to move it aside; unlink() in a program that removes it by
# name), for the peer to take the lock over meanwhile.
REMOVAL_CALLS = "renameat2,unlink"
HELD_BACK_SECONDS = 3
# Who runs probe and the peer: (uid, gid), and group dialout beside, as
# users of serial ports have it. The ordinary user is made for each case in
# its own /etc/passwd (nobody will not do: screen grants it nothing). Root
# is in dialout too: cu run as root opens the port as user uucp with the
# caller's groups, and could not open it otherwise.
DIALOUT = 20
USER_NAME = "peeruser"
USERS = {"user": None, "root": (0, 0)}

# What nothing can hold: pyserial by default claims the port in no way (no
# lock file, no flock(), no exclusive mode), and root passes exclusive mode,
# the only claim that stops a program checking neither of the others.
UNHOLDABLE = {
    ("pyserial", "peer holds", "user"): "pyserial claims nothing that probe could see",
    ("pyserial", "peer holds", "root"): "pyserial claims nothing that probe could see",
    ("pyserial", "probe holds", "root"): "pyserial checks nothing; root passes exclusive mode",
    ("screen", "probe holds", "root"): "screen checks only exclusive mode, which root passes",
}

REPORT = b"HELLO!\n48 45 4c 4c 4f 21 \n"
REFUSED = b"CreateFile() failed\n"
SETTLE = 0.5  # for a peer to finish claiming the port, or to give up on it
PROBE_DEADLINE = 6.0
CASE_DEADLINE = 40.0


def use_pyserial_peer(script):
    """Starts the pyserial peers from `script`."""
    for command in PEERS.values():
        command[:] = [str(script) if word == "PYSERIAL_PEER" else word for word in command]


def reachable(path):
    """Whether an ordinary user, without any group, can reach `path`: read
    a file, or enter a folder."""
    test = "-x" if os.path.isdir(path) else "-r"
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                           "test", test, str(path)], timeout=10).returncode == 0


def reachable_copies(arguments, work):
    """Where the ordinary user cannot reach probe, the peer script or `work`,
    a fresh folder of mode 0755 under /tmp with copies of both programs;
    arguments then name the copies. Returns that folder, or None."""
    unreachable = [str(path) for path in (arguments.probe, arguments.pyserial_peer, work)
                   if not reachable(path)]
    if not unreachable:
        return None
    folder = Path(tempfile.mkdtemp(prefix="probe-peers-"))
    folder.chmod(0o755)
    for name in ("probe", "pyserial_peer"):
        copy = folder / Path(getattr(arguments, name)).name
        shutil.copy2(getattr(arguments, name), copy)
        copy.chmod(0o755)
        setattr(arguments, name, str(copy))
    print(f"the ordinary user cannot reach {', '.join(unreachable)}: the cases run in {folder}, "
          f"with copies of probe and pyserial_peer.py")
    return folder


def wait_for(predicate, seconds, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def user_prefix(user):
    uid, gid = USERS[user]
    group = DIALOUT
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", f"--groups={group}", "--"]


def holders(rdev):
    """The processes with the terminal whose device number is rdev open."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            descriptors = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                status = os.stat(f"/proc/{pid}/fd/{descriptor}")
            except OSError:
                continue
            if stat.S_ISCHR(status.st_mode) and status.st_rdev == rdev:
                try:
                    found[int(pid)] = Path(f"/proc/{pid}/comm").read_text().strip()
                except OSError:
                    found[int(pid)] = "?"
                break
    return found


def make_ordinary_user(scratch):
    """Adds the ordinary user, with a group of its own and in dialout, to
    private copies of /etc/passwd and /etc/group bound over the machine's."""
    passwd = Path("/etc/passwd").read_text()
    group = Path("/etc/group").read_text()
    taken = {line.split(":")[2] for text in (passwd, group) for line in text.splitlines()
             if line.count(":") >= 3}
    uid = next(number for number in range(2000, 60000) if str(number) not in taken)
    home = scratch / "home-user"
    passwd += f"{USER_NAME}:x:{uid}:{uid}:ordinary user of the peers test:{home}:/bin/sh\n"
    lines = []
    for line in group.splitlines():
        fields = line.split(":")
        if len(fields) == 4 and fields[2] == str(DIALOUT):
            fields[3] = ",".join(filter(None, [fields[3], USER_NAME]))
        lines.append(":".join(fields))
    lines.append(f"{USER_NAME}:x:{uid}:")
    for name, text in (("passwd", passwd), ("group", "\n".join(lines) + "\n")):
        copy = scratch / f"etc-{name}"
        copy.write_text(text)
        copy.chmod(0o644)
        mount("--bind", copy, f"/etc/{name}")
    USERS["user"] = (uid, uid)


def mount(*arguments):
    subprocess.run(["mount", *map(str, arguments)], check=True, timeout=10)


def private_dev(scratch, terminal):
    """A /dev holding what programs need, the peers' terminals, and the
    device's terminal as ttyS3; the machine's /dev stays as it is."""
    dev = scratch / "dev"
    dev.mkdir()
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", dev)
    for name in ("null", "zero", "full", "random", "urandom", "tty"):
        (dev / name).touch()
        mount("--bind", os.path.realpath(f"/dev/{name}"), dev / name)
    # The multiplexer finds its terminals beside it, so it cannot be a bind
    # of the machine's own: the folder's, as in containers.
    (dev / "pts").mkdir()
    mount("--bind", "/dev/pts", dev / "pts")
    (dev / "ptmx").symlink_to("pts/ptmx")
    for number, name in enumerate(("stdin", "stdout", "stderr")):
        (dev / name).symlink_to(f"/proc/self/fd/{number}")
    (dev / "fd").symlink_to("/proc/self/fd")
    (dev / "ttyS3").touch()
    mount("--bind", terminal, dev / "ttyS3")
    mount("--move", dev, "/dev")


class Device:
    """The simulated device, its verbose lines collected as they come."""

    def __init__(self, simulator, scratch, late):
        self.record = scratch / "record"
        options = ["--pause", "1000", "--pieces", "2,2,2"] if late else []
        self.process = subprocess.Popen(
            [simulator, "--folder", scratch, "--reply-text", "HELLO!", "--record", self.record,
             "--verbose", *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.ready = ""
        if select.select([self.process.stdout], [], [], 5)[0]:
            self.ready = self.process.stdout.readline().decode()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.process.stderr:
            self.lines.append(line.decode().strip())

    def heard_query(self):
        return "serial-device-sim: received 3f" in self.lines

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return "the device did not stop"
        fields = {}
        for line in self.record.read_text().splitlines():
            key, _, value = line.partition(" ")
            fields.setdefault(key, value.strip())
        return fields


class Peer:
    """A terminal program on a pseudo-terminal of its own, whose output is
    drained as it comes so that it never blocks writing."""

    def __init__(self, name, user, scratch, terminals):
        uid, gid = USERS[user]
        home = scratch / f"home-{user}"
        screens = home / "screens"
        screens.mkdir(parents=True, mode=0o700)
        for folder in (home, screens):
            os.chown(folder, uid, gid)
        master, terminal = terminals
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        # screen opens its terminal by name, and only its owner's.
        os.chown(os.ttyname(terminal), uid, -1)
        environment = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": str(home), "TERM": "xterm",
                       "LANG": "C.UTF-8", "SCREENDIR": str(screens)}
        # A session of its own, whose controlling terminal is its own.
        self.process = subprocess.Popen(
            ["setsid", "--ctty"] + user_prefix(user) + PEERS[name], stdin=terminal,
            stdout=terminal, stderr=terminal, cwd=home, env=environment)
        os.close(terminal)
        self.master = master
        self.output = bytearray()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.output += data

    def said(self):
        text = bytes(self.output).decode(errors="replace")
        text = re.sub(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|.)", " ", text)
        text = "".join(c if c.isprintable() else " " for c in text)
        return " ".join(text.split())[-160:]


def run_probe(probe, user, scratch, watch=None, tracer=()):
    """Runs probe (under `tracer`, a command prefix) with a deadline; watch()
    is called while it runs."""
    process = subprocess.Popen(user_prefix(user) + list(tracer) + [probe], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=scratch,
                               env={"PATH": "/usr/bin:/bin"})
    deadline = time.monotonic() + PROBE_DEADLINE
    while process.poll() is None and time.monotonic() < deadline:
        if watch:
            watch(process.pid)
        time.sleep(0.02)
    stalled = process.poll() is None
    if stalled:
        process.kill()
    output = process.stdout.read()
    process.wait()
    return output, process.returncode, stalled


def describe_probe(output, status, stalled):
    if stalled:
        return f"probe stalled (killed after {PROBE_DEADLINE:g} s) having printed {output!r}"
    if output == REPORT:
        return "probe printed its report"
    if output == REFUSED:
        return "probe refused the port"
    return f"probe printed {output!r}, exit status {status}"


class Case:
    """What one pairing is set in: the device, the port and the peer's
    terminal, in this process's own namespaces."""

    def __init__(self, peer, user, probe, simulator, scratch, late):
        self.peer, self.user, self.probe, self.scratch = peer, user, probe, scratch
        mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/run/lock")
        make_ordinary_user(scratch)
        self.device = Device(simulator, scratch, late)
        if not self.device.ready.startswith("ready "):
            raise RuntimeError("the device did not start")
        terminal = os.path.realpath(scratch / "ttyS3")
        # As Debian has a serial port: root's, and group dialout may use it.
        os.chown(terminal, 0, DIALOUT)
        os.chmod(terminal, 0o660)
        self.rdev = os.stat(terminal).st_rdev
        # The peer's terminal, from the machine's multiplexer.
        self.terminals = os.openpty()
        private_dev(scratch, terminal)

    def start_peer(self):
        return Peer(self.peer, self.user, self.scratch, self.terminals)

    def peer_holders(self, probe_pid=None):
        return {pid: name for pid, name in holders(self.rdev).items()
                if pid not in (self.device.process.pid, probe_pid)}

    def run_probe(self, watch=None, tracer=()):
        return run_probe(self.probe, self.user, self.scratch, watch, tracer)

    def received(self):
        """What the device heard, once it has stopped."""
        record = self.device.stop()
        if not isinstance(record, dict):
            raise RuntimeError(record)
        return record.get("received", "")


def peer_holds(case):
    """The peer has the port open and has claimed it; then probe runs."""
    program = case.start_peer()
    wait_for(lambda: case.peer_holders() or program.process.poll() is not None, 5)
    if not case.peer_holders():
        return {"sound": None, "why": f"{case.peer} never opened the port: {program.said()!r}"}
    time.sleep(SETTLE)
    if not case.peer_holders():
        return {"sound": None,
                "why": f"{case.peer} let the port go by itself: {program.said()!r}"}
    locks = sorted(os.listdir("/run/lock"))
    output, status, stalled = case.run_probe()
    said = program.said()
    queries = case.received().split().count("3f")
    why = describe_probe(output, status, stalled)
    if output != REFUSED:
        why += f" beside {case.peer} (lock folder: {' '.join(locks) or 'empty'})"
    if queries:
        why += f"; the device heard {'its query' if queries == 1 else f'{queries} queries'}"
    sound = output == REFUSED and status == 255 and queries == 0
    return {"sound": sound, "why": why, "peer": said}


def probe_holds(case):
    """probe has sent its query, and its device is slow to answer; then the
    peer starts. Once it has had time to claim the port or give up, it must
    not hold it while probe runs."""
    seen = {}
    started = []

    def watch(probe_pid):
        if not started and case.device.heard_query():
            started.append((case.start_peer(), time.monotonic()))
        if started and time.monotonic() - started[0][1] >= SETTLE:
            seen.update(case.peer_holders(probe_pid))

    output, status, stalled = case.run_probe(watch)
    said = started[0][0].said() if started else ""
    received = case.received()
    if not started:
        return {"sound": None, "why": "the device never heard the query; "
                                      + describe_probe(output, status, stalled)}
    why = describe_probe(output, status, stalled)
    if seen:
        why += f"; {case.peer} held the port beside it ({', '.join(sorted(set(seen.values())))})"
    else:
        why += f"; {case.peer} kept out"
    if received != "3f":
        why += f"; the device heard {received or 'nothing'}"
    sound = output == REPORT and status == 0 and received == "3f" and not seen
    return {"sound": sound, "why": why, "peer": said}


def lock_owner(text):
    """The PID a lock file's text starts with, or None."""
    fields = text.split()
    return int(fields[0]) if fields and fields[0].isdigit() else None


def takes_over(case):
    """A stale lock of the port (the user's own, which it may remove); probe
    is held back by strace just before the call that would remove it, and
    the peer starts meanwhile and takes the lock over. probe must then
    leave the peer's lock alone and refuse the port."""
    lock = Path("/run/lock/LCK..ttyS3")
    ended = subprocess.Popen(["true"])
    ended.wait()
    lock.write_text(f"{ended.pid:10d}\n")
    uid, gid = USERS[case.user]
    os.chown(lock, uid, gid)
    trace = case.scratch / "probe-trace"
    trace.touch()
    os.chown(trace, uid, gid)
    tracer = ["strace", "-qq", "-e", "signal=none", "-o", str(trace), "-e",
              f"trace={REMOVAL_CALLS}", "-e",
              f"inject={REMOVAL_CALLS}:delay_enter={HELD_BACK_SECONDS * 1000000}:when=1"]
    started = []
    beside = []
    taken = []

    def held_back():
        """Whether probe waits at a removal of the lock strace holds back."""
        return any(line.split("(")[0] in REMOVAL_CALLS.split(",") and f'/{lock.name}"' in line
                   and " = " not in line for line in trace.read_text().splitlines())

    def watch(probe_pid):
        if not started and held_back():
            started.append(case.start_peer())
        if started:
            peers = case.peer_holders()
            holding = set(holders(case.rdev).values())
            if peers and "probe" in holding:
                beside.append(sorted(holding))
            owner = lock_owner(lock.read_text()) if lock.exists() else None
            if owner in peers:
                taken.append(owner)

    output, status, stalled = case.run_probe(watch, tracer)
    said = started[0].said() if started else ""
    lock_after = lock.read_text() if lock.exists() else None
    queries = case.received().split().count("3f")
    if not started:
        return {"sound": None, "why": "probe was never held back at the lock's removal; "
                                      + describe_probe(output, status, stalled)}
    if not taken:
        return {"sound": None, "why": f"{case.peer} never took the stale lock over: {said!r}"}
    why = describe_probe(output, status, stalled)
    kept = lock_after is not None and lock_owner(lock_after) == taken[0]
    why += (f"; {case.peer}'s lock stayed" if kept
            else f"; {case.peer}'s lock was replaced by {lock_after!r}")
    if beside:
        why += f"; probe held the port beside {case.peer}"
    if queries:
        why += f"; the device heard {'its query' if queries == 1 else f'{queries} queries'}"
    sound = output == REFUSED and status == 255 and kept and not beside and queries == 0
    return {"sound": sound, "why": why, "peer": said}


def case_main(arguments):
    peer, direction, user = arguments.case
    use_pyserial_peer(arguments.pyserial_peer)
    scratch = Path(arguments.work)
    try:
        late = direction == "probe holds"
        case = Case(peer, user, arguments.probe, arguments.simulator, scratch, late)
        pairing = {"peer holds": peer_holds, "probe holds": probe_holds,
                   "takes over": takes_over}[direction]
        result = pairing(case)
    except Exception as error:  # reported as a broken case, not as a verdict
        traceback.print_exc()
        result = {"sound": None, "why": f"the case broke: {error!r}"}
    print(json.dumps(result), flush=True)
    # The first process of the PID namespace: everything else in it ends now.
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return 0


def run_in_namespaces(key, arguments):
    peer, direction, user = key
    scratch = Path(arguments.work) / f"{peer}-{direction.replace(' ', '-')}-{user}"
    scratch.mkdir(mode=0o755)
    # Killed with the harness, the case's first process takes the rest along.
    command = ["setpriv", "--pdeathsig", "KILL", "--", "unshare", "--mount", "--propagation",
               "private", "--pid", "--fork", "--kill-child", "--mount-proc", PYTHON, __file__,
               "--probe", arguments.probe, "--simulator", arguments.simulator,
               "--pyserial-peer", arguments.pyserial_peer, "--work", str(scratch),
               "--case", peer, direction, user]
    started = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, timeout=CASE_DEADLINE)
    except subprocess.TimeoutExpired:
        return {"sound": None, "why": f"the case did not end within {CASE_DEADLINE:g} s"}
    lines = done.stdout.decode(errors="replace").splitlines()
    try:
        result = json.loads(lines[-1])
    except (IndexError, ValueError):
        result = {"sound": None,
                  "why": f"the case printed no result (exit {done.returncode}): "
                         f"{done.stderr.decode(errors='replace')[-300:]!r}"}
    result["seconds"] = time.monotonic() - started
    return result


def cannot_run(arguments):
    """Why the pairings cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root: mount namespaces, and setpriv to an ordinary user"
    for program in ("unshare", "setpriv", "setsid", "mount"):
        if shutil.which(program) is None:
            return f"no {program} (util-linux / mount)"
    if shutil.which("strace") is None:
        return "no strace (package strace), which holds probe back in the middle of a take-over"
    missing = [f"{name} (package {package})" for name, package in PACKAGES.items()
               if shutil.which(PEERS[name][0]) is None]
    if subprocess.run([PYTHON, "-c", "import serial"], capture_output=True,
                      timeout=30).returncode != 0:
        missing.append(f"pyserial for {PYTHON} (package python3-serial)")
    if missing:
        return "peers missing: " + ", ".join(missing)
    for path in (arguments.probe, arguments.simulator):
        if not os.access(path, os.X_OK):
            return f"no {path}: build the peers preset first"
    trial = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, timeout=10)
    if trial.returncode != 0:
        return f"unshare cannot make mount and PID namespaces here: {trial.stderr.decode().strip()}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--pyserial-peer", default=str(HERE / "pyserial_peer.py"))
    parser.add_argument("--case", nargs=3)
    parser.add_argument("--jobs", type=int, default=8)
    arguments = parser.parse_args()
    if arguments.case:
        return case_main(arguments)

    reason = cannot_run(arguments)
    if reason:
        print(f"skipped: {reason}")
        return 77
    arguments.probe = os.path.abspath(arguments.probe)
    arguments.simulator = os.path.abspath(arguments.simulator)
    work = Path(arguments.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    work.chmod(0o755)
    copies = reachable_copies(arguments, work)
    if copies:
        work = copies / "work"
        work.mkdir(mode=0o755)
        arguments.work = str(work)
    use_pyserial_peer(arguments.pyserial_peer)

    keys = [(peer, direction, user) for peer in PEERS for direction in DIRECTIONS for user in USERS]
    keys += [(peer, "takes over", user) for peer in TAKING_OVER for user in USERS]
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        results = dict(zip(keys, pool.map(lambda key: run_in_namespaces(key, arguments), keys)))
    elapsed = time.monotonic() - started

    failures = []
    print(f"{'peer':<19} {'direction':<12} {'user':<5} {'verdict':<8} why")
    for key in keys:
        result = results[key]
        sound = result["sound"]
        verdict = {True: "sound", False: "UNSOUND", None: "BROKEN"}[sound]
        expected = key not in UNHOLDABLE
        note = ""
        if sound is None:
            failures.append(key)
        elif sound != expected:
            failures.append(key)
            note = ("  <- expected sound" if expected
                    else "  <- listed as unholdable, yet sound: the table of expectations is wrong")
        elif not expected:
            note = f"  (known unholdable: {UNHOLDABLE[key]})"
        print(f"{key[0]:<19} {key[1]:<12} {key[2]:<5} {verdict:<8} {result['why']}{note}")
        if sound is None or sound != expected:
            if result.get("peer"):
                print(f"{'':<47} {key[0]} showed: {result['peer']!r}")
    counted = sum(1 for result in results.values() if result["sound"])
    print(f"\n{counted} of {len(keys)} pairings sound, {len(UNHOLDABLE)} known unholdable; "
          f"{elapsed:.1f} s with {arguments.jobs} at a time; the cases in {work}")
    if failures:
        print(f"{len(failures)} pairings not as expected:")
        for key in failures:
            print(f"  {' / '.join(key)}")
        return 1
    if copies:
        shutil.rmtree(copies, ignore_errors=True)
        print(f"every pairing as expected: {copies} removed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
