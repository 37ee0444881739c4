"""What a job has done, read from its folder and the queue: each chunk done, running, pending,
failed or not run, the frames written, and the verdict; for `zqhost-farm status` and for choosing
the chunks a resubmission runs again."""

import dataclasses
import os
import sys

from . import PROGRAM, EXIT_NO_SCHEDULER, FarmError
from . import slurm

QUEUED = {"PENDING", "CONFIGURING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "RESV_DEL_HOLD", "SUSPENDED"}
RUNNING = {"RUNNING", "COMPLETING", "STAGE_OUT", "SIGNALING", "RESIZING"}


@dataclasses.dataclass
class Chunk:
    index: int
    first: int
    last: int
    state: str  # "done", "running", "pending", "failed", "unfinished" (started, no exit code), "not run"
    code: int = None
    attempts: str = ""
    zqhost_line: str = ""
    where: str = ""  # the array task, and its node when running

    @property
    def frames(self):
        return f"{self.first}-{self.last}"


def read_status(job, index):
    """The words of status/chunk-K's first line and its second (zqhost's line), or None."""
    try:
        with open(job.path("status", f"chunk-{index}"), encoding="utf-8", errors="surrogateescape") as text:
            lines = text.read().splitlines()
    except OSError:
        return None
    words = dict(word.split("=", 1) for word in (lines[0] if lines else "").split() if "=" in word)
    return words, lines[1] if len(lines) > 1 else ""


def task_of_chunks(job):
    """The array task that last ran (or runs) each chunk: {chunk: "JOB_TASK"}."""
    tasks = {}
    for submission in job.record["submissions"]:
        for array in submission["arrays"]:
            offset = array["offset"]
            for chunk in submission["chunks"]:
                if offset <= chunk < offset + max_array_index(submission, offset):
                    tasks[chunk] = f"{array['id']}_{chunk - offset}"
    return tasks


def max_array_index(submission, offset):
    """The span of chunks an array starting at `offset` covers: up to the next array's offset."""
    offsets = sorted(array["offset"] for array in submission["arrays"])
    later = [other for other in offsets if other > offset]
    return (later[0] - offset) if later else float("inf")


def chunks_of(job, states):
    plan = job.plan
    tasks = task_of_chunks(job)
    chunks = []
    for index in range(plan.chunk_count):
        first, last = plan.chunk_range(index)
        task = tasks.get(index, "")
        state, node = states.get(task, ("", ""))
        chunk = Chunk(index=index, first=first, last=last, state="not run", where=task)
        if state in RUNNING:
            chunk.state, chunk.where = "running", f"{task} on {node}" if node else task
        elif state in QUEUED:
            chunk.state = "pending"
        else:
            status = read_status(job, index)
            if status:
                words, line = status
                code = words.get("exit", "")
                chunk.code = int(code) if code.isdigit() else None
                chunk.attempts = words.get("attempts", "")
                chunk.zqhost_line = line
                chunk.state = "done" if chunk.code == 0 else "failed"
            elif os.path.exists(job.path("logs", f"chunk-{index}.log")):
                chunk.state = "unfinished"
        chunks.append(chunk)
    return chunks


def missing_frames(job, chunk):
    """The frames of `chunk` not written (for a movie: all of them when its segment is missing)."""
    plan = job.plan
    if plan.movie:
        if os.path.exists(job.path("segments", f"chunk-{chunk.index}{plan.movie.extension}")):
            return 0
        return chunk.last - chunk.first + 1
    kinds = [plan.output] + ([plan.preview] if plan.preview else [])
    return sum(1 for frame in range(chunk.first, chunk.last + 1)
               if not all(os.path.isfile(names.name_of(frame)) for names in kinds))


def queue_of(job):
    states = slurm.queue_states(job.submitted_jobs())
    queue_known = states is not None
    if not queue_known:
        raise FarmError("cannot ask squeue about the job's tasks (is this machine a Slurm submit host?)",
                        EXIT_NO_SCHEDULER)
    return states


def verdict_code(job):
    """The verdict's exit code as status/verdict records it, or None."""
    try:
        with open(job.path("status", "verdict")) as text:
            words = dict(word.split("=", 1) for word in text.read().split() if "=" in word)
    except OSError:
        return None
    code = words.get("exit", "")
    return int(code) if code.isdigit() else None


def movie_done(job):
    return job.plan.movie is not None and verdict_code(job) == 0 and os.path.isfile(job.plan.movie.final)


def print_status(job):
    states = slurm.queue_states(job.submitted_jobs())
    queue_known = states is not None
    if not queue_known:
        print(f"{PROGRAM}: warning: squeue cannot be asked (not a Slurm submit host?): what is queued or running "
              "is not known; the rest is read from the job folder", file=sys.stderr)
        states = {}
    plan = job.plan
    chunks = chunks_of(job, states)
    print(f"{PROGRAM}: {job.folder}: frames {plan.first}-{plan.last} of {plan.output.pattern} in "
          f"{plan.chunk_count} chunk(s) of up to {plan.chunk}")
    counts = {state: sum(1 for chunk in chunks if chunk.state == state)
              for state in ("done", "running", "pending", "failed", "unfinished", "not run")}
    if movie_done(job):
        written = plan.frame_count
    else:
        written = sum(chunk.last - chunk.first + 1 - missing_frames(job, chunk) for chunk in chunks)
    print(", ".join(f"{count} {state}" for state, count in counts.items() if count or state in ("done", "running", "pending", "failed")) +
          f"; {written} of {plan.frame_count} frames written")
    for chunk in chunks:
        if chunk.state == "running":
            print(f"chunk {chunk.index} (frames {chunk.frames}): running, task {chunk.where}")
        elif chunk.state == "failed":
            print(f"chunk {chunk.index} (frames {chunk.frames}): failed, exit {chunk.code} after {chunk.attempts} "
                  f"attempt(s)" + (f": {chunk.zqhost_line}" if chunk.zqhost_line else ""))
        elif chunk.state == "unfinished":
            print(f"chunk {chunk.index} (frames {chunk.frames}): started but recorded no exit code (cancelled, out "
                  f"of time, or its node failed); see logs/chunk-{chunk.index}.log")
    verdict = job.record["submissions"][-1].get("verdict") if job.record["submissions"] else None
    verdict_state = states.get(verdict, ("", ""))[0] if verdict else ""
    report = job.path("report.txt")
    if verdict_state:
        print(f"verdict job {verdict}: {verdict_state.lower()}")
    elif os.path.exists(report):
        with open(report, encoding="utf-8", errors="surrogateescape") as text:
            print(f"verdict job {verdict}: " + text.readline().rstrip("\n"))
    elif verdict and queue_known:
        print(f"verdict job {verdict}: ended without a report (see logs/verdict.log)")
    elif verdict:
        print(f"verdict job {verdict}: no report yet")
    return 0
