"""The guest's devices answer as the simulator does: acm-device (behaviour.c,
whose answers usb-chip's device shares) and serial-device-sim, given the
same options, each on a pseudo-terminal, are sent the same bytes, and each
must send the reply the case expects, in no less time than its pauses take.

    behaviour_test.py ACM_DEVICE SIMULATOR

ACM_DEVICE is the amd64 guest's static acm-device, which runs on an amd64
host as it is.
"""
import os
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

# Only ends a broken run: a reply comes in well under a second.
BOUND = 20
# How long a silent device is given to say something all the same.
SILENCE = 1.0

PROGRAMS = {}

# (options, bytes sent, the reply, the least time its pauses take)
CASES = [
    ([], b"?", b"HELLO!", 0),
    (["--reply-text", "HELLO!MORE"], b"?", b"HELLO!MORE", 0),
    (["--silent"], b"?", b"", 0),
    # Each query byte is answered; every other byte only heard.
    (["--reply-text", "ab"], b"x?y?", b"abab", 0),
    (["--reply-text", "HELLO!", "--pieces", "1,1,1,1,1,1", "--pause", "50"], b"?", b"HELLO!", 0.3),
    # The rest after the last size comes last, after its own pause.
    (["--reply-text", "HELLO!", "--pieces", "2", "--pause", "200"], b"?", b"HELLO!", 0.4),
    (["--reply-text", "HELLO!", "--pieces", "10", "--pause", "200"], b"?", b"HELLO!", 0.2),
]


def read_reply(fd, size):
    """What FD gives until SIZE bytes came (or, for none, SILENCE passed);
    the seconds it took."""
    got = b""
    started = time.monotonic()
    deadline = started + (BOUND if size else SILENCE)
    while len(got) < size or not size:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            got += os.read(fd, 64)
    return got, time.monotonic() - started


def ready_line(process):
    ready, _, _ = select.select([process.stdout], [], [], BOUND)
    return process.stdout.readline().decode().strip() if ready else ""


def ask_simulator(options, sent, size):
    with tempfile.TemporaryDirectory() as folder:
        device = subprocess.Popen([PROGRAMS["simulator"], "--folder", folder, "--give-up-after", str(BOUND * 3)]
                                  + options, stdout=subprocess.PIPE)
        try:
            line = ready_line(device)
            assert line.startswith("ready "), f"the simulator said {line!r}"
            port = os.open(line[len("ready "):], os.O_RDWR | os.O_NOCTTY)
            try:
                # The simulator's device is at 9600 8N1: so must the port be.
                tty.setraw(port)
                settings = termios.tcgetattr(port)
                settings[4] = settings[5] = termios.B9600
                termios.tcsetattr(port, termios.TCSANOW, settings)
                os.write(port, sent)
                return read_reply(port, size)
            finally:
                os.close(port)
        finally:
            device.terminate()
            device.wait(BOUND)


def ask_acm_device(options, sent, size):
    host, gadget = os.openpty()
    tty.setraw(host)
    device = subprocess.Popen([PROGRAMS["acm_device"], os.ttyname(gadget)] + options,
                              stdout=subprocess.PIPE)
    try:
        line = ready_line(device)
        assert line == "ready", f"acm-device said {line!r}"
        os.write(host, sent)
        return read_reply(host, size)
    finally:
        device.terminate()
        device.wait(BOUND)
        device.stdout.close()
        os.close(host)
        os.close(gadget)


class BehaviourTest(unittest.TestCase):
    def test_the_guest_device_answers_as_the_simulator_given_the_same_options(self):
        for options, sent, reply, least in CASES:
            for name, ask in (("serial-device-sim", ask_simulator), ("acm-device", ask_acm_device)):
                with self.subTest(device=name, options=" ".join(options), sent=sent):
                    got, took = ask(options, sent, len(reply))
                    self.assertEqual(got, reply)
                    self.assertGreaterEqual(took, least)

    def test_an_option_value_missing_or_wrong_is_refused(self):
        for options in (["--reply-text"], ["--pieces", "0"], ["--pieces", "1,x"], ["--pause", "soon"],
                        ["--reply", "48"]):
            with self.subTest(options=" ".join(options)):
                refused = subprocess.run([PROGRAMS["acm_device"], "/dev/null"] + options,
                                         capture_output=True, timeout=BOUND, check=False)
                self.assertEqual(refused.returncode, 2, refused.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: behaviour_test.py ACM_DEVICE SIMULATOR")
    PROGRAMS["acm_device"], PROGRAMS["simulator"] = sys.argv[1:]
    unittest.main(argv=sys.argv[:1])
