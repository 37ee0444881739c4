"""zqhost-farm without a cluster: what its command line refuses, the plan of chunks and the sbatch
commands it shows with --dry-run, and the two batch scripts it writes, run here by hand: the task
script with a stand-in for zqhost that records its words and exits as told, and the verdict script
over status files and frames laid out as finished tasks would leave them."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from farm_support import (MODULE, TRICKY_FOLDER, TRICKY_JOB_FOLDER, ZQHOST, check_same_movie,  # noqa: E402
                          ffprobe_entries, frame_file, run_farm, sequence_name)
from make_frames import matte_rows, plate_rows, write_sequence  # noqa: E402

# Stands in for zqhost: each call writes its words, NUL-separated, to the next numbered file in
# $FAKE_CALLS (and the folder it runs in to $FAKE_FOLDERS, when set), and exits with the next code
# of $FAKE_CODES (0 past their end).
FAKE_ZQHOST = """#!/bin/bash
calls=("$FAKE_CALLS"/*)
n=0
if [ -e "${calls[0]}" ]; then n=${#calls[@]}; fi
printf '%s\\0' "$@" > "$FAKE_CALLS/$n"
if [ -n "$FAKE_FOLDERS" ]; then pwd >> "$FAKE_FOLDERS"; fi
codes=($FAKE_CODES)
exit "${codes[$n]:-0}"
"""


class FarmFixture(unittest.TestCase):
    """A plate of frames 1-7 (empty files: only their names are read), a matte, an output folder,
    all in a folder whose name a shell would misread, and the stand-in zqhost."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zqhost-farm-command-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.shared = os.path.join(self.root, TRICKY_FOLDER)
        for folder in ("plate", "out", "empty", "gaps"):
            os.makedirs(os.path.join(self.shared, folder))
        for frame in range(1, 8):
            open(frame_file(os.path.join(self.shared, "plate"), "plate.%04d.png", frame), "w").close()
        for frame in (1, 2, 4):
            open(frame_file(os.path.join(self.shared, "gaps"), "plate.%04d.png", frame), "w").close()
        open(os.path.join(self.shared, "matte.png"), "w").close()
        self.matte = self.name("matte.png")
        self.zqhost = os.path.join(self.root, "zqhost")
        with open(self.zqhost, "w") as fake:
            fake.write(FAKE_ZQHOST)
        os.chmod(self.zqhost, 0o755)
        self.module = os.path.join(self.shared, "fx.zqx")
        self.jobs = os.path.join(self.root, TRICKY_JOB_FOLDER)

    def name(self, *parts):
        """The zqhost name of the file at `parts` under the shared folder (its '%' doubled)."""
        return sequence_name(os.path.join(self.shared, *parts[:-1]), parts[-1])

    def plate(self, folder="plate"):
        return sequence_name(os.path.join(self.shared, folder), "plate.%04d.png")

    def output(self):
        return sequence_name(os.path.join(self.shared, "out"), "keyed.%04d.png")

    def arguments(self, *options, plate=None, matte=None, output=None, zqhost=None):
        return [plate or self.plate(), "--matte", matte or self.matte, "-o", output or self.output(),
                "--zqhost", zqhost or self.zqhost, *options]

    def dry_run(self, *options, job="job", **names):
        job_folder = os.path.join(self.jobs, job)
        result = run_farm(self.arguments("--dry-run", "--job-dir", job_folder, *options, **names))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout, job_folder

    def run_task(self, job_folder, index, codes=(), **environment):
        calls = os.path.join(self.root, f"calls-{os.path.basename(job_folder)}-{index}")
        os.mkdir(calls)
        env = self.task_environment(calls, codes, index, **environment)
        result = subprocess.run(["bash", os.path.join(job_folder, "task.sh")], env=env, cwd=job_folder,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        return result, calls

    @staticmethod
    def task_environment(calls, codes, index, **environment):
        """The environment of task `index` of array job 77 on node7, with only the given Slurm
        variables besides."""
        env = {name: value for name, value in os.environ.items() if not name.startswith("SLURM")}
        env.update(FAKE_CALLS=calls, FAKE_CODES=" ".join(map(str, codes)), SLURM_ARRAY_TASK_ID=str(index),
                   SLURM_ARRAY_JOB_ID="77", SLURMD_NODENAME="node7", **environment)
        return env

    @staticmethod
    def recorded_calls(calls):
        words = []
        for number in range(len(os.listdir(calls))):
            with open(os.path.join(calls, str(number)), "rb") as call:
                words.append(call.read().decode("utf-8", "surrogateescape").split("\0")[:-1])
        return words


class Refusals(FarmFixture):
    def test_refusals_name_the_fault_and_exit_with_its_code(self):
        shared, name = (lambda *parts: os.path.join(self.shared, *parts)), self.name
        full = os.path.join(self.jobs, "full")
        os.makedirs(full)
        open(os.path.join(full, "task.sh"), "w").close()
        cases = [
            ("a relative INPUT", dict(plate="plate/plate.%04d.png"), [], 2,
             "INPUT 'plate/plate.%04d.png' must be an absolute path"),
            ("a relative MATTE", dict(matte="matte.png"), [], 2, "MATTE 'matte.png' must be an absolute path"),
            ("a relative OUTPUT", dict(output="keyed.%04d.png"), [], 2, "OUTPUT 'keyed.%04d.png' must be an absolute"),
            ("a relative module", {}, ["--module", "fx.zqx"], 2, "--module 'fx.zqx' must be an absolute path"),
            ("a relative zqhost", dict(zqhost="bin/zqhost"), [], 2, "--zqhost 'bin/zqhost' must be an absolute path"),
            ("a relative job folder", {}, ["--job-dir", "jobs"], 2, "--job-dir 'jobs' must be an absolute path"),
            ("a movie the farm cannot join", dict(output=name("out", "keyed.webm")), [], 2,
             "is a .webm movie: a farm render writes a .mov (ProRes 4444) or .mkv (FFV1) movie"),
            ("a movie of an inter-frame codec", dict(output=name("out", "keyed.mkv")), ["--codec", "vp9"], 2,
             "--codec vp9 codes frames as changes from earlier ones"),
            ("QuickTime Animation", dict(output=name("out", "keyed.mov")), ["--codec", "qtrle"], 2,
             "--codec qtrle codes frames as changes from earlier ones"),
            ("a codec the container does not take", dict(output=name("out", "keyed.mov")), ["--codec", "ffv1"], 2,
             "a farm render writes .mov as prores or png"),
            ("a sequence of movies", dict(output=name("out", "keyed.%04d.MP4")), [], 2,
             "is a movie with a frame number in its name"),
            ("previews of a movie", dict(output=name("out", "keyed.mov")), ["--preview"], 2, "--preview writes images"),
            ("--compression for a movie", dict(output=name("out", "keyed.mkv")), ["--compression", "zip"], 2,
             "--compression is for an image OUTPUT"),
            ("--codec for an image sequence", {}, ["--codec", "prores"], 2, "--codec is for a movie OUTPUT"),
            ("--fps from a movie plate", dict(plate=name("clip.mov"), output=name("out", "keyed.mov")),
             ["--frames", "1-3", "--fps", "24"], 2, "--fps is for a sequence plate"),
            ("a movie OUTPUT that is the plate", dict(plate=name("clip.mov"), output=name("clip.mov")),
             ["--frames", "1-3"], 2, "is the plate: the keyed movie would replace it"),
            ("a movie OUTPUT that is the matte", dict(matte=name("m.mkv"), output=name("m.mkv")), [], 2,
             "is the matte: the keyed movie would replace it"),
            ("a relative ffmpeg", dict(output=name("out", "keyed.mov")), ["--ffmpeg", "bin/ffmpeg"], 2,
             "--ffmpeg 'bin/ffmpeg' must be an absolute path"),
            ("an OUTPUT of one file", dict(output=name("out", "keyed.png")), [], 2, "names one file"),
            ("a still INPUT", dict(plate=self.matte), [], 2, "names one file: a movie needs --frames"),
            ("a movie INPUT that cannot be read", dict(plate=name("clip.mov")), [], 1,
             "ffprobe cannot count the frames of the movie plate '" + shared("clip.mov") + "'"),
            ("a #### name", dict(plate=name("plate", "plate.####.png")), [], 2, "as in plate.%04d.png for plate.####.png"),
            ("a directive zqhost does not know", dict(plate=name("plate", "plate.%4d.png")), [], 2,
             "unsupported '%' directive at character"),
            ("two frame numbers", dict(output=name("out", "k.%02d.%04d.png")), [], 2,
             "more than one frame-number directive"),
            ("a range that ends before it starts", {}, ["--frames", "5-1"], 2, "ends before it starts"),
            ("a range that is not one", {}, ["--frames", "1-x"], 2, "'1-x' is not a frame range"),
            ("a chunk of no frames", {}, ["--chunk", "0"], 2, "'0' is not a whole number from 1 up"),
            ("an unknown option", {}, ["--colour", "red"], 2, "unrecognized arguments: --colour red"),
            ("an sbatch option the farm sets", {}, ["--sbatch=--array=1-3"], 2, "sets --array itself"),
            ("an sbatch value as a word of its own", {}, ["--sbatch=-p", "--sbatch=render"], 2,
             "--sbatch=render is not an sbatch option"),
            ("a job folder with a backslash", {}, ["--job-dir", shared("jobs")], 2, "Slurm's log names cannot hold"),
            ("a plate folder without frames", dict(plate=self.plate("empty")), [], 1, "no frames of the plate"),
            ("a plate with a gap", dict(plate=self.plate("gaps")), [], 1,
             "frames 1-4 have 1 missing, the first '" + shared("gaps", "plate.0003.png")),
            ("a missing output folder", dict(output=name("nowhere", "k.%04d.png")), [], 1,
             "the folder of OUTPUT '" + name("nowhere", "k.%04d.png") + "' does not exist here"),
            ("a job folder already used", {}, ["--job-dir", full], 1, "is not empty"),
        ]
        for description, names, options, code, message in cases:
            with self.subTest(description):
                result = run_farm(self.arguments(*options, "--dry-run", **names))
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("zqhost-farm: "), result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.shared, "out", ".zqhost-farm")),
                         "a refused command made a job folder")

    def test_without_sbatch_nothing_is_submitted(self):
        result = run_farm(self.arguments("--job-dir", os.path.join(self.jobs, "j")), env=dict(os.environ, PATH=""))
        self.assertEqual(result.returncode, 69, result.stderr)
        self.assertIn("cannot run sbatch", result.stderr)

    def test_a_movie_output_needs_ffmpeg(self):
        result = run_farm(self.arguments("--dry-run", output=self.name("out", "keyed.mov")), env=dict(os.environ, PATH=""))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("no ffmpeg on PATH: the verdict job joins the segments of a movie OUTPUT", result.stderr)


class Plans(FarmFixture):
    def test_the_range_found_in_the_plate_folder_is_cut_into_chunks(self):
        cases = [
            ([], "frames 1-7", ["1-3", "4-6", "7-7"]),
            (["--frames", "2-7"], "frames 2-7", ["2-4", "5-7"]),
            (["--frames", "5"], "frames 5-5", ["5-5"]),
            (["--chunk", "50"], "frames 1-7", ["1-7"]),
        ]
        for index, (options, frames, chunks) in enumerate(cases):
            with self.subTest(options=options):
                options = ["--chunk", "3", *options]
                output, _ = self.dry_run(*options, job=f"plan-{index}")
                self.assertIn(f"zqhost-farm: {frames} of ", output)
                shown = [line.split("frames ")[1] for line in output.splitlines() if line.startswith("zqhost-farm: chunk ")]
                self.assertEqual(shown, chunks)

    def test_the_sbatch_commands_carry_the_array_its_logs_and_the_dependency(self):
        output, job_folder = self.dry_run("--chunk", "3", "--max-running", "2", "--wait", "--sbatch=--partition=render",
                                          "--sbatch=--time=10")
        array, verdict = (shlex.split(line) for line in output.splitlines() if line.startswith("sbatch "))
        logs = os.path.join(job_folder, "logs").replace("%", "%%")
        self.assertEqual(array, ["sbatch", "--parsable", "--job-name=zqhost-farm", "--array=0-2%2", "--chdir", job_folder,
                                 f"--output={logs}/chunk-%a.log", "--partition=render", "--time=10",
                                 os.path.join(job_folder, "task.sh")])
        self.assertEqual(verdict, ["sbatch", "--parsable", "--job-name=zqhost-farm-verdict",
                                   "--dependency=afterany:ARRAY_JOB", "--chdir", job_folder,
                                   f"--output={logs}/verdict.log", "--partition=render", "--time=10", "--wait",
                                   os.path.join(job_folder, "verdict.sh")])

    def test_the_job_folder_is_made_beside_the_output_unless_given(self):
        plain = os.path.join(self.root, "plain")
        os.makedirs(os.path.join(plain, "out"))
        result = run_farm(self.arguments("--dry-run", output=os.path.join(plain, "out", "keyed.%04d.png")))
        self.assertEqual(result.returncode, 0, result.stderr)
        made = os.listdir(os.path.join(plain, "out", ".zqhost-farm"))
        self.assertEqual(len(made), 1)
        self.assertEqual(sorted(os.listdir(os.path.join(plain, "out", ".zqhost-farm", made[0]))),
                         ["logs", "status", "task.sh", "verdict.sh"])


def make_clip(name, frames):
    """A small movie of `frames` frames made by ffmpeg, for a plate whose frames are counted."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=25",
                    "-frames:v", str(frames), "-c:v", "ffv1", name], check=True)


class MoviePlans(FarmFixture):
    def test_a_movie_plate_s_range_is_its_frames_as_ffprobe_counts_them(self):
        make_clip(os.path.join(self.shared, "clip.mkv"), 7)
        output, _ = self.dry_run("--chunk", "3", plate=self.name("clip.mkv"))
        self.assertIn("zqhost-farm: frames 1-7 of ", output)

    def test_a_movie_output_is_written_as_segments_that_the_verdict_joins(self):
        output, job_folder = self.dry_run("--chunk", "3", output=self.name("out", "keyed.mov"))
        segments = os.path.join(job_folder, "segments")
        chunks = [line for line in output.splitlines() if line.startswith("zqhost-farm: chunk ")]
        self.assertEqual(chunks, [f"zqhost-farm: chunk {index}: frames {frames}, segment {segments}/chunk-{index}.mov"
                                  for index, frames in enumerate(("1-3", "4-6", "7-7"))])
        join = shlex.split(output.splitlines()[output.splitlines().index(chunks[-1]) + 2])
        final = os.path.join(self.shared, "out", "keyed.mov")
        self.assertEqual(join, [shutil.which("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "concat",
                                "-i", f"file:{segments}/segments.txt", "-map", "0", "-c", "copy", "-f", "mov", "-y",
                                f"file:{os.path.join(self.shared, 'out', '.keyed.mov.zqhost-farm-PID')}"])
        self.assertIn(f"renamed onto {final} when complete", output)

        folders = os.path.join(self.root, "folders")
        result, calls = self.run_task(job_folder, 1, FAKE_FOLDERS=folders)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.recorded_calls(calls),
                         [["render", self.plate(), "--matte", self.matte, "--codec", "prores", "--no-audio",
                           "--frames", "4-6", "--output", "chunk-1.mov"]])
        with open(folders) as ran_in:
            self.assertEqual(ran_in.read(), segments + "\n")


class TaskScript(FarmFixture):
    """task.sh run as Slurm would run task N of the array."""

    @staticmethod
    def status(job_folder, index):
        with open(os.path.join(job_folder, "status", f"chunk-{index}")) as status:
            return status.read()

    def test_each_task_renders_its_chunk_with_the_words_given(self):
        module = self.module
        _, job_folder = self.dry_run("--chunk", "3", "--method", "luma", "--reverse", "--format", "bgra", "--preview",
                                     "--module", module)
        expected = ["render", self.plate(), "--matte", self.matte, "--output", self.output(), "--method", "luma",
                    "--reverse", "--format", "bgra", "--preview", "--module", module]
        for index, frames in ((0, "1-3"), (2, "7-7")):
            with self.subTest(chunk=index):
                result, calls = self.run_task(job_folder, index)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(self.recorded_calls(calls), [expected + ["--frames", frames]])
                self.assertEqual(self.status(job_folder, index),
                                 f"exit=0 attempts=1 frames={frames} job=77_{index} node=node7\n")

    def test_the_cpus_slurm_gives_a_task_are_its_jobs_unless_jobs_are_given(self):
        cases = [([], {"SLURM_CPUS_PER_TASK": "3"}, ["--jobs", "3"]),
                 (["--jobs", "5"], {"SLURM_CPUS_PER_TASK": "3"}, ["--jobs", "5"]),
                 ([], {}, [])]
        for number, (options, environment, jobs) in enumerate(cases):
            with self.subTest(options=options, environment=environment):
                _, job_folder = self.dry_run("--chunk", "3", *options, job=f"jobs-{number}")
                _, calls = self.run_task(job_folder, 1, **environment)
                words = self.recorded_calls(calls)[0]
                given = words[words.index("--jobs"):][:2] if "--jobs" in words else []
                self.assertEqual(given, jobs)
                self.assertEqual(words.count("--jobs"), len(jobs) // 2)

    def test_only_file_errors_are_run_again_up_to_the_retries(self):
        cases = [  # exit codes of successive zqhost runs, --retries, runs, the task's exit code
            ([1, 1, 0], 2, 3, 0),
            ([1, 1, 1, 1], 2, 3, 1),
            ([1], 0, 1, 1),
            ([2], 2, 1, 2),
            ([3], 2, 1, 3),
            ([4], 2, 1, 4),
            ([70], 2, 1, 70),
            ([1, 4], 2, 2, 4),
        ]
        for number, (codes, retries, runs, code) in enumerate(cases):
            with self.subTest(codes=codes, retries=retries):
                _, job_folder = self.dry_run("--chunk", "3", "--retries", str(retries), "--retry-delay", "0",
                                             job=f"retries-{number}")
                result, calls = self.run_task(job_folder, 1, codes)
                self.assertEqual(result.returncode, code, result.stdout)
                self.assertEqual(len(self.recorded_calls(calls)), runs, result.stdout)
                self.assertEqual(self.status(job_folder, 1),
                                 f"exit={code} attempts={runs} frames=4-6 job=77_1 node=node7\n")

    def test_a_task_stopped_while_it_waits_to_retry_records_the_stop_and_runs_no_more(self):
        _, job_folder = self.dry_run("--chunk", "3", "--retries", "5", "--retry-delay", "60")
        calls = os.path.join(self.root, "calls-stopped")
        os.mkdir(calls)
        log_name = os.path.join(self.root, "stopped.log")
        with open(log_name, "w") as log:
            task = subprocess.Popen(["bash", os.path.join(job_folder, "task.sh")],
                                    env=self.task_environment(calls, [1, 1, 1], 0), stdout=log, stderr=subprocess.STDOUT)
        with task:
            deadline = time.monotonic() + 30
            while "running the chunk again" not in self.read(log_name) and time.monotonic() < deadline:
                time.sleep(0.05)
            task.send_signal(signal.SIGTERM)
            task.wait(timeout=10)
        self.assertEqual(task.returncode, 143, self.read(log_name))
        self.assertEqual(len(os.listdir(calls)), 1)
        self.assertTrue(self.status(job_folder, 0).startswith("exit=143 attempts=1 frames=1-3"))

    @staticmethod
    def read(name):
        with open(name) as text:
            return text.read()


class VerdictScript(FarmFixture):
    """verdict.sh over the status files and frames that finished tasks leave."""

    def lay_out(self, job_folder, codes, missing=(), previews_missing=(), preview=False):
        for index, code in enumerate(codes):
            if code is not None:
                with open(os.path.join(job_folder, "status", f"chunk-{index}"), "w") as status:
                    status.write(f"exit={code} attempts=1 frames=x job=77_{index} node=n\n")
        out = os.path.join(self.shared, "out")
        for frame in range(1, 8):
            if frame not in missing:
                open(frame_file(out, "keyed.%04d.png", frame), "w").close()
            if preview and frame not in previews_missing:
                open(frame_file(out, "keyed.%04d.preview.png", frame), "w").close()

    def test_the_verdict_is_every_frame_there_or_the_first_failed_chunk(self):
        out = os.path.join(self.shared, "out")
        cases = [  # chunk exit codes (None: no status), frames missing, previews missing, verdict, lines
            ([0, 0, 0], (), (), 0, ["zqhost-farm: done: all 7 frames of " + self.output() + " (1-7), 3 chunk(s)"]),
            ([0, 4, 0], (4, 5, 6), (), 4,
             ["zqhost-farm: failed: 1 of 3 chunk(s) of job ARRAY_JOB, 3 of 7 frames of " + self.output() + " missing; exit 4",
              "chunk 1 (frames 4-6): exit 4, the effect returned an error, after 1 attempt(s); see logs/chunk-1.log",
              "chunk 1 (frames 4-6): 3 frame(s) missing, the first '" + frame_file(out, "keyed.%04d.png", 4) + "'"]),
            ([None, 0, 0], (1, 2, 3), (), 1,
             ["chunk 0 (frames 1-3): no exit code recorded: the task did not finish (cancelled, out of time, or its "
              "node failed); see logs/chunk-0.log"]),
            ([0, 0, 0], (5,), (), 1,
             ["chunk 1 (frames 4-6): 1 frame(s) missing, the first '" + frame_file(out, "keyed.%04d.png", 5) + "'"]),
            ([3, 0, 1], (1, 2, 3, 7), (), 3,
             ["chunk 0 (frames 1-3): exit 3, the module cannot be loaded, after 1 attempt(s); see logs/chunk-0.log",
              "chunk 2 (frames 7-7): exit 1, a file missing, unreadable or unwritable, after 1 attempt(s); see "
              "logs/chunk-2.log"]),
            ([0, 0, 143], (7,), (7,), 143, ["chunk 2 (frames 7-7): exit 143, ended by signal 15, after 1 attempt(s)"]),
            ([0, 0, 0], (), (7,), 1,
             ["chunk 2 (frames 7-7): 1 preview(s) missing, the first '" + frame_file(out, "keyed.%04d.preview.png", 7) + "'"]),
        ]
        for number, (codes, missing, previews_missing, verdict, lines) in enumerate(cases):
            with self.subTest(codes=codes, missing=missing, previews_missing=previews_missing):
                for name in os.listdir(out):
                    os.remove(os.path.join(out, name))
                _, job_folder = self.dry_run("--chunk", "3", "--preview", job=f"verdict-{number}")
                self.lay_out(job_folder, codes, missing, previews_missing, preview=True)
                result = subprocess.run(["bash", os.path.join(job_folder, "verdict.sh")], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(result.returncode, verdict, result.stdout)
                for line in lines:
                    self.assertIn(line, result.stdout)
                with open(os.path.join(job_folder, "report.txt")) as report:
                    self.assertEqual(report.read(), result.stdout)


# Stands in for an ffmpeg that fails half way through the join: writes part of a file under the
# name it is given, and exits 1.
FAILING_FFMPEG = """#!/bin/bash
name=${@: -1}
printf 'part of a movie' > "${name#file:}"
exit 1
"""


@unittest.skipUnless(ZQHOST and MODULE, "needs the zqhost and module under test (ZQHOST, ZQ_MODULE)")
class MovieJoin(FarmFixture):
    """verdict.sh joining segments that zqhost itself wrote, run as the tasks would run: 10 frames
    of 64x36 in chunks of 4, 4 and 2."""

    FRAMES = 10

    def setUp(self):
        super().setUp()
        for kind, rows in (("plate", plate_rows), ("matte", matte_rows)):
            folder = os.path.join(self.shared, "real-" + kind)
            os.mkdir(folder)
            write_sequence(lambda frame: frame_file(folder, kind + ".%04d.png", frame), 1, self.FRAMES, rows)

    def real_arguments(self, extension, *options):
        return dict(plate=self.name("real-plate", "plate.%04d.png"), matte=self.name("real-matte", "matte.%04d.png"),
                    output=self.name("out", "keyed" + extension), zqhost=ZQHOST), ["--chunk", "4", "--module", MODULE,
                                                                                   *options]

    def render_chunks(self, extension, job, *options):
        """Runs every task of a farm render into a movie; returns the job folder."""
        names, words = self.real_arguments(extension, *options)
        _, job_folder = self.dry_run(*words, job=job, **names)
        for index in range(3):
            result, _ = self.run_task(job_folder, index)
            self.assertEqual(result.returncode, 0, result.stdout)
        return job_folder

    def one_machine_render(self, extension):
        whole = os.path.join(self.root, "whole" + extension)
        subprocess.run([ZQHOST, "render", self.name("real-plate", "plate.%04d.png"), "--matte",
                        self.name("real-matte", "matte.%04d.png"), "-o", whole, "--frames", f"1-{self.FRAMES}",
                        "--no-audio", "--module", MODULE, "--fps", "24000/1001"], check=True, stdout=subprocess.DEVNULL)
        return whole

    @staticmethod
    def verdict(job_folder):
        return subprocess.run(["bash", os.path.join(job_folder, "verdict.sh")], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)

    def test_the_segments_join_into_the_movie_one_machine_renders(self):
        # 24000/1001 fps: frame times that a millisecond time base (Matroska's) cannot hold exactly.
        for extension, codec in ((".mov", "prores"), (".mkv", "ffv1")):
            with self.subTest(extension):
                job_folder = self.render_chunks(extension, "join" + extension, "--fps", "24000/1001")
                segments = os.path.join(job_folder, "segments")
                self.assertEqual([len(ffprobe_entries(os.path.join(segments, f"chunk-{index}{extension}"), "packet=pts"))
                                  for index in range(3)], [4, 4, 2])
                result = self.verdict(job_folder)
                self.assertEqual(result.returncode, 0, result.stdout)
                final = os.path.join(self.shared, "out", "keyed" + extension)
                self.assertIn(f"done: all {self.FRAMES} frames of {self.name('out', 'keyed' + extension)}", result.stdout)
                check_same_movie(self, final, self.one_machine_render(extension), self.FRAMES)
                self.assertEqual(ffprobe_entries(final, "stream=codec_name"), [[codec]])
                self.assertEqual([name for name in os.listdir(os.path.join(self.shared, "out")) if name.startswith(".")], [],
                                 "a temporary left beside OUTPUT")

    def test_a_movie_is_written_only_when_every_segment_is_whole_and_joined(self):
        done = self.render_chunks(".mkv", "done")
        failing = os.path.join(self.root, "failing")
        os.mkdir(failing)
        with open(os.path.join(failing, "ffmpeg"), "w") as fake:
            fake.write(FAILING_FFMPEG)
        os.chmod(os.path.join(failing, "ffmpeg"), 0o755)
        os.symlink(shutil.which("ffprobe"), os.path.join(failing, "ffprobe"))
        segment = os.path.join("{segments}", "chunk-{index}.mkv")
        cases = [  # what is done to the finished job, its --ffmpeg, the verdict, a line of the report
            ("a segment missing", lambda segments: os.remove(segment.format(segments=segments, index=1)), [], 1,
             "chunk 1 (frames 5-8): its segment '" + segment.format(segments="{segments}", index=1) + "' is missing"),
            ("a segment of another chunk's frames",
             lambda segments: shutil.copy(segment.format(segments=segments, index=0),
                                          segment.format(segments=segments, index=2)), [], 1,
             "chunk 2 (frames 9-10): its segment '" + segment.format(segments="{segments}", index=2) +
             "' holds 4 frame(s), not 2"),
            ("a join that fails", None, ["--ffmpeg", os.path.join(failing, "ffmpeg")], 1,
             "joining the segments failed: ffmpeg exit 1 (see logs/verdict.log): '"),
            ("no ffmpeg on the node", None, ["--ffmpeg", "/nowhere/ffmpeg"], 127,
             "'/nowhere/ffmpeg' cannot be run on this node"),
        ]
        for number, (description, change, options, code, line) in enumerate(cases):
            with self.subTest(description):
                names, words = self.real_arguments(".mkv", *options)
                _, job_folder = self.dry_run(*words, job=f"broken-{number}", **names)
                for part in ("status", "segments"):
                    shutil.rmtree(os.path.join(job_folder, part))
                    shutil.copytree(os.path.join(done, part), os.path.join(job_folder, part))
                segments = os.path.join(job_folder, "segments")
                if change:
                    change(segments)
                result = self.verdict(job_folder)
                self.assertEqual(result.returncode, code, result.stdout)
                self.assertIn(line.format(segments=segments), result.stdout)
                self.assertEqual(os.listdir(os.path.join(self.shared, "out")), [], "something written under OUTPUT")


if __name__ == "__main__":
    unittest.main(verbosity=2)
