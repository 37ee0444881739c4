"""The calls to Slurm's commands, each with an argument list, never through a shell. sbatch runs in
a session of its own, so that a Ctrl-C at the terminal reaches zqhost-farm only: a submission is
either made and known, or not made, never cut off half way."""

import re
import subprocess

from . import EXIT_NO_SCHEDULER, FarmError

# Slurm's defaults, where `scontrol show config` cannot be read (as in a dry run off the cluster).
DEFAULT_MAX_ARRAY_SIZE = 1001
DEFAULT_MAX_JOB_COUNT = 10000


def run(command, **keywords):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, errors="surrogateescape", start_new_session=True, **keywords)


def submit(command):
    """Runs `sbatch --parsable ...`; returns the job id."""
    try:
        result = run(command)
    except OSError as error:
        raise FarmError(f"cannot run sbatch: {error.strerror} (is this machine a Slurm submit host?)",
                        EXIT_NO_SCHEDULER)
    job = result.stdout.strip().split(";")[0]
    if result.returncode != 0 or not job.isdigit():
        raise FarmError(f"sbatch refused the job: {result.stderr.strip() or result.stdout.strip()}", EXIT_NO_SCHEDULER)
    return job


def cancel(jobs):
    if jobs:
        try:
            run(["scancel", *jobs])
        except OSError:
            pass


def cluster_limits():
    """The cluster's MaxArraySize (array indices run from 0 to one less) and MaxJobCount (jobs the
    controller holds, every array task counting as one), from `scontrol show config`; Slurm's
    defaults when it cannot be read, and whether it could."""
    try:
        result = run(["scontrol", "show", "config"], timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return DEFAULT_MAX_ARRAY_SIZE, DEFAULT_MAX_JOB_COUNT, False
    if result.returncode != 0:
        return DEFAULT_MAX_ARRAY_SIZE, DEFAULT_MAX_JOB_COUNT, False
    values = dict(re.findall(r"^(\w+)\s*=\s*(\S+)", result.stdout, re.MULTILINE))

    def number(name, default):
        text = values.get(name, "")
        return int(text) if text.isdigit() and int(text) > 0 else default
    return number("MaxArraySize", DEFAULT_MAX_ARRAY_SIZE), number("MaxJobCount", DEFAULT_MAX_JOB_COUNT), True


def queue_states(jobs):
    """The state of every queued or running job and array task of `jobs`, by "JOB" or "JOB_TASK"
    ("PENDING", "RUNNING", ...); None when squeue cannot be asked."""
    if not jobs:
        return {}
    try:
        result = run(["squeue", "--noheader", "--array", f"--jobs={','.join(jobs)}", "--format=%i %T %N"],
                     timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if result.returncode != 0:
        # squeue refuses ids it no longer knows: ask for each, so that one ended job hides no other.
        if len(jobs) > 1:
            states = {}
            for job in jobs:
                one = queue_states([job])
                if one is None:
                    return None
                states.update(one)
            return states
        return {} if "Invalid job id" in result.stderr else None
    states = {}
    for line in result.stdout.splitlines():
        words = line.split()
        if len(words) >= 2:
            states[words[0]] = (words[1], words[2] if len(words) > 2 else "")
    return states


def array_list(indices):
    """An sbatch --array list of the sorted indices, runs written FIRST-LAST: "0-4,7,9-10"."""
    parts = []
    start = previous = None
    for index in indices:
        if previous is not None and index == previous + 1:
            previous = index
            continue
        if start is not None:
            parts.append(str(start) if start == previous else f"{start}-{previous}")
        start = previous = index
    if start is not None:
        parts.append(str(start) if start == previous else f"{start}-{previous}")
    return ",".join(parts)


def arrays_for(chunks, max_array_size):
    """The job arrays that run `chunks` (sorted chunk numbers) when array indices must stay below
    `max_array_size`: [(offset, indices)], task I of an array running chunk offset + I."""
    arrays = {}
    for chunk in chunks:
        offset = chunk - chunk % max_array_size
        arrays.setdefault(offset, []).append(chunk - offset)
    return sorted(arrays.items())
