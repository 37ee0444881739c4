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


def clean_up_on_signals(clean_up):
    """On SIGTERM, SIGHUP or SIGINT (ctest's timeout, a closed terminal, Ctrl-C) runs `clean_up`
    and ends the test: the daemons a test started must not outlive it."""
    def leave(number, _frame):
        clean_up()
        os._exit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, leave)


def ffprobe_entries(movie, entries):
    """ffprobe's values of `entries` (as for -show_entries) for every packet or the stream of the
    first video stream of `movie`, one list of words per line."""
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                             "-of", "csv=p=0", movie], stdout=subprocess.PIPE, text=True, check=True)
    return [line.split(",") for line in result.stdout.split()]


def decoded_frames(movie):
    """Every frame of `movie` decoded by ffmpeg to 16-bit RGBA, as one string of bytes."""
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-map", "0:v:0", "-f", "rawvideo",
                           "-pix_fmt", "rgba64le", "-"], stdout=subprocess.PIPE, check=True).stdout


def check_same_movie(test, movie, reference, frames):
    """Asserts that `movie` holds `frames` frames, decoded the same as `reference`'s, at the same
    times to within one tick of its time base (a join rounds each segment's times once), and for
    the same length."""
    test.assertEqual(len(decoded_frames(movie)), len(decoded_frames(reference)))
    test.assertTrue(decoded_frames(movie) == decoded_frames(reference), f"{movie} decodes unlike {reference}")
    times = [ffprobe_entries(name, "packet=pts") for name in (movie, reference)]
    test.assertEqual(len(times[0]), frames)
    for (joined,), (whole,) in zip(*times):
        test.assertLessEqual(abs(int(joined) - int(whole)), 1, f"frame times {times}")
    (base, rate), = ffprobe_entries(movie, "stream=time_base,r_frame_rate")
    test.assertEqual((base, rate), tuple(ffprobe_entries(reference, "stream=time_base,r_frame_rate")[0]))
