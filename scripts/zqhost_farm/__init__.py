"""zqhost-farm: keys a frame range on a Slurm cluster, one chunk of frames per task of a job array,
with a verdict job over the whole range. docs/farm.md is the manual.

    plan.py      what is rendered: the range and names from `zqhost render --check`, the chunks
    sbatch_options.py  the sbatch options a user may add, read as sbatch reads them
    slurm.py     the calls to sbatch, squeue, scontrol and scancel
    job.py       the job folder: its record, the scripts' settings, submission and resubmission
    report.py    a job's progress, read from its folder and the queue
    task.sh, verdict.sh  the batch scripts, copied into each job folder
"""

PROGRAM = "zqhost-farm"

EXIT_OK = 0
EXIT_FILE_ERROR = 1
EXIT_USAGE = 2
EXIT_NO_SCHEDULER = 69  # sbatch cannot be run, or refused a submission


class FarmError(Exception):
    """A refusal: the message is printed after the program's name, and `code` is the exit code."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def usage_error(message):
    return FarmError(message, EXIT_USAGE)


def file_error(message):
    return FarmError(message, EXIT_FILE_ERROR)
