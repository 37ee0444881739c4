"""zqhost-farm without a cluster: what its command line refuses (zqhost's own refusals, from
`zqhost render --check`, and the sbatch options the farm owns, in every spelling), the plan of
chunks and the sbatch commands it shows with --dry-run (arrays split by the cluster's
MaxArraySize), and the two batch scripts it writes, run here by hand: the task script with a
stand-in for zqhost that records its words and exits as told, and the verdict script over status
files and frames laid out as finished tasks would leave them. Both scripts pass shellcheck."""

import json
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

from farm_support import (FARM, MODULE, TRICKY_FOLDER, TRICKY_JOB_FOLDER, ZQHOST,  # noqa: E402
                          check_same_movie, ffprobe_entries, frame_file, run_farm, sequence_name)
from make_frames import matte_rows, plate_rows, write_sequence  # noqa: E402

# Stands in for zqhost: `render --check` is the real zqhost's ($REAL_ZQHOST); any other call writes
# its words, NUL-separated, to the next numbered file in $FAKE_CALLS (and the folder it runs in to
# $FAKE_FOLDERS, when set), prints $FAKE_SAYS on stderr when set, and exits with the next code of
# $FAKE_CODES (0 past their end).
FAKE_ZQHOST = """#!/bin/bash
if [ "${@: -1}" = --check ]; then exec "$REAL_ZQHOST" "$@"; fi
if [ -n "${FAKE_SAYS:-}" ]; then echo "$FAKE_SAYS" >&2; fi
calls=("$FAKE_CALLS"/*)
n=0
if [ -e "${calls[0]}" ]; then n=${#calls[@]}; fi
printf '%s\\0' "$@" > "$FAKE_CALLS/$n"
if [ -n "$FAKE_FOLDERS" ]; then pwd >> "$FAKE_FOLDERS"; fi
codes=($FAKE_CODES)
exit "${codes[$n]:-0}"
"""


@unittest.skipUnless(ZQHOST, "needs the zqhost under test (ZQHOST), which checks every render")
class FarmFixture(unittest.TestCase):
    """A plate of frames 1-7, a still matte, an output folder, all in a folder whose name a shell
    would misread, and the stand-in zqhost."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zqhost-farm-command-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.shared = os.path.join(self.root, TRICKY_FOLDER)
        for folder in ("plate", "out", "empty", "gaps"):
            os.makedirs(os.path.join(self.shared, folder))
        write_sequence(lambda frame: frame_file(os.path.join(self.shared, "plate"), "plate.%04d.png", frame), 1, 7,
                       plate_rows)
        for frame in (1, 2, 4):
            os.link(frame_file(os.path.join(self.shared, "plate"), "plate.%04d.png", frame),
                    frame_file(os.path.join(self.shared, "gaps"), "plate.%04d.png", frame))
        write_sequence(lambda frame: os.path.join(self.shared, "matte.png"), 1, 1, matte_rows)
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

    def farm(self, arguments, **environment):
        return run_farm(arguments, env=dict(os.environ, REAL_ZQHOST=ZQHOST, **environment))

    def dry_run(self, *options, job="job", environment=None, **names):
        job_folder = os.path.join(self.jobs, job)
        result = self.farm(self.arguments("--dry-run", "--job-dir", job_folder, *options, **names), **(environment or {}))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout, job_folder

    def run_task(self, job_folder, index, codes=(), **environment):
        """Runs task.sh as array task `index`; returns its result (its log as stdout) and the calls."""
        calls = os.path.join(self.root, f"calls-{os.path.basename(job_folder)}-{index}"
                             + environment.pop("FAKE_CALLS_SUFFIX", ""))
        os.mkdir(calls)
        env = self.task_environment(calls, codes, index, **environment)
        result = subprocess.run(["bash", os.path.join(job_folder, "task.sh"), job_folder, "0"], env=env, cwd=job_folder,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        result.stdout += read_text(os.path.join(job_folder, "logs", f"chunk-{index}.log"))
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


def read_text(name):
    try:
        with open(name, errors="surrogateescape") as text:
            return text.read()
    except FileNotFoundError:
        return ""


# Stands in for scontrol, for a cluster whose MaxArraySize and MaxJobCount are $FAKE_MAX_ARRAY_SIZE
# and $FAKE_MAX_JOB_COUNT.
FAKE_SCONTROL = """#!/bin/bash
printf 'Configuration data as of now\nMaxArraySize            = %s\nMaxJobCount             = %s\n' \
    "$FAKE_MAX_ARRAY_SIZE" "$FAKE_MAX_JOB_COUNT"
"""


def make_clip(name, frames):
    """A small movie of `frames` frames made by ffmpeg, for a plate whose frames are counted."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=25",
                    "-frames:v", str(frames), "-c:v", "ffv1", name], check=True)


