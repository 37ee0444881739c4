"""A farm render's job folder and what is submitted from it.

The folder holds the job's record (job.json: the plan, the sbatch options, every submission), the
settings of its batch scripts (settings.sh, every word quoted), the chunk table (chunks: "K FROM
TO" lines, the one place the chunks' frames are written out), copies of task.sh and verdict.sh,
logs/, status/, segments/ for a movie, and the verdict's report.txt. It is made readable by the
group (0750, less what the umask takes away), for the others of a studio to follow a render.
"""

import dataclasses
import json
import os
import shlex
import signal
import sys
import time

from . import PROGRAM, EXIT_FILE_ERROR, FarmError, file_error, usage_error
from . import plan as plans
from . import report
from . import slurm

RECORD = "job.json"
SCRIPTS = ("task.sh", "verdict.sh")
HERE = os.path.dirname(os.path.abspath(__file__))
# The verdict's own resources: one CPU and a little memory to list files, or to join a movie's
# segments without decoding them.
VERDICT_RESOURCES = ["--ntasks=1", "--cpus-per-task=1", "--mem=256M"]
# How often a wait asks squeue: zqhost-farm --wait, and the verdict for tasks still queued.
POLL_SECONDS = float(os.environ.get("ZQHOST_FARM_POLL_SECONDS", "2"))
VERDICT_POLL_SECONDS = os.environ.get("ZQHOST_FARM_POLL_SECONDS", "10")


@dataclasses.dataclass
class Job:
    folder: str
    record: dict

    @property
    def plan(self):
        record = self.record
        movie = record.get("movie")
        return plans.Plan(zqhost=record["zqhost"], render_words=tuple(record["render_words"]), first=record["first"],
                          last=record["last"], chunk=record["chunk"], output=plans.Names(**record["output"]),
                          preview=plans.Names(**record["preview"]) if record.get("preview") else None,
                          movie=plans.FarmMovie(**movie) if movie else None)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def save(self):
        temporary = self.path(f".{RECORD}.{os.getpid()}")
        with open(temporary, "w", encoding="utf-8") as text:
            json.dump(self.record, text, indent=1)
            text.write("\n")
        os.replace(temporary, self.path(RECORD))

    def submitted_jobs(self):
        """Every array and verdict job of every submission."""
        jobs = []
        for submission in self.record["submissions"]:
            jobs += [array["id"] for array in submission["arrays"]]
            if submission.get("verdict"):
                jobs.append(submission["verdict"])
        return jobs


def load(folder):
    try:
        with open(os.path.join(folder, RECORD), encoding="utf-8") as text:
            return Job(folder=os.path.abspath(folder), record=json.load(text))
    except FileNotFoundError:
        raise file_error(f"'{folder}' is not a zqhost-farm job folder: it has no {RECORD}")
    except (OSError, ValueError) as error:
        raise file_error(f"cannot read the job record '{os.path.join(folder, RECORD)}': {error}")


def check_job_folder_name(folder):
    # sbatch takes a backslash anywhere in an --output name as "expand nothing", and drops it.
    if "\\" in folder:
        raise usage_error(f"the job folder '{folder}' has a '\\' in its path, which Slurm's log names cannot "
                          "hold: give --job-dir a folder without one")


def make_folder(given, output):
    """The job's new folder: `given` (new or empty), else a new one under .zqhost-farm/ in the
    output's folder."""
    if given:
        check_job_folder_name(given)
        os.makedirs(given, mode=0o750, exist_ok=True)
        if os.listdir(given):
            raise file_error(f"the job folder '{given}' is not empty: give a new one")
        folder = given
    else:
        parent = os.path.join(os.path.dirname(output.name_of(0)), ".zqhost-farm")
        check_job_folder_name(parent)
        os.makedirs(parent, exist_ok=True)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        for number in range(1000):
            folder = os.path.join(parent, f"{stamp}-{number}" if number else stamp)
            try:
                os.mkdir(folder, 0o750)
                break
            except FileExistsError:
                continue
        else:
            raise file_error(f"no new job folder can be made in '{parent}'")
    return folder


