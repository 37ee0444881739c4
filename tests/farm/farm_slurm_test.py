"""zqhost-farm on a real Slurm cluster: one node on this machine (slurm_cluster.py), the real zqhost
and module, 64x36 PNG sequences on "shared storage" in a folder whose name a shell would misread.
Every keyed frame is compared with the same frame rendered by zqhost on one machine, and Slurm's
own job-completion records show which jobs the cluster ran. A stand-in for zqhost on the nodes
makes a chunk fail (the real zqhost, given a plate with a frame missing) or wait, so that a
resubmission, `status` during a run, an interrupted wait and a requeue can be seen. Skipped where
Slurm cannot start."""

import contextlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from farm_support import (FARM, MODULE, TRICKY_FOLDER, TRICKY_JOB_FOLDER, ZQHOST,  # noqa: E402
                          check_same_movie, clean_up_on_signals, frame_file, run_farm, sequence_name)
from make_frames import matte_rows, plate_rows, write_sequence  # noqa: E402
from slurm_cluster import ClusterUnavailable, OneNodeCluster  # noqa: E402

FRAMES = 250
CHUNK = 50
PLATE = "plate.%04d.png"
MATTE = "matte.%04d.png"
KEYED = "keyed.%04d.png"

cluster = None
work = None
shared = None
jobs = None
control = None
wrapper = None

# zqhost on the nodes for the tests that make chunks fail or wait: the real zqhost, except for a
# chunk of frames FROM-TO when the control folder has "fail-FROM-TO" (it is given the plate named
# in that file instead, with a frame missing) or "hold-FROM-TO" (its first run, before any
# requeue, waits up to two minutes first, having made "held-FROM-TO").
WRAPPER = """#!/bin/bash
control={control}
frames= previous=
for word in "$@"; do
    if [ "$previous" = --frames ]; then frames=$word; fi
    previous=$word
done
if [ -n "$frames" ] && [ -e "$control/fail-$frames" ]; then
    set -- "$1" "$(cat "$control/fail-$frames")" "${{@:3}}"
fi
if [ -n "$frames" ] && [ -e "$control/hold-$frames" ] && [ -z "${{SLURM_RESTART_COUNT:-}}" ]; then
    touch "$control/held-$frames"
    sleep 120
fi
exec {zqhost} "$@"
"""


def setUpModule():
    global cluster, work, shared, jobs, control, wrapper
    work = tempfile.mkdtemp(prefix="zqhost-farm-test-")
    cluster = OneNodeCluster(tempfile.mkdtemp(prefix="zqhost-farm-slurm-"))
    clean_up_on_signals(clean_up)
    try:
        cluster.start()
        shared = os.path.join(work, TRICKY_FOLDER)
        jobs = os.path.join(work, TRICKY_JOB_FOLDER)
        control = os.path.join(work, "control")
        os.mkdir(control)
        wrapper = os.path.join(work, "zqhost-on-the-nodes")
        with open(wrapper, "w") as script:
            script.write(WRAPPER.format(control=shlex.quote(control), zqhost=shlex.quote(ZQHOST)))
        os.chmod(wrapper, 0o755)
        make_fixture()
    except ClusterUnavailable as reason:
        clean_up()
        raise unittest.SkipTest(f"farm test skipped: Slurm cannot run here: {reason}")
    except BaseException:
        clean_up()
        raise


def tearDownModule():
    clean_up()


def clean_up():
    """Stops the cluster; removes the test's folders unless ZQ_KEEP_FARM_TEST is set."""
    cluster.stop()
    if not os.environ.get("ZQ_KEEP_FARM_TEST"):
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(cluster.root, ignore_errors=True)


def make_fixture():
    """The plate and matte sequences, and the reference: zqhost's one-machine render of them."""
    for folder in ("plate", "matte", "reference"):
        os.makedirs(os.path.join(shared, folder))
    os.mkdir(jobs)
    write_sequence(lambda frame: frame_file(os.path.join(shared, "plate"), PLATE, frame), 1, FRAMES, plate_rows)
    write_sequence(lambda frame: frame_file(os.path.join(shared, "matte"), MATTE, frame), 1, FRAMES, matte_rows)
    subprocess.run([ZQHOST, "render", plate_pattern("plate"), "--matte", sequence_name(os.path.join(shared, "matte"), MATTE),
                    "--output", sequence_name(os.path.join(shared, "reference"), KEYED), "--method", "luma",
                    "--frames", f"1-{FRAMES}", "--module", MODULE], check=True, stdout=subprocess.DEVNULL)