class Scripts(unittest.TestCase):
    def test_the_batch_scripts_pass_shellcheck(self):
        if not shutil.which("shellcheck"):
            self.skipTest("needs shellcheck (scripts/install-deps.sh installs it)")
        package = os.path.join(os.path.dirname(os.path.realpath(FARM)), "zqhost_farm")
        result = subprocess.run(["shellcheck", "--shell=bash", os.path.join(package, "task.sh"),
                                 os.path.join(package, "verdict.sh")], stdout=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


class Refusals(FarmFixture):
    def test_refusals_name_the_fault_and_exit_with_its_code(self):
        shared, name = (lambda *parts: os.path.join(self.shared, *parts)), self.name
        full = os.path.join(self.jobs, "full")
        os.makedirs(full)
        open(os.path.join(full, "task.sh"), "w").close()
        make_clip(shared("clip.mkv"), 3)
        cases = [
            ("a relative INPUT", dict(plate="plate/plate.%04d.png"), [], 2,
             "INPUT 'plate/plate.%04d.png' must be an absolute path"),
            ("a relative MATTE", dict(matte="matte.png"), [], 2, "MATTE 'matte.png' must be an absolute path"),
            ("a relative OUTPUT", dict(output="keyed.%04d.png"), [], 2, "OUTPUT 'keyed.%04d.png' must be an absolute"),
            ("a relative module", {}, ["--module", "fx.zqx"], 2, "--module 'fx.zqx' must be an absolute path"),
            ("a relative zqhost", dict(zqhost="bin/zqhost"), [], 2, "--zqhost 'bin/zqhost' must be an absolute path"),
            ("a relative job folder", {}, ["--job-dir", "jobs"], 2, "--job-dir 'jobs' must be an absolute path"),
            ("a zqhost that is not there", dict(zqhost="/nowhere/zqhost"), [], 2,
             "cannot run zqhost '/nowhere/zqhost' here"),
            ("a movie the farm cannot join", dict(output=name("out", "keyed.webm")), [], 2,
             "is a .webm movie: a farm render writes a .mov (ProRes 4444) or .mkv (FFV1) movie"),
            ("a movie of an inter-frame codec", dict(output=name("out", "keyed.mkv")), ["--codec", "vp9"], 2,
             "--codec vp9 codes frames as changes from earlier ones"),
            ("QuickTime Animation", dict(output=name("out", "keyed.mov")), ["--codec", "qtrle"], 2,
             "--codec qtrle codes frames as changes from earlier ones"),
            ("a relative ffmpeg", dict(output=name("out", "keyed.mov")), ["--ffmpeg", "bin/ffmpeg"], 2,
             "--ffmpeg 'bin/ffmpeg' must be an absolute path"),
            ("a range that is not one", {}, ["--frames", "1-x"], 2, "'1-x' is not a frame range"),
            ("a chunk of no frames", {}, ["--chunk", "0"], 2, "'0' is not a whole number from 1 up"),
            ("an unknown option", {}, ["--colour", "red"], 2, "unrecognized arguments: --colour red"),
            ("a word sbatch would take for the script", {}, ["--sbatch=render"], 2,
             "--sbatch=render is not an sbatch option"),
            ("--fps for an image sequence", {}, ["--fps", "24"], 2, "--fps is for a movie OUTPUT"),
            ("an OUTPUT of one file for one frame", dict(output=name("out", "keyed.png")), ["--frames", "2"], 2,
             "names one file, but a farm render writes one file per frame"),
            ("a job folder with a backslash", {}, ["--job-dir", shared("jobs")], 2, "Slurm's log names cannot hold"),
            ("a job folder already used", {}, ["--job-dir", full], 1, "is not empty"),
        ]
        # What zqhost itself refuses, in its own words and with its own exit code.
        zqhost_cases = [
            ("a sequence OUTPUT that is the plate", dict(output=self.plate()), [], 2,
             "zqhost render: OUTPUT '" + shared("plate", "plate.0001.png") + "' is the plate"),
            ("a movie OUTPUT that is the plate", dict(plate=name("clip.mkv"), output=name("clip.mkv")), [], 2,
             "zqhost render: OUTPUT '" + shared("clip.mkv") + "' is the plate"),
            ("a format the host does not have", {}, ["--format", "RGBA"], 2, "zqhost render: unsupported --format 'RGBA'"),
            ("an output extension of no image format", dict(output=name("out", "keyed.%04d.xyz")), [], 2,
             "zqhost render: cannot write '" + shared("out", "keyed.0001.xyz") + "': no image format for its extension"),
            ("a sequence of movies", dict(output=name("out", "keyed.%04d.MP4")), [], 2,
             "no image format for its extension"),
            ("previews of a movie", dict(output=name("out", "keyed.mov")), ["--preview"], 2,
             "zqhost render: --preview writes images"),
            ("--codec for an image sequence", {}, ["--codec", "prores"], 2, "zqhost render: --codec is for a movie OUTPUT"),
            ("--fps from a movie plate", dict(plate=name("clip.mkv"), output=name("out", "keyed.mov")), ["--fps", "24"],
             2, "zqhost render: --fps is for a sequence or still plate"),
            ("an OUTPUT of one file", dict(output=name("out", "keyed.png")), [], 2,
             "zqhost render: OUTPUT '" + name("out", "keyed.png") + "' names one file, but 7 frames"),
            ("a still INPUT", dict(plate=self.matte), [], 2, "zqhost render: OUTPUT '" + self.output() +
             "' names a sequence, but the plate is a single image"),
            ("a movie INPUT that cannot be read", dict(plate=name("missing.mov")), [], 1,
             "zqhost render: cannot read '" + shared("missing.mov") + "'"),
            ("a directive zqhost does not know", dict(plate=name("plate", "plate.%4d.png")), [], 2,
             "zqhost render: bad INPUT name"),
            ("two frame numbers", dict(output=name("out", "k.%02d.%04d.png")), [], 2, "zqhost render: bad OUTPUT name"),
            ("a range that ends before it starts", {}, ["--frames", "5-1"], 2, "zqhost render: "),
            ("frames the plate does not have", {}, ["--frames", "5-9"], 1, "zqhost render: the plate has no frame 8"),
            ("a plate folder without frames", dict(plate=self.plate("empty")), [], 1,
             "zqhost render: no frames of the plate"),
            ("a plate with a gap", dict(plate=self.plate("gaps")), [], 1,
             "zqhost render: the plate has no frame 3: '" + shared("gaps", "plate.0003.png") + "' is missing"),
            ("a missing output folder", dict(output=name("nowhere", "k.%04d.png")), [], 1,
             "zqhost render: cannot write '" + shared("nowhere", "k.0001.png") + "': no folder"),
        ]
        for description, names, options, code, message in cases + zqhost_cases:
            with self.subTest(description):
                result = self.farm(self.arguments(*options, "--dry-run", **names))
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("zqhost-farm: "), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.shared, "out", ".zqhost-farm")),
                         "a refused command made a job folder")

    def test_sbatch_options_the_farm_sets_are_refused_in_every_spelling_sbatch_takes(self):
        cases = [  # the --sbatch words, the option named in the refusal
            (["--dependency=singleton"], "--dependency"),
            (["--dep=singleton"], "--dependency"),
            (["--dep", "singleton"], "--dependency"),
            (["-d", "singleton"], "--dependency"),
            (["-dsingleton"], "--dependency"),
            (["-Qd", "singleton"], "--dependency"),
            (["--arr=1-3"], "--array"),
            (["-a", "1-3"], "--array"),
            (["--out=/tmp/log"], "--output"),
            (["-o/tmp/log"], "--output"),
            (["--o=/tmp/log"], "--output"),
            (["--err=/tmp/log"], "--error"),
            (["--chd=/tmp"], "--chdir"),
            (["-D", "/tmp"], "--chdir"),
            (["--job-name=x"], "--job-name"),
            (["-J", "x"], "--job-name"),
            (["--open=truncate"], "--open-mode"),
            (["-W"], "--wait"),
            (["--wa"], "--wait"),
            (["--parsable"], "--parsable"),
            (["--wrap=true"], "--wrap"),
            (["-p", "render", "--dependency", "singleton"], "--dependency"),
        ]
        for words, name in cases:
            with self.subTest(words=words):
                result = self.farm(self.arguments(*(f"--sbatch={word}" for word in words), "--dry-run"))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, f"zqhost-farm sets (--[a-z-]+ and )?{name}( and --[a-z-]+)? itself")
        self.assertFalse(os.path.exists(os.path.join(self.shared, "out", ".zqhost-farm")),
                         "a refused command made a job folder")

    def test_sbatch_options_of_the_user_reach_the_jobs_in_either_spelling(self):
        output, _ = self.dry_run("--sbatch=-p", "--sbatch=render", "--sbatch=--time=10", "--sbatch=-c",
                                 "--sbatch=4", "--sbatch=--mem=2G", "--sbatch=--wait-all-nodes=1",
                                 "--verdict-sbatch=--mem=1G")
        array, verdict = (shlex.split(line) for line in output.splitlines() if line.startswith("sbatch "))
        self.assertEqual(array[array.index("--open-mode=append") + 1:-3],
                         ["-p", "render", "--time=10", "-c", "4", "--mem=2G", "--wait-all-nodes=1"])
        # The verdict asks for its own small resources, not the chunks'.
        self.assertEqual(verdict[verdict.index("--open-mode=append") + 1:-3],
                         ["--ntasks=1", "--cpus-per-task=1", "--mem=256M", "-p", "render", "--time=10",
                          "--wait-all-nodes=1", "--mem=1G"])
        refused = self.farm(self.arguments("--verdict-sbatch=--dep=afterok:1", "--dry-run"))
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("zqhost-farm sets --dependency itself", refused.stderr)

    def test_without_sbatch_nothing_is_submitted(self):
        nothing = os.path.join(self.root, "no-programs")
        os.mkdir(nothing)
        result = self.farm(self.arguments("--job-dir", os.path.join(self.jobs, "j")), PATH=nothing)
        self.assertEqual(result.returncode, 69, result.stderr)
        self.assertIn("cannot run sbatch", result.stderr)

    def test_a_movie_output_needs_ffmpeg(self):
        result = self.farm(self.arguments("--dry-run", output=self.name("out", "keyed.mov")), PATH="")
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
        self.assertEqual(array, ["sbatch", "--parsable", "--job-name=keyed", "--array=0-2%2", "--chdir", job_folder,
                                 f"--output={logs}/slurm/%A_%a.log", "--open-mode=append", "--partition=render",
                                 "--time=10", os.path.join(job_folder, "task.sh"), job_folder, "0"])
        self.assertEqual(verdict, ["sbatch", "--parsable", "--job-name=keyed-verdict",
                                   "--dependency=afterany:ARRAY_JOB", "--chdir", job_folder,
                                   f"--output={logs}/verdict.log", "--open-mode=append", "--ntasks=1",
                                   "--cpus-per-task=1", "--mem=256M", "--partition=render", "--time=10",
                                   os.path.join(job_folder, "verdict.sh"), job_folder, "ARRAY_JOB"])
        with open(os.path.join(job_folder, "chunks")) as chunks:
            self.assertEqual(chunks.read(), "0 1 3\n1 4 6\n2 7 7\n")

    def test_the_jobs_are_named_after_the_output_unless_named(self):
        cases = [([], {}, "keyed"), (["--job-name", "sh010 bg"], {}, "sh010_bg"),
                 ([], dict(output=self.name("out", "sh020_v2.%04d.png")), "sh020_v2"),
                 ([], dict(output=self.name("out", "%04d.png")), "zqhost-farm"),
                 ([], dict(output=self.name("out", "sh030.mov")), "sh030")]
        for number, (options, names, name) in enumerate(cases):
            with self.subTest(options=options, names=names):
                output, _ = self.dry_run(*options, job=f"named-{number}", **names)
                array, verdict = (shlex.split(line) for line in output.splitlines() if line.startswith("sbatch "))
                self.assertEqual((array[2], verdict[2]), (f"--job-name={name}", f"--job-name={name}-verdict"))

    def test_a_range_larger_than_the_cluster_s_arrays_is_split_under_one_verdict(self):
        fake = os.path.join(self.root, "fake-slurm")
        os.mkdir(fake)
        with open(os.path.join(fake, "scontrol"), "w") as scontrol:
            scontrol.write(FAKE_SCONTROL)
        os.chmod(os.path.join(fake, "scontrol"), 0o755)
        path = fake + os.pathsep + os.environ["PATH"]
        cases = [  # MaxArraySize, MaxJobCount, --max-running, the arrays' --array and their offsets
            ("3", "100", [], [("0-2", "0"), ("0-2", "3"), ("0", "6")]),
            ("4", "100", [], [("0-3", "0"), ("0-2", "4")]),
            ("7", "100", [], [("0-6", "0")]),
            ("3", "100", ["--max-running", "2"], [("0-2%2", "0"), ("0-2%2", "3"), ("0%2", "6")]),
        ]
        for number, (size, count, options, arrays) in enumerate(cases):
            with self.subTest(max_array_size=size, options=options):
                output, job_folder = self.dry_run(
                    "--chunk", "1", *options, job=f"split-{number}",
                    environment=dict(PATH=path, FAKE_MAX_ARRAY_SIZE=size, FAKE_MAX_JOB_COUNT=count))
                commands = [shlex.split(line) for line in output.splitlines() if line.startswith("sbatch ")]
                shown = [(next(word for word in command if word.startswith("--array="))[8:], command[-1])
                         for command in commands[:-1]]
                self.assertEqual(shown, arrays)
                names = ["ARRAY_JOB"] if len(arrays) == 1 else [f"ARRAY_JOB_{n + 1}" for n in range(len(arrays))]
                self.assertIn("--dependency=afterany:" + ":".join(names), commands[-1])
                self.assertEqual(commands[-1][-1], ", ".join(names))
                if options:  # at most N tasks at once: each array after the one before
                    self.assertEqual([next((w for w in c if w.startswith("--dependency=")), None) for c in commands[:-1]],
                                     [None, "--dependency=afterany:ARRAY_JOB_1", "--dependency=afterany:ARRAY_JOB_2"])
                if len(arrays) > 1:
                    self.assertIn(f"7 chunks in {len(arrays)} job arrays", output)
        result = self.farm(self.arguments("--chunk", "1", "--dry-run", "--job-dir", os.path.join(self.jobs, "too-many")),
                           PATH=path, FAKE_MAX_ARRAY_SIZE="3", FAKE_MAX_JOB_COUNT="5")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("7 chunks are more tasks than the cluster holds at once (MaxJobCount 5)", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.jobs, "too-many")), "a refused command made a job folder")

    def test_the_job_folder_is_made_beside_the_output_readable_by_the_group(self):
        for number, (umask, mode) in enumerate(((0o022, 0o750), (0o002, 0o750), (0o077, 0o700))):
            with self.subTest(umask=oct(umask)):
                plain = os.path.join(self.root, f"plain-{number}")
                os.makedirs(os.path.join(plain, "out"))
                previous = os.umask(umask)
                try:
                    result = self.farm(self.arguments("--dry-run", output=os.path.join(plain, "out", "keyed.%04d.png")))
                finally:
                    os.umask(previous)
                self.assertEqual(result.returncode, 0, result.stderr)
                parent = os.path.join(plain, "out", ".zqhost-farm")
                made, = os.listdir(parent)
                self.assertEqual(sorted(os.listdir(os.path.join(parent, made))),
                                 ["chunks", "job.json", "logs", "settings.sh", "status", "task.sh", "verdict.sh"])
                self.assertEqual(os.stat(os.path.join(parent, made)).st_mode & 0o777, mode)
                self.assertEqual(os.stat(os.path.join(parent, made, "job.json")).st_mode & 0o777, 0o666 & ~umask)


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
        final = os.path.join(self.shared, "out", "keyed.mov")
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

    def test_a_failed_chunk_records_zqhost_s_line_and_each_run_appends_to_its_log(self):
        _, job_folder = self.dry_run("--chunk", "3", "--retries", "0")
        said = "zqhost render: the plate has no frame 5: 'plate.0005.png' is missing"
        result, _ = self.run_task(job_folder, 1, [1], FAKE_SAYS=said)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(self.status(job_folder, 1), f"exit=1 attempts=1 frames=4-6 job=77_1 node=node7\n{said}\n")
        # Run again, as a requeue or a resubmission would: the log keeps the first run.
        _, _ = self.run_task(job_folder, 1, [0], SLURM_RESTART_COUNT="1", FAKE_CALLS_SUFFIX="again")
        log = read_text(os.path.join(job_folder, "logs", "chunk-1.log"))
        self.assertIn("job 77_1 on node7, run 1,", log)
        self.assertIn("job 77_1 on node7, run 2,", log)
        self.assertLess(log.index(said), log.index("run 2,"))
        self.assertEqual(self.status(job_folder, 1), "exit=0 attempts=1 frames=4-6 job=77_1 node=node7\n")

    def test_each_task_renders_its_chunk_with_the_words_given(self):
        module = self.module
        _, job_folder = self.dry_run("--chunk", "3", "--method", "luma", "--reverse", "--format", "bgra", "--preview",
                                     "--no-autorotate", "--module", module)
        expected = ["render", self.plate(), "--matte", self.matte, "--output", self.output(), "--method", "luma",
                    "--reverse", "--format", "bgra", "--preview", "--no-autorotate", "--module", module]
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
        log_name = os.path.join(job_folder, "logs", "chunk-0.log")
        task = subprocess.Popen(["bash", os.path.join(job_folder, "task.sh"), job_folder, "0"],
                                env=self.task_environment(calls, [1, 1, 1], 0))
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
        return read_text(name)