def job_name(given, output):
    """The name of the job's arrays in the queue: --job-name, else OUTPUT's file name up to its frame
    number or extension ("sh010" for sh010.%04d.exr or sh010.mov)."""
    if given:
        name = given
    else:
        base = os.path.basename(output.pattern)
        name = base[:base.index("%")] if output.kind == "sequence" else os.path.splitext(base)[0]
        name = name.rstrip("._- ")
    name = "".join(character if character.isalnum() or character in "._+-" else "_" for character in name)[:64]
    return name or PROGRAM


def settings_text(job):
    """settings.sh: the batch scripts' settings, every word quoted."""
    plan = job.plan
    record = job.record
    movie = plan.movie
    preview = plan.preview
    values = [
        ("first_frame", plan.first), ("last_frame", plan.last), ("total", plan.frame_count),
        ("chunk_count", plan.chunk_count), ("retries", record["retries"]), ("retry_delay", record["retry_delay"]),
        ("jobs_given", "yes" if "--jobs" in plan.render_words else "no"),
        ("output_text", plan.output.pattern), ("output_prefix", plan.output.prefix),
        ("output_width", plan.output.width), ("output_suffix", plan.output.suffix),
        ("preview", "yes" if preview else "no"), ("preview_prefix", preview.prefix if preview else ""),
        ("preview_width", preview.width if preview else 0), ("preview_suffix", preview.suffix if preview else ""),
        ("movie", "yes" if movie else "no"), ("segment_folder", job.path("segments") if movie else ""),
        ("segment_extension", movie.extension if movie else ""), ("final", movie.final if movie else ""),
        ("muxer", movie.muxer if movie else ""), ("ffmpeg", movie.ffmpeg if movie else ""),
        ("ffprobe", movie.ffprobe if movie else ""),
        ("verdict_poll", VERDICT_POLL_SECONDS),
    ]
    lines = ["# The settings of this job's task.sh and verdict.sh, written by zqhost-farm."]
    lines += [f"{name}={shlex.quote(str(value))}" for name, value in values]
    lines.append("command=(" + " ".join(shlex.quote(word) for word in [plan.zqhost, "render", *plan.render_words]) + ")")
    return "\n".join(lines) + "\n"


