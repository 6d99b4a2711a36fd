"""The tests' console: the two pipes QEMU's pipe chardev would open, in a
folder of the test's, and the harness's Console on them."""
import os

from harness import console


def console_in(folder):
    """The Console on FOLDER's console.out and console.in, made here, and
    the path of each."""
    out, answers = os.path.join(folder, "console.out"), os.path.join(folder, "console.in")
    os.mkfifo(out)
    os.mkfifo(answers)
    return console.Console(out, answers, os.path.join(folder, "console.log")), out, answers