def plate_pattern(folder):
    return sequence_name(os.path.join(shared, folder), PLATE)


def plate_without(name, frames, missing):
    """A plate folder `name` with the frames 1..frames of the plate, less those in `missing`."""
    folder = os.path.join(shared, name)
    os.mkdir(folder)
    for frame in range(1, frames + 1):
        if frame not in missing:
            os.link(frame_file(os.path.join(shared, "plate"), PLATE, frame), frame_file(folder, PLATE, frame))
    return folder


def farm_arguments(plate_folder, output_folder, *options):
    os.makedirs(os.path.join(shared, output_folder))
    return [plate_pattern(plate_folder), "--matte", sequence_name(os.path.join(shared, "matte"), MATTE),
            "--output", sequence_name(os.path.join(shared, output_folder), KEYED), "--method", "luma",
            "--zqhost", ZQHOST, "--module", MODULE, *options]


def wrapped_farm_arguments(plate_folder, output_folder, *options):
    """farm_arguments with the stand-in for zqhost in place of the real one on the nodes."""
    arguments = farm_arguments(plate_folder, output_folder, *options)
    arguments[arguments.index("--zqhost") + 1] = wrapper
    return arguments


@contextlib.contextmanager
def farm_running(arguments, stderr):
    """zqhost-farm started with `arguments` on the cluster, its output piped; killed if it still
    runs when the block ends."""
    farm = subprocess.Popen([sys.executable, FARM, *arguments], env=cluster.environment(), stdout=subprocess.PIPE,
                            stderr=stderr, text=True)
    try:
        yield farm
    finally:
        if farm.poll() is None:
            farm.kill()
            farm.wait()


def same_as_reference(output_folder, frame):
    with open(frame_file(os.path.join(shared, output_folder), KEYED, frame), "rb") as keyed, \
         open(frame_file(os.path.join(shared, "reference"), KEYED, frame), "rb") as reference:
        return keyed.read() == reference.read()


def job_ids(farm_output):
    """The first array job and the verdict job that zqhost-farm says it submitted."""
    arrays, verdict = all_job_ids(farm_output)
    return arrays[0], verdict


def all_job_ids(farm_output):
    """Every array job, and the verdict job, that zqhost-farm says it submitted."""
    return re.findall(r"array job (\d+)", farm_output), re.search(r"verdict job (\d+)", farm_output).group(1)


def status_of(job_folder, chunk):
    with open(os.path.join(job_folder, "status", f"chunk-{chunk}")) as status:
        return dict(word.split("=", 1) for word in status.read().split())


def completion_records(job_ids, expected):
    """Slurm's job-completion records of the given job ids (array tasks by their array's id), as
    dicts; waits a moment for `expected` of them, since slurmctld writes them as jobs end."""
    deadline = time.monotonic() + 10
    while True:
        records = []
        path = os.path.join(cluster.root, "jobcomp.txt")
        if os.path.exists(path):
            with open(path) as log:
                for line in log:
                    record = dict(re.findall(r"(\w+)=(\S*)", line))
                    if record.get("JobId") in job_ids or record.get("ArrayJobId") in job_ids:
                        records.append(record)
        if len(records) >= expected or time.monotonic() > deadline:
            return records
        time.sleep(0.1)