def write(path, text, executable=False):
    with open(path, "wb") as file:
        file.write(text.encode("utf-8", "surrogateescape"))
    if executable:
        os.chmod(path, 0o755 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def create(folder, record):
    """Writes a new job into its folder; returns the Job."""
    job = Job(folder=folder, record=record)
    plan = job.plan
    for sub in ("logs", os.path.join("logs", "slurm"), "status") + (("segments",) if plan.movie else ()):
        os.mkdir(job.path(sub))
    write(job.path("chunks"), "".join("%d %d %d\n" % (index, *plan.chunk_range(index))
                                      for index in range(plan.chunk_count)))
    write(job.path("settings.sh"), settings_text(job))
    for script in SCRIPTS:
        with open(os.path.join(HERE, script), encoding="utf-8") as source:
            write(job.path(script), source.read(), executable=True)
    job.save()
    return job


# --- submission ------------------------------------------------------------------------------


def slurm_file_name(path):
    """`path` in the file-name patterns of sbatch's --output, which expand '%' sequences (%a is
    the array task) over the whole name, folders included: each '%' of the path doubled."""
    return path.replace("%", "%%")


def array_command(job, offset, indices, after=None):
    record = job.record
    array = slurm.array_list(indices)
    if record.get("max_running"):
        array += f"%{record['max_running']}"
    log = slurm_file_name(job.path("logs", "slurm", "")) + "%A_%a.log"
    command = ["sbatch", "--parsable", f"--job-name={record['job_name']}", f"--array={array}", "--chdir", job.folder,
               f"--output={log}", "--open-mode=append"]
    if after:
        command.append(f"--dependency=afterany:{after}")
    return command + record["array_options"] + [job.path("task.sh"), job.folder, str(offset)]


def verdict_command(job, arrays):
    """The verdict's sbatch command: after every one of `arrays`, or at once when there are none
    (a resubmission of the verdict alone, its chunks all done before: the report names the arrays
    of the submissions before)."""
    record = job.record
    log = slurm_file_name(job.path("logs", "verdict.log"))
    after = ["--dependency=afterany:" + ":".join(arrays)] if arrays else []
    return (["sbatch", "--parsable", f"--job-name={record['job_name']}-verdict", *after, "--chdir", job.folder,
             f"--output={log}", "--open-mode=append", *VERDICT_RESOURCES] + record["verdict_options"] +
            [job.path("verdict.sh"), job.folder, ", ".join(arrays or earlier_arrays(job))])


def earlier_arrays(job):
    return [array["id"] for submission in job.record["submissions"] for array in submission["arrays"]]


def plan_arrays(chunks):
    """The arrays that run `chunks` on this cluster: [(offset, indices)]; refuses more tasks than
    the cluster holds."""
    if not chunks:
        return []
    max_array_size, max_job_count, known = slurm.cluster_limits()
    if len(chunks) >= max_job_count:
        raise usage_error(f"{len(chunks)} chunks are more tasks than the cluster holds at once (MaxJobCount "
                          f"{max_job_count}{'' if known else ', Slurm default'}): give a larger --chunk")
    arrays = slurm.arrays_for(chunks, max_array_size)
    if len(arrays) > 1:
        print(f"{PROGRAM}: {len(chunks)} chunks in {len(arrays)} job arrays: the cluster's arrays hold at most "
              f"{max_array_size} tasks (MaxArraySize{'' if known else ', Slurm default'})", flush=True)
    return arrays


class Interrupted(Exception):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


class DeferredSignals:
    """SIGINT and SIGTERM held back while jobs are submitted, so that what is submitted is known
    whole; `received` is the first that came. A second one stops the submission after all (an
    sbatch that hangs on a controller away): Interrupted is raised in it."""

    def __enter__(self):
        self.received = 0
        self.previous = {}
        for number in (signal.SIGINT, signal.SIGTERM):
            self.previous[number] = signal.signal(number, self.hold)
        return self

    def hold(self, number, _frame):
        if self.received:
            raise Interrupted(number)
        self.received = number

    def __exit__(self, *_):
        for number, handler in self.previous.items():
            signal.signal(number, handler)
        return False


def submit(job, chunks, arrays, wait):
    """Submits `chunks` (every chunk, or those of a resubmission) in `arrays` (of plan_arrays) and
    a verdict over the whole range; with `wait`, waits for the verdict and returns its exit code."""
    submission = {"arrays": [], "verdict": None, "chunks": chunks, "submitted": time.strftime("%Y-%m-%d %H:%M:%S")}
    job.record["submissions"].append(submission)
    with DeferredSignals() as signals:
        try:
            previous = None
            for offset, indices in arrays:
                after = previous if job.record.get("max_running") else None
                previous = slurm.submit(array_command(job, offset, indices, after))
                submission["arrays"].append({"id": previous, "offset": offset, "tasks": len(indices)})
                job.save()
                print(f"{PROGRAM}: array job {previous} ({len(indices)} task(s)) submitted", flush=True)
            array_ids = [array["id"] for array in submission["arrays"]]
            submission["verdict"] = slurm.submit(verdict_command(job, array_ids))
            job.save()
        except Interrupted as stop:
            # subprocess.run has killed the sbatch it was running: whether that job was made is
            # not known, and is said so.
            submitted = [array["id"] for array in submission["arrays"]]
            slurm.cancel(submitted)
            job.save()
            print(f"{PROGRAM}: stopped while sbatch ran: " + (f"array job(s) {', '.join(submitted)} cancelled; "
                  if submitted else "") + f"a job sbatch was submitting may have been made: see squeue --name "
                  f"{job.record['job_name']},{job.record['job_name']}-verdict", file=sys.stderr)
            return 128 + stop.number
        except FarmError:
            cancelled = [array["id"] for array in submission["arrays"]]
            slurm.cancel(cancelled)
            if cancelled:
                print(f"{PROGRAM}: array job(s) {', '.join(cancelled)} cancelled: they would run without a verdict",
                      file=sys.stderr)
            submission["arrays"] = []
            job.save()
            raise
    print(f"{PROGRAM}: verdict job {submission['verdict']} submitted; its report will be {job.path('report.txt')}",
          flush=True)
    if signals.received:
        print(f"{PROGRAM}: interrupted: the jobs above were submitted whole and run on; follow them with "
              f"`{PROGRAM} status {job.folder}`, stop them with `scancel {' '.join(job_ids(submission))}`",
              file=sys.stderr)
        return 128 + signals.received
    if not wait:
        return 0
    return wait_for_verdict(job, submission)


def job_ids(submission):
    return [array["id"] for array in submission["arrays"]] + [submission["verdict"]]


def raise_interrupted(number, _frame):
    raise Interrupted(number)


def wait_for_verdict(job, submission):
    """Waits until the verdict job has written its verdict; prints the report and returns its exit
    code. A stop while waiting (Ctrl-C, SIGTERM) leaves the jobs running and says how to follow
    them: exit 130 or 143."""
    verdict = submission["verdict"]
    status = job.path("status", "verdict")
    previous = signal.signal(signal.SIGTERM, raise_interrupted)
    print(f"{PROGRAM}: waiting for the verdict job {verdict}", flush=True)
    try:
        while not os.path.exists(status):
            states = slurm.queue_states([verdict])
            if states is not None and verdict not in states and not os.path.exists(status):
                time.sleep(1)  # the verdict's last writes may be on their way over shared storage
                if not os.path.exists(status):
                    print(f"{PROGRAM}: the verdict job {verdict} ended without a verdict (see "
                          f"{job.path('logs', 'verdict.log')}); `{PROGRAM} status {job.folder}` tells what was done")
                    return EXIT_FILE_ERROR
            time.sleep(POLL_SECONDS)
    except (KeyboardInterrupt, Interrupted) as stop:
        number = stop.number if isinstance(stop, Interrupted) else signal.SIGINT
        still = slurm.queue_states(job_ids(submission)) or {}
        running = sorted({key.split("_")[0] for key in still})
        print(f"\n{PROGRAM}: stopped waiting; still queued or running: "
              f"{', '.join(f'job {id}' for id in running) or 'nothing that squeue shows'}. Follow them with "
              f"`{PROGRAM} status {job.folder}` (or squeue --jobs {','.join(job_ids(submission))}); the report will "
              f"be {job.path('report.txt')}", file=sys.stderr)
        return 128 + number
    finally:
        signal.signal(signal.SIGTERM, previous)
    return show_report(job)


def show_report(job):
    try:
        with open(job.path("report.txt"), encoding="utf-8", errors="surrogateescape") as text:
            sys.stdout.write(text.read())
    except OSError:
        print(f"{PROGRAM}: the verdict job wrote no report (see {job.path('logs', 'verdict.log')})")
        return EXIT_FILE_ERROR
    code = report.verdict_code(job)
    return EXIT_FILE_ERROR if code is None else code


def describe_dry_run(job, chunks, arrays):
    """The chunks and the sbatch commands a submission would run, without submitting them."""
    plan = job.plan
    for index in chunks:
        segment = ""
        if plan.movie:
            segment = f", segment {job.path('segments', f'chunk-{index}{plan.movie.extension}')}"
        print(f"{PROGRAM}: chunk {index}: frames %d-%d" % plan.chunk_range(index) + segment)
    if plan.movie:
        print(f"{PROGRAM}: the verdict joins the {plan.chunk_count} segment(s) with ffmpeg's concat demuxer, "
              f"without re-encoding, into a temporary renamed onto {plan.movie.final} when complete")
    names = ["ARRAY_JOB"] if len(arrays) == 1 else [f"ARRAY_JOB_{number + 1}" for number in range(len(arrays))]
    previous = None
    for (offset, indices), name in zip(arrays, names):
        print(shlex.join(array_command(job, offset, indices, previous if job.record.get("max_running") else None)))
        previous = name
    print(shlex.join(verdict_command(job, names if arrays else [])))


def remove_if_there(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def keep_previous_report(job):
    """A resubmission's verdict writes a new report; the one before is kept as report-previous.txt."""
    if os.path.exists(job.path("report.txt")):
        os.replace(job.path("report.txt"), job.path("report-previous.txt"))
    remove_if_there(job.path("status", "verdict"))

