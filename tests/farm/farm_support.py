"""What the farm's tests share: the programs under test, a folder name that a shell would misread,
and the running of zqhost-farm."""

import os
import signal
import subprocess
import sys

FARM = os.environ.get("ZQHOST_FARM", os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "zqhost-farm"))
ZQHOST = os.environ.get("ZQHOST", "")
MODULE = os.environ.get("ZQ_MODULE", "")

# The shared storage's folder of frames in the tests: spaces, quotes, command substitutions, ';',
# '&', a glob, a backslash and a '%' (which zqhost's sequence names and Slurm's log names both give
# a meaning). Nothing in it may be run or expanded on the way to zqhost.
TRICKY_FOLDER = "farm's \"50% off\" $(touch pwned); `touch pwned` & \\ *"
# The same for job folders, less the backslash, which Slurm's log names cannot hold.
TRICKY_JOB_FOLDER = "jobs' \"50% off\" $(touch pwned); `touch pwned` & *"


def sequence_name(folder, name):
    """A zqhost sequence name for `name` (holding one %04d) in `folder`: '%' in the folder doubled."""
    return os.path.join(folder.replace("%", "%%"), name)


def frame_file(folder, name, frame):
    """The file of `frame` of the sequence `name` (holding one %04d) in `folder`."""
    return os.path.join(folder, name % frame)


def run_farm(arguments, env=None, timeout=120):
    return subprocess.run([sys.executable, FARM, *arguments], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=timeout)


def stop_on_signals():
    """Turns SIGTERM and SIGHUP (ctest's timeout, a closed terminal) into SystemExit, so that the
    `finally` and teardown code that stops what a test started still runs."""
    def leave(number, _frame):
        raise SystemExit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, leave)
