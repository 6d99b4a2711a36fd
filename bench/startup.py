#!/usr/bin/env python3
"""probe's start-up benchmark: whole runs of the shipped probe against a
simulated device, timed against a C baseline making the same system calls, in
alternating rounds of hyperfine.

Two rows. Start-up: the device answers at once, so a run is the program's own
cost; it prints the median run time of each, the ratio probe/baseline, their
peak resident memory and the shared libraries probe loads. Line rate: the
device takes the time a real line at 9600 8N1 needs (--line-rate); it prints
both medians, their ratio and how far each lies above the physical floor (one
byte out and six back, 10 bit times each, plus the program's own start-up).

The shipped probe opens /dev/ttyS3. Run as root, the benchmark makes that the
simulator's pseudo-terminal inside a private mount namespace (tools/with-ttyS3,
as the end-to-end tests of the shipped program do), leaving the machine's /dev
alone; otherwise it times the test build, probe-cwd, which finds the port in
its working directory. It says which.

    bench/startup.py [--build build/default] [--rounds 10] [--runs 40]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WITH_TTYS3 = os.path.join(ROOT, "tools", "with-ttyS3")

# One byte out and six back at 9600 baud, 10 bit times each (8N1).
LINE_FLOOR_SECONDS = 7 * 10 / 9600

# Each row: the device's options, and the target for probe/baseline.
ROWS = {
    "start-up": (["--reply-text", "012345"], 1.10),
    "line rate": (["--line-rate"], 1.05),
}


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=40, help="runs of each command per round")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    return parser.parse_args()


def build_helpers(build):
    """Compiles the C baseline and the peak-memory launcher."""
    built = []
    for name in ("baseline", "peak_rss"):
        out = os.path.join(build, "bench", name)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", out,
                        os.path.join(HERE, name + ".c")], check=True)
        built.append(out)
    return built


def peak_rss_kib(launcher, command, cwd, times=20):
    """The largest peak resident set of `times` runs."""
    peak = 0
    for _ in range(times):
        done = subprocess.run([launcher] + command, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"{command[0]} failed with {done.returncode}")
        peak = max(peak, int(done.stderr.split()[-1]))
    return peak


def time_rounds(commands, cwd, rounds, runs):
    times = {name: [] for name in commands}
    with tempfile.TemporaryDirectory() as scratch:
        for index in range(rounds):
            order = list(commands) if index % 2 == 0 else list(reversed(list(commands)))
            export = os.path.join(scratch, f"round{index}.json")
            subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "3",
                            "--runs", str(runs), "--export-json", export]
                           + [" ".join(commands[name]) for name in order],
                           cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(export) as results:
                for name, result in zip(order, json.load(results)["results"]):
                    times[name].extend(result["times"])
    return times


def measure(probe, helpers, port, cwd, rounds, runs):
    """Medians, run counts and peak memory of probe and the baseline."""
    baseline, launcher = helpers
    commands = {"probe": [probe], "baseline": [baseline, port]}
    for name, command in commands.items():
        done = subprocess.run(command, cwd=cwd, capture_output=True)
        if done.returncode != 0:
            sys.exit(f"{name} does not run against the simulator: {done.stdout!r}")
    times = time_rounds(commands, cwd, rounds, runs)
    return {
        "runs": len(times["probe"]),
        "median": {name: statistics.median(values) for name, values in times.items()},
        "rss": {name: peak_rss_kib(launcher, command, cwd) for name, command in commands.items()},
    }


def with_device(options, action):
    """Runs action(folder, pty) while a simulated device with `options`
    serves every query."""
    simulator = os.path.join(ARGS.build, "tools", "device_sim", "serial-device-sim")
    folder = tempfile.mkdtemp()
    device = subprocess.Popen([simulator, "--folder", folder, "--keep-running"] + options,
                              stdout=subprocess.PIPE, text=True)
    try:
        if not device.stdout.readline().startswith("ready "):
            sys.exit("the simulator did not start")
        return action(folder, os.path.realpath(os.path.join(folder, "ttyS3")))
    finally:
        device.terminate()
        device.wait()
        shutil.rmtree(folder, ignore_errors=True)


def measure_row(row, helpers, shipped):
    """One row's figures: the shipped probe in a private mount namespace, or
    the test build in the device's folder."""
    def action(folder, pty):
        if shipped:
            done = subprocess.run([WITH_TTYS3, pty, sys.executable, os.path.abspath(__file__),
                                   "--build", ARGS.build, "--rounds", str(ARGS.rounds),
                                   "--runs", str(ARGS.runs), "--inside", row],
                                  check=True, stdout=subprocess.PIPE, text=True)
            return json.loads(done.stdout)
        return measure(os.path.join(ARGS.build, "src", "probe-cwd"), helpers, "./ttyS3", folder,
                       ARGS.rounds, ARGS.runs)
    return with_device(ROWS[row][0], action)