class VerdictScript(FarmFixture):
    """verdict.sh over the status files and frames that finished tasks leave."""

    def lay_out(self, job_folder, codes, missing=(), previews_missing=(), preview=False):
        """Status files for the chunks whose code is given (with zqhost's line for a failure), and
        logs for those and the chunks whose code is "started"."""
        for index, code in enumerate(codes):
            if code is not None:
                open(os.path.join(job_folder, "logs", f"chunk-{index}.log"), "w").close()
            if code not in (None, "started"):
                with open(os.path.join(job_folder, "status", f"chunk-{index}"), "w") as status:
                    status.write(f"exit={code} attempts=1 frames=x job=77_{index} node=n\n")
                    if code:
                        status.write(f"zqhost render: failure {code}\n")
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
              "chunk 1 (frames 4-6): exit 4, the effect returned an error, after 1 attempt(s); see logs/chunk-1.log\n"
              "chunk 1 (frames 4-6): zqhost render: failure 4\n"
              "chunk 1 (frames 4-6): 3 frame(s) missing, the first '" + frame_file(out, "keyed.%04d.png", 4) + "'"]),
            (["started", 0, 0], (1, 2, 3), (), 1,
             ["chunk 0 (frames 1-3): no exit code recorded: the task did not finish (cancelled, out of time, or its "
              "node failed); see logs/chunk-0.log"]),
            ([0, 0, None], (7,), (7,), 1,
             ["chunk 2 (frames 7-7): never started (cancelled while it waited, or its array was not run)\n"]),
            ([0, 0, 0], (5,), (), 1,
             ["chunk 1 (frames 4-6): 1 frame(s) missing, the first '" + frame_file(out, "keyed.%04d.png", 5) + "'"]),
            ([3, 0, 1], (1, 2, 3, 7), (), 3,
             ["chunk 0 (frames 1-3): exit 3, the module cannot be loaded, after 1 attempt(s); see logs/chunk-0.log",
              "chunk 2 (frames 7-7): exit 1, a file missing, unreadable or unwritable, after 1 attempt(s); see "
              "logs/chunk-2.log"]),
            ([0, 0, 143], (7,), (7,), 143, ["chunk 2 (frames 7-7): exit 143, ended by signal 15, after 1 attempt(s); "
                                            "see logs/chunk-2.log"]),
            ([0, 0, 0], (), (7,), 1,
             ["chunk 2 (frames 7-7): 1 preview(s) missing, the first '" + frame_file(out, "keyed.%04d.preview.png", 7) + "'"]),
        ]
        for number, (codes, missing, previews_missing, verdict, lines) in enumerate(cases):
            with self.subTest(codes=codes, missing=missing, previews_missing=previews_missing):
                for name in os.listdir(out):
                    os.remove(os.path.join(out, name))
                _, job_folder = self.dry_run("--chunk", "3", "--preview", job=f"verdict-{number}")
                self.lay_out(job_folder, codes, missing, previews_missing, preview=True)
                result = subprocess.run(["bash", os.path.join(job_folder, "verdict.sh"), job_folder, "ARRAY_JOB"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(result.returncode, verdict, result.stdout)
                for line in lines:
                    self.assertIn(line, result.stdout)
                self.assertEqual(read_text(os.path.join(job_folder, "report.txt")), result.stdout)
                self.assertEqual(read_text(os.path.join(job_folder, "status", "verdict")), f"exit={verdict} job=\n")


# Stand in for sbatch, squeue and scancel, in the folder $FAKE_SLURM. sbatch records its words in
# sbatch-N and answers job N (from 100 up); for the verdict's script it first makes
# "verdict-started" and waits $FAKE_VERDICT_SLOW seconds when set, and refuses it when
# $FAKE_VERDICT_REFUSED is set. squeue prints the file "queue" (lines "JOB STATE NODE"); scancel
# records its words in "cancelled".
FAKE_SBATCH = """#!/bin/bash
number=$(cat "$FAKE_SLURM/next" 2>/dev/null || echo 100)
echo $((number + 1)) > "$FAKE_SLURM/next"
printf '%s\\0' "$@" > "$FAKE_SLURM/sbatch-$number"
verdict=no
for word in "$@"; do case "$word" in */verdict.sh) verdict=yes ;; esac; done
if [ "$verdict" = yes ] && [ -n "${FAKE_VERDICT_SLOW:-}" ]; then
    touch "$FAKE_SLURM/verdict-started"
    sleep "$FAKE_VERDICT_SLOW"
fi
if [ "$verdict" = yes ] && [ -n "${FAKE_VERDICT_REFUSED:-}" ]; then
    echo "sbatch: error: Batch job submission failed: Invalid partition name specified" >&2
    exit 1
fi
echo "$number"
"""
FAKE_SQUEUE = """#!/bin/bash
cat "$FAKE_SLURM/queue" 2>/dev/null || true
"""
FAKE_SCANCEL = """#!/bin/bash
echo "$@" >> "$FAKE_SLURM/cancelled"
"""


class FakeSlurm(FarmFixture):
    """Submissions, waits, status and resubmissions against stand-ins for Slurm's commands."""

    def setUp(self):
        super().setUp()
        self.slurm = os.path.join(self.root, "fake-slurm")
        os.mkdir(self.slurm)
        for name, text in (("sbatch", FAKE_SBATCH), ("squeue", FAKE_SQUEUE), ("scancel", FAKE_SCANCEL),
                           ("scontrol", "#!/bin/bash\nexit 1\n")):
            with open(os.path.join(self.slurm, name), "w") as program:
                program.write(text)
            os.chmod(os.path.join(self.slurm, name), 0o755)
        self.environment = dict(os.environ, REAL_ZQHOST=ZQHOST, FAKE_SLURM=self.slurm,
                                PATH=self.slurm + os.pathsep + os.environ["PATH"], ZQHOST_FARM_POLL_SECONDS="0.1")

    def start_farm(self, arguments, **environment):
        """zqhost-farm in a process group of its own, as a terminal's foreground job would be."""
        return subprocess.Popen([sys.executable, FARM, *arguments], env=dict(self.environment, **environment),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)

    def farm_here(self, arguments, **environment):
        return run_farm(arguments, env=dict(self.environment, **environment))

    def queue(self, *lines):
        with open(os.path.join(self.slurm, "queue"), "w") as queue:
            queue.write("".join(line + "\n" for line in lines))

    def wait_for(self, path, seconds=30):
        deadline = time.monotonic() + seconds
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(os.path.exists(path), path)

    def sbatch_calls(self):
        calls = sorted(name for name in os.listdir(self.slurm) if name.startswith("sbatch-"))
        return [read_text(os.path.join(self.slurm, name)).split("\0")[:-1] for name in calls]

    def test_a_ctrl_c_while_the_verdict_is_submitted_promises_only_what_was_submitted(self):
        job_folder = os.path.join(self.jobs, "interrupted")
        farm = self.start_farm(self.arguments("--chunk", "3", "--job-dir", job_folder), FAKE_VERDICT_SLOW="1")
        with farm:
            self.wait_for(os.path.join(self.slurm, "verdict-started"))
            os.killpg(farm.pid, signal.SIGINT)  # the whole group, as Ctrl-C at a terminal
            output, errors = farm.communicate(timeout=30)
        self.assertEqual(farm.returncode, 130, errors)
        self.assertIn("array job 100 (3 task(s)) submitted", output)
        self.assertIn(f"verdict job 101 submitted; its report will be {job_folder}/report.txt", output)
        self.assertIn("interrupted: the jobs above were submitted whole and run on; follow them with "
                      f"`zqhost-farm status {job_folder}`, stop them with `scancel 100 101`", errors)
        with open(os.path.join(job_folder, "job.json")) as record:
            submission = json.load(record)["submissions"][-1]
        self.assertEqual((submission["arrays"][0]["id"], submission["verdict"]), ("100", "101"))

    def test_a_second_ctrl_c_stops_a_hanging_sbatch_and_cancels_what_was_submitted(self):
        job_folder = os.path.join(self.jobs, "stopped")
        farm = self.start_farm(self.arguments("--chunk", "3", "--job-dir", job_folder), FAKE_VERDICT_SLOW="60")
        with farm:
            self.wait_for(os.path.join(self.slurm, "verdict-started"))
            for _ in range(2):
                os.killpg(farm.pid, signal.SIGINT)
                time.sleep(0.2)
            output, errors = farm.communicate(timeout=30)
        self.assertEqual(farm.returncode, 130, errors)
        self.assertIn("stopped while sbatch ran: array job(s) 100 cancelled; a job sbatch was submitting may have been "
                      "made: see squeue --name keyed,keyed-verdict", errors)
        self.assertNotIn("verdict job", output)
        self.assertEqual(read_text(os.path.join(self.slurm, "cancelled")), "100\n")

    def test_a_verdict_sbatch_refuses_cancels_the_arrays_and_promises_no_report(self):
        job_folder = os.path.join(self.jobs, "refused")
        result = self.farm_here(self.arguments("--chunk", "3", "--job-dir", job_folder), FAKE_VERDICT_REFUSED="1")
        self.assertEqual(result.returncode, 69, result.stderr)
        self.assertIn("sbatch refused the job: sbatch: error: Batch job submission failed", result.stderr)
        self.assertIn("array job(s) 100 cancelled: they would run without a verdict", result.stderr)
        self.assertNotIn("report will be", result.stdout + result.stderr)
        self.assertEqual(read_text(os.path.join(self.slurm, "cancelled")), "100\n")

    def test_a_stopped_wait_says_what_still_runs_and_how_to_follow_it(self):
        job_folder = os.path.join(self.jobs, "waiting")
        self.queue("100_0 RUNNING node7", "100_1 PENDING", "101 PENDING")
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(name):
                folder = f"{job_folder}-{name}"
                farm = self.start_farm(self.arguments("--chunk", "3", "--job-dir", folder, "--wait"))
                with farm:
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and not os.path.exists(os.path.join(folder, "job.json")):
                        time.sleep(0.02)
                    time.sleep(0.5)  # submitted, and waiting
                    os.kill(farm.pid, number)
                    output, errors = farm.communicate(timeout=30)
                self.assertEqual(farm.returncode, 128 + number, errors)
                self.assertIn("waiting for the verdict job", output)
                self.assertIn("stopped waiting; still queued or running: job 100, job 101. Follow them with "
                              f"`zqhost-farm status {folder}`", errors)
                os.remove(os.path.join(self.slurm, "next"))

    def test_status_and_resubmit_read_the_folder_and_the_queue(self):
        job_folder = os.path.join(self.jobs, "mended")
        result = self.farm_here(self.arguments("--chunk", "3", "--job-dir", job_folder, "--sbatch=--partition=render",
                                               "--sbatch=--mem=4G"))
        self.assertEqual(result.returncode, 0, result.stderr)
        out = os.path.join(self.shared, "out")
        for frame in (1, 2, 3, 7):
            open(frame_file(out, "keyed.%04d.png", frame), "w").close()
        for index, (code, frames) in enumerate(((0, "1-3"), (1, "4-6"))):
            with open(os.path.join(job_folder, "status", f"chunk-{index}"), "w") as status:
                status.write(f"exit={code} attempts=1 frames={frames} job=100_{index} node=node7\n")
                if code:
                    status.write("zqhost render: cannot read 'plate.0005.png': Input/output error\n")
            open(os.path.join(job_folder, "logs", f"chunk-{index}.log"), "w").close()

        self.queue("100_2 RUNNING node7", "101 PENDING")
        status = self.farm_here(["status", job_folder])
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(status.stdout.splitlines()[1:], [
            "1 done, 1 running, 0 pending, 1 failed; 4 of 7 frames written",
            "chunk 1 (frames 4-6): failed, exit 1 after 1 attempt(s): zqhost render: cannot read 'plate.0005.png': "
            "Input/output error",
            "chunk 2 (frames 7-7): running, task 100_2 on node7",
            "verdict job 101: pending"])
        # Without squeue, status tells what the folder holds; resubmit cannot know what still runs.
        nothing = os.path.join(self.root, "no-programs")
        os.mkdir(nothing)
        blind = self.farm_here(["status", job_folder], PATH=nothing)
        self.assertEqual(blind.returncode, 0, blind.stderr)
        self.assertIn("squeue cannot be asked", blind.stderr)
        self.assertIn("1 done, 0 running, 0 pending, 1 failed, 1 not run; 4 of 7 frames written", blind.stdout)
        self.assertIn("verdict job 101: no report yet", blind.stdout)
        self.assertEqual(self.farm_here(["resubmit", job_folder], PATH=nothing).returncode, 69)

        refused = self.farm_here(["resubmit", job_folder])
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("the job is still queued or running (100_2, 101)", refused.stderr)

        self.queue()
        # Chunk 2 ended without a status (its frame 7 is there): it is run again too.
        result = self.farm_here(["resubmit", job_folder])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("resubmitting 2 of 3 chunk(s): 1, 2", result.stdout)
        array, verdict = self.sbatch_calls()[-2:]
        self.assertIn("--array=1-2", array)
        self.assertEqual(array[-3:], [os.path.join(job_folder, "task.sh"), job_folder, "0"])
        self.assertEqual(array[array.index("--open-mode=append") + 1:-3], ["--partition=render", "--mem=4G"])
        self.assertIn("--dependency=afterany:102", verdict)
        self.assertEqual(verdict[verdict.index("--mem=256M") + 1:], ["--partition=render",
                                                                    os.path.join(job_folder, "verdict.sh"),
                                                                    job_folder, "102"])
        self.assertFalse(os.path.exists(os.path.join(job_folder, "status", "chunk-1")), "a stale status kept")
        self.assertTrue(os.path.exists(os.path.join(job_folder, "status", "chunk-0")))

    def test_a_movie_resubmits_the_chunks_without_their_segment_and_joins_all_again(self):
        job_folder = os.path.join(self.jobs, "movie")
        result = self.farm_here(self.arguments("--chunk", "3", "--job-dir", job_folder,
                                               output=self.name("out", "keyed.mov")))
        self.assertEqual(result.returncode, 0, result.stderr)
        # Chunk 0 done with its segment, chunk 1 failed, chunk 2 reported done but its segment is gone.
        for index, code in enumerate((0, 4, 0)):
            with open(os.path.join(job_folder, "status", f"chunk-{index}"), "w") as status:
                status.write(f"exit={code} attempts=1 frames=x job=100_{index} node=node7\n")
        open(os.path.join(job_folder, "segments", "chunk-0.mov"), "w").close()
        with open(os.path.join(job_folder, "status", "verdict"), "w") as verdict:
            verdict.write("exit=4 job=101\n")
        result = self.farm_here(["resubmit", job_folder, "--dry-run"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("resubmitting 2 of 3 chunk(s): 1, 2", result.stdout)
        self.assertIn("the verdict joins the 3 segment(s)", result.stdout)
        array = next(shlex.split(line) for line in result.stdout.splitlines() if line.startswith("sbatch "))
        self.assertIn("--array=1-2", array)

        # Every chunk done, but the join failed: the verdict alone, at once.
        for index in (1, 2):
            with open(os.path.join(job_folder, "status", f"chunk-{index}"), "w") as status:
                status.write(f"exit=0 attempts=1 frames=x job=100_{index} node=node7\n")
            open(os.path.join(job_folder, "segments", f"chunk-{index}.mov"), "w").close()
        result = self.farm_here(["resubmit", job_folder])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("resubmitting 0 of 3 chunk(s); the verdict only", result.stdout)
        verdict = self.sbatch_calls()[-1]
        self.assertFalse([word for word in verdict if word.startswith("--dependency")], verdict)
        self.assertEqual(verdict[-3:], [os.path.join(job_folder, "verdict.sh"), job_folder, "100"])

        # Once the verdict has joined the movie (and removed the segments), nothing is left to do.
        open(os.path.join(self.shared, "out", "keyed.mov"), "w").close()
        with open(os.path.join(job_folder, "status", "verdict"), "w") as verdict:
            verdict.write("exit=0 job=101\n")
        for index in range(3):
            os.remove(os.path.join(job_folder, "segments", f"chunk-{index}.mov"))
        result = self.farm_here(["resubmit", job_folder])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("nothing to resubmit", result.stdout)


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
        return subprocess.run(["bash", os.path.join(job_folder, "verdict.sh"), job_folder, "ARRAY_JOB"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)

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
                self.assertEqual(os.listdir(segments), [], "segments kept after a good join")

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
                self.assertTrue(os.path.exists(segment.format(segments=segments, index=0)), "segments removed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