class FarmOnSlurm(unittest.TestCase):
    def run_farm(self, arguments):
        result = run_farm(arguments, env=cluster.environment())
        return result, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}\n{cluster.log_tail()}"

    def test_renders_every_frame_as_one_machine_does(self):
        # No --frames: the range comes from the plate's folder. --cpus-per-task reaches each
        # task's zqhost as --jobs.
        job_folder = os.path.join(jobs, "all-frames")
        result, details = self.run_farm(farm_arguments("plate", "keyed", "--chunk", str(CHUNK), "--wait",
                                                       "--job-dir", job_folder, "--sbatch=--cpus-per-task=2"))
        self.assertEqual(result.returncode, 0, details)
        self.assertIn(f"done: all {FRAMES} frames", result.stdout, details)
        for frame in range(1, FRAMES + 1):
            self.assertTrue(same_as_reference("keyed", frame), f"frame {frame} differs from zqhost's own render")

        # The cluster's arrays hold 4 tasks (MaxArraySize): chunks 0-3 are tasks 0-3 of one
        # array, chunk 4 task 0 of a second, both under the one verdict.
        arrays, verdict = all_job_ids(result.stdout)
        self.assertEqual(len(arrays), 2, result.stdout)
        self.assertIn("5 chunks in 2 job arrays: the cluster's arrays hold at most 4 tasks", result.stdout)
        self.assertIn(f"of job {arrays[0]}, {arrays[1]}", result.stdout)
        chunks = FRAMES // CHUNK
        tasks_of_chunks = [(arrays[0], "0"), (arrays[0], "1"), (arrays[0], "2"), (arrays[0], "3"), (arrays[1], "0")]
        for chunk, (array, task) in enumerate(tasks_of_chunks):
            self.assertEqual(status_of(job_folder, chunk),
                             {"exit": "0", "attempts": "1", "job": f"{array}_{task}", "node": "localhost",
                              "frames": f"{chunk * CHUNK + 1}-{(chunk + 1) * CHUNK}"})
        with open(os.path.join(job_folder, "logs", "chunk-0.log")) as log:
            self.assertIn("--jobs 2 --frames 1-50", log.read())

        records = completion_records({*arrays, verdict}, chunks + 1)
        tasks = sorted((r["ArrayJobId"], r["ArrayTaskId"]) for r in records if r.get("ArrayJobId") in arrays)
        self.assertEqual(tasks, sorted(tasks_of_chunks), details)
        self.assertTrue(all(r["JobState"] == "COMPLETED" and r["NodeList"] == "localhost"
                            for r in records if r.get("ArrayJobId") in arrays), records)
        self.assertEqual([r["JobState"] for r in records if r["JobId"] == verdict], ["COMPLETED"])

        strays = [root for root, folders, files in os.walk(work) if "pwned" in files + folders]
        self.assertEqual(strays, [], "a file name was run as a command")

    def test_a_chunk_made_to_fail_is_reported_and_resubmitted_to_a_complete_shot(self):
        # Chunk 2 (frames 101-150) is rendered from a plate without frame 120: the file error
        # stays through its retry. The others are done; a resubmission runs chunk 2 alone.
        plate_without("plate-without-120", FRAMES, {120})
        with open(os.path.join(control, "fail-101-150"), "w") as marker:
            marker.write(plate_pattern("plate-without-120"))
        job_folder = os.path.join(jobs, "missing-frame")
        arguments = wrapped_farm_arguments("plate", "keyed-resubmitted", "--chunk", str(CHUNK), "--retries", "1",
                                           "--retry-delay", "0", "--job-dir", job_folder, "--wait")
        result, details = self.run_farm(arguments)
        self.assertEqual(result.returncode, 1, details)
        arrays, verdict = all_job_ids(result.stdout)
        self.assertIn(f"failed: 1 of 5 chunk(s) of job {', '.join(arrays)}, 50 of {FRAMES} frames", result.stdout)
        self.assertIn("chunk 2 (frames 101-150): exit 1, a file missing, unreadable or unwritable, after 2 attempt(s); "
                      "see logs/chunk-2.log\n", result.stdout, details)
        missing = frame_file(os.path.join(shared, "plate-without-120"), PLATE, 120)
        self.assertIn(f"chunk 2 (frames 101-150): zqhost render: the plate has no frame 120: '{missing}' is missing\n",
                      result.stdout, details)
        self.assertIn("chunk 2 (frames 101-150): 50 frame(s) missing", result.stdout, details)
        for frame in range(1, FRAMES + 1):
            if 101 <= frame <= 150:
                self.assertFalse(os.path.exists(frame_file(os.path.join(shared, "keyed-resubmitted"), KEYED, frame)))
            else:
                self.assertTrue(same_as_reference("keyed-resubmitted", frame), f"frame {frame}")
        with open(os.path.join(job_folder, "report.txt")) as report:
            self.assertEqual(report.read(), result.stdout[result.stdout.index("zqhost-farm: failed"):])
        records = {r.get("ArrayTaskId", "verdict"): r for r in completion_records({arrays[0], verdict}, 5)}
        self.assertEqual((records["2"]["JobState"], records["2"]["ExitCode"]), ("FAILED", "1:0"), records)
        self.assertEqual((records["1"]["JobState"], records["1"]["ExitCode"]), ("COMPLETED", "0:0"), records)
        self.assertEqual((records["verdict"]["JobState"], records["verdict"]["ExitCode"]), ("FAILED", "1:0"), records)

        status = run_farm(["status", job_folder], env=cluster.environment())
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("4 done, 0 running, 0 pending, 1 failed; 200 of 250 frames written", status.stdout)
        self.assertIn(f"chunk 2 (frames 101-150): failed, exit 1 after 2 attempt(s): zqhost render: the plate has no "
                      f"frame 120", status.stdout)

        os.remove(os.path.join(control, "fail-101-150"))
        result, details = self.run_farm(["resubmit", job_folder, "--wait"])
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("resubmitting 1 of 5 chunk(s): 2", result.stdout)
        new_array, new_verdict = job_ids(result.stdout)
        self.assertIn(f"done: all {FRAMES} frames of ", result.stdout, details)
        for frame in range(1, FRAMES + 1):
            self.assertTrue(same_as_reference("keyed-resubmitted", frame), f"frame {frame}")
        records = completion_records({new_array, new_verdict}, 2)
        self.assertEqual(sorted((r.get("ArrayTaskId", "verdict"), r["JobState"]) for r in records),
                         [("2", "COMPLETED"), ("verdict", "COMPLETED")], records)
        with open(os.path.join(job_folder, "logs", "chunk-2.log")) as log:
            self.assertEqual(log.read().count("zqhost-farm: chunk 2, frames 101-150: job "), 2, "a run's log lost")
        with open(os.path.join(job_folder, "report-previous.txt")) as previous:
            self.assertIn("failed: 1 of 5 chunk(s)", previous.read())

        again, details = self.run_farm(["resubmit", job_folder])
        self.assertEqual(again.returncode, 0, details)
        self.assertIn("nothing to resubmit", again.stdout)

    def test_status_while_it_runs_a_stopped_wait_and_a_requeued_chunk_that_keeps_its_log(self):
        # Chunk 1 (frames 3-4) waits on its first run; chunks 0 and 2 finish meanwhile.
        open(os.path.join(control, "hold-3-4"), "w").close()
        job_folder = os.path.join(jobs, "requeued")
        arguments = wrapped_farm_arguments("plate", "keyed-requeued", "--chunk", "2", "--frames", "1-6", "--job-dir",
                                           job_folder, "--wait")
        with farm_running(arguments, subprocess.PIPE) as farm:
            self.assertTrue(self.wait_for(lambda: os.path.exists(os.path.join(control, "held-3-4")) and all(
                os.path.exists(os.path.join(job_folder, "status", f"chunk-{chunk}")) for chunk in (0, 2))),
                cluster.log_tail())
            status = run_farm(["status", job_folder], env=cluster.environment())
            self.assertEqual(status.returncode, 0, status.stderr)
            self.assertIn("2 done, 1 running, 0 pending, 0 failed; 4 of 6 frames written", status.stdout)
            running = re.search(r"chunk 1 \(frames 3-4\): running, task (\d+)_1 on localhost", status.stdout)
            self.assertTrue(running, status.stdout)
            self.assertRegex(status.stdout, r"verdict job \d+: pending")

            farm.send_signal(signal.SIGINT)
            output, errors = farm.communicate(timeout=30)
        self.assertEqual(farm.returncode, 130, errors)
        array, verdict = job_ids(output)
        self.assertIn(f"stopped waiting; still queued or running: job {array}, job {verdict}. Follow them with "
                      f"`zqhost-farm status {job_folder}`", errors)

        cluster.run("scontrol", "requeue", f"{array}_1")
        self.assertTrue(self.wait_for(lambda: "PENDING" in cluster.run("squeue", "-h", "-j", f"{array}_1", "-o", "%T")))
        # A requeued job waits a while before it may start again: here two seconds, since slurmd
        # refuses a start within the second its credential was revoked in.
        time.sleep(2)
        cluster.run("scontrol", "update", f"JobId={array}_1", "StartTime=now")
        self.assertTrue(self.wait_for(lambda: os.path.exists(os.path.join(job_folder, "report.txt"))),
                        cluster.log_tail())
        with open(os.path.join(job_folder, "report.txt")) as report:
            self.assertIn("done: all 6 frames of ", report.read())
        with open(os.path.join(job_folder, "logs", "chunk-1.log")) as log:
            text = log.read()
        self.assertIn(f"zqhost-farm: chunk 1, frames 3-4: job {array}_1 on localhost, run 1,", text)
        self.assertIn(f"zqhost-farm: chunk 1, frames 3-4: job {array}_1 on localhost, run 2,", text)
        self.assertLess(text.index("attempt 1 on localhost"), text.index("run 2,"), text)
        self.assertEqual(status_of(job_folder, 1)["exit"], "0")
        for frame in range(1, 7):
            self.assertTrue(same_as_reference("keyed-requeued", frame), f"frame {frame}")

    def test_a_file_error_that_clears_is_retried_until_the_chunk_is_done(self):
        # Chunk 1 (frames 3-4) first runs on a plate without frame 3, as if its storage were away,
        # and on the whole plate again before the retry.
        plate_without("plate-for-a-while", 4, {3})
        marker = os.path.join(control, "fail-3-4")
        with open(marker, "w") as text:
            text.write(plate_pattern("plate-for-a-while"))
        job_folder = os.path.join(jobs, "retried")
        arguments = wrapped_farm_arguments("plate", "keyed-retried", "--chunk", "2", "--frames", "1-4", "--retries",
                                           "3", "--retry-delay", "2", "--job-dir", job_folder, "--wait")
        with farm_running(arguments, subprocess.STDOUT) as farm:
            self.assertTrue(self.wait_for_line(os.path.join(job_folder, "logs", "chunk-1.log"),
                                               "zqhost-farm: chunk 1, attempt 1: exit 1"), cluster.log_tail())
            os.remove(marker)
            output, _ = farm.communicate(timeout=60)
        self.assertEqual(farm.returncode, 0, output)
        self.assertEqual(status_of(job_folder, 1)["attempts"], "2")
        self.assertEqual(status_of(job_folder, 0)["attempts"], "1")
        for frame in range(1, 5):
            self.assertTrue(same_as_reference("keyed-retried", frame), f"frame {frame}")

    def test_a_module_that_cannot_load_fails_every_chunk_once(self):
        not_a_module = os.path.join(shared, "not-a-module.zqx")
        with open(not_a_module, "w") as text:
            text.write("not a module\n")
        arguments = farm_arguments("plate", "keyed-no-module", "--chunk", "2", "--frames", "1-4", "--retries", "2",
                                   "--retry-delay", "30", "--job-dir", os.path.join(jobs, "no-module"),
                                   "--wait")
        arguments[arguments.index("--module") + 1] = not_a_module
        result, details = self.run_farm(arguments)
        self.assertEqual(result.returncode, 3, details)
        for chunk, frames in ((0, "1-2"), (1, "3-4")):
            self.assertIn(f"chunk {chunk} (frames {frames}): exit 3, the module cannot be loaded, after 1 attempt(s)",
                          result.stdout, details)

    def test_a_movie_plate_keyed_into_a_movie_is_the_movie_one_machine_renders(self):
        # No --frames: ffprobe counts the movie plate's frames. Each of 3 chunks writes a ProRes
        # segment, which the verdict joins.
        frames = 30
        plate = os.path.join(shared, "plate.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-framerate", "25", "-i", PLATE, "-frames:v", str(frames),
                        "-c:v", "ffv1", "-pix_fmt", "rgba", os.path.join("..", "plate.mkv")],
                       cwd=os.path.join(shared, "plate"), check=True)
        whole = os.path.join(work, "whole.mov")
        matte = sequence_name(os.path.join(shared, "matte"), MATTE)
        subprocess.run([ZQHOST, "render", sequence_name(shared, "plate.mkv"), "--matte", matte, "-o", whole,
                        "--method", "luma", "--module", MODULE], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(shared, "keyed-movie"))
        result, details = self.run_farm([
            sequence_name(shared, "plate.mkv"), "--matte", matte, "-o", sequence_name(os.path.join(shared, "keyed-movie"),
                                                                                      "keyed.mov"),
            "--method", "luma", "--zqhost", ZQHOST, "--module", MODULE, "--chunk", "10", "--wait",
            "--job-dir", os.path.join(jobs, "movie")])
        self.assertEqual(result.returncode, 0, details)
        self.assertIn(f"frames 1-{frames} of ", result.stdout)
        self.assertIn(f"done: all {frames} frames", result.stdout, details)
        check_same_movie(self, os.path.join(shared, "keyed-movie", "keyed.mov"), whole, frames)
        self.assertEqual(os.listdir(os.path.join(shared, "keyed-movie")), ["keyed.mov"])
        self.assertEqual(os.listdir(os.path.join(jobs, "movie", "segments")), [], "segments kept after a good join")

    @staticmethod
    def wait_for(condition, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.1)
        return False

    @staticmethod
    def wait_for_line(path, line, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as log:
                    if line in log.read():
                        return True
            time.sleep(0.05)
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