def report(figures, probe, mode):
    startup, line = figures["start-up"], figures["line rate"]
    print(f"binary timed: {probe} ({mode})")
    print(f"start-up: runs: {startup['runs']} of each, in {ARGS.rounds} alternating rounds, "
          "against a device that answers at once")
    for name in ("probe", "baseline"):
        print(f"median {name:8}: {startup['median'][name] * 1e6:8.0f} us   "
              f"peak RSS {startup['rss'][name]:6d} KiB")
    ratio = startup["median"]["probe"] / startup["median"]["baseline"]
    print(f"ratio probe/baseline: {ratio:.3f} (target at most {ROWS['start-up'][1]:.2f})")
    rss = startup["rss"]["probe"] / startup["rss"]["baseline"]
    print(f"peak RSS probe/baseline: {rss:.3f} (target at most 1.10)")
    needed = subprocess.run(["readelf", "-d", probe], capture_output=True, text=True).stdout
    libraries = [line.split("[")[1].rstrip("]") for line in needed.splitlines()
                 if "(NEEDED)" in line]
    print("shared libraries probe loads:", ", ".join(libraries))

    print()
    print(f"line rate: runs: {line['runs']} of each, in {ARGS.rounds} alternating rounds, "
          "against a device at 9600 8N1 with --line-rate")
    print(f"physical floor: {LINE_FLOOR_SECONDS * 1e6:.0f} us on the line "
          "(1 byte out, 6 back, 10 bit times each) plus the program's own start-up")
    for name in ("probe", "baseline"):
        median = line["median"][name]
        floor = LINE_FLOOR_SECONDS + startup["median"][name]
        print(f"median {name:8}: {median * 1e6:8.0f} us   above its floor by "
              f"{(median - floor) * 1e6:6.0f} us")
    ratio = line["median"]["probe"] / line["median"]["baseline"]
    print(f"ratio probe/baseline: {ratio:.3f} (target at most {ROWS['line rate'][1]:.2f})")


def main():
    for tool in ("hyperfine", "cc", "readelf"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed (apt-get install hyperfine gcc binutils)")
    helpers = build_helpers(ARGS.build)
    if ARGS.inside:
        # Under tools/with-ttyS3: /dev holds only null and ttyS3, the latter
        # the simulator's pseudo-terminal.
        figures = measure(os.path.join(ARGS.build, "src", "probe"), helpers, "/dev/ttyS3", "/",
                          ARGS.rounds, ARGS.runs)
        print(json.dumps(figures))
        return

    shipped = subprocess.run([WITH_TTYS3, "/dev/null", "true"]).returncode == 0
    figures = {row: measure_row(row, helpers, shipped) for row in ROWS}
    if shipped:
        report(figures, os.path.join(ARGS.build, "src", "probe"),
               "the shipped program; /dev/ttyS3 in a private mount namespace")
    else:
        report(figures, os.path.join(ARGS.build, "src", "probe-cwd"),
               "the test build, probe-cwd: not root, so /dev/ttyS3 cannot be provided")


if __name__ == "__main__":
    ARGS = parse()
    ARGS.build = os.path.abspath(ARGS.build)
    needed = [os.path.join("src", "probe"), os.path.join("src", "probe-cwd"),
              os.path.join("tools", "device_sim", "serial-device-sim")]
    missing = [path for path in needed if not os.path.exists(os.path.join(ARGS.build, path))]
    if missing:
        sys.exit(f"startup.py: no build of probe in {ARGS.build} (missing {missing[0]}): "
                 "build one with `cmake --workflow --preset test`, or name one with --build DIR")
    main()
