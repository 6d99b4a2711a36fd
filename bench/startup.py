#!/usr/bin/env python3
"""probe's start-up benchmark: whole runs of the shipped probe against a
simulated device that answers at once, timed against a C baseline making the
same system calls, in alternating rounds of hyperfine. Prints the median run
time of each, the ratio probe/baseline, their peak resident memory and the
shared libraries probe loads.

The shipped probe opens /dev/ttyS3. Run as root, the benchmark makes that the
simulator's pseudo-terminal inside a private mount namespace (tools/with-ttyS3,
as the end-to-end tests of the shipped program do), leaving the machine's /dev
alone; otherwise it times the test build,
probe-cwd, which finds the port in its working directory. It says which.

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


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=40, help="runs of each command per round")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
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


def measure(probe, helpers, port, cwd, rounds, runs, mode):
    baseline, launcher = helpers
    commands = {"probe": [probe], "baseline": [baseline, port]}
    for name, command in commands.items():
        done = subprocess.run(command, cwd=cwd, capture_output=True)
        if done.returncode != 0:
            sys.exit(f"{name} does not run against the simulator: {done.stdout!r}")
    times = time_rounds(commands, cwd, rounds, runs)
    median = {name: statistics.median(values) for name, values in times.items()}
    rss = {name: peak_rss_kib(launcher, command, cwd) for name, command in commands.items()}

    print(f"binary timed: {probe} ({mode})")
    print(f"runs: {len(times['probe'])} of each, in {rounds} alternating rounds")
    for name in commands:
        print(f"median {name:8}: {median[name] * 1e6:8.0f} us   peak RSS {rss[name]:6d} KiB")
    ratio = median["probe"] / median["baseline"]
    print(f"ratio probe/baseline: {ratio:.3f} (target at most 1.10)")
    print(f"peak RSS probe/baseline: {rss['probe'] / rss['baseline']:.3f} (target at most 1.10)")
    needed = subprocess.run(["readelf", "-d", probe], capture_output=True, text=True).stdout
    libraries = [line.split("[")[1].rstrip("]") for line in needed.splitlines()
                 if "(NEEDED)" in line]
    print("shared libraries probe loads:", ", ".join(libraries))


def inside_namespace(args, helpers):
    """Runs under tools/with-ttyS3: /dev holds only null and ttyS3, the
    latter the simulator's pseudo-terminal."""
    measure(os.path.join(args.build, "src", "probe"), helpers, "/dev/ttyS3", "/",
            args.rounds, args.runs, "the shipped program; /dev/ttyS3 in a private mount namespace")


def main():
    args = parse()
    args.build = os.path.abspath(args.build)
    for tool in ("hyperfine", "cc", "readelf"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed (apt-get install hyperfine gcc binutils)")
    helpers = build_helpers(args.build)
    if args.inside:
        inside_namespace(args, helpers)
        return

    simulator = os.path.join(args.build, "tools", "device_sim", "serial-device-sim")
    folder = tempfile.mkdtemp()
    device = subprocess.Popen([simulator, "--folder", folder, "--reply-text", "012345",
                               "--keep-running"], stdout=subprocess.PIPE, text=True)
    try:
        ready = device.stdout.readline()
        if not ready.startswith("ready "):
            sys.exit("the simulator did not start")
        pty = os.path.realpath(os.path.join(folder, "ttyS3"))
        if subprocess.run([WITH_TTYS3, "/dev/null", "true"]).returncode == 0:
            subprocess.run([WITH_TTYS3, pty, sys.executable, os.path.abspath(__file__),
                            "--build", args.build, "--rounds", str(args.rounds),
                            "--runs", str(args.runs), "--inside"], check=True)
        else:
            measure(os.path.join(args.build, "src", "probe-cwd"), helpers, "./ttyS3", folder,
                    args.rounds, args.runs,
                    "the test build, probe-cwd: not root, so /dev/ttyS3 cannot be provided")
    finally:
        device.terminate()
        device.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
