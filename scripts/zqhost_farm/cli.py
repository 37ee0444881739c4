"""zqhost-farm's command line: a render submitted, and a job's status or resubmission."""

import argparse
import os
import re
import shutil
import sys

from . import PROGRAM, EXIT_FILE_ERROR, FarmError, usage_error
from . import job as jobs
from . import plan as plans
from . import report
from . import sbatch_options

DEFAULT_CHUNK = 50
DEFAULT_RETRIES = 2
DEFAULT_RETRY_DELAY = 30
COMMANDS = ("status", "resubmit")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise usage_error(f"{message} (see {self.prog} --help)")


def positive_int(text):
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number from 1 up")
    return int(text)


def whole_number(text):
    if not re.fullmatch(r"[0-9]+", text):
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number")
    return int(text)


def render_parser():
    parser = Parser(
        prog=PROGRAM, allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=(f"{PROGRAM} INPUT --matte MATTE -o OUTPUT [zqhost render options] [--chunk N] [farm options]\n"
               f"       {PROGRAM} status JOBDIR\n"
               f"       {PROGRAM} resubmit JOBDIR [--wait] [--dry-run]"),
        description=(
            "Keys a sequence on a Slurm cluster: the frame range is cut into chunks, and one task of a\n"
            "Slurm job array runs `zqhost render --frames A-B` on each. A verdict job, run when every\n"
            "task has ended, checks that every frame is there and reports the chunks that failed.\n"
            "The render is checked first here with `zqhost render --check`, which gives the range and\n"
            "the names; nothing is submitted that zqhost refuses.\n"
            "\n"
            "Every path is used as it is on every node: give absolute paths on storage that every node\n"
            "sees (and this machine too). OUTPUT is an image sequence, such as keyed.%04d.png, or a\n"
            ".mov or .mkv movie: then each chunk writes a segment into the job folder, and the verdict\n"
            "joins them into OUTPUT with ffmpeg, without re-encoding.\n"
            "\n"
            "status JOBDIR tells each chunk's state and the frames written; resubmit JOBDIR runs the\n"
            "failed or missing chunks again, with the job's own options, and a new verdict."),
        epilog=(
            "exit codes: 0 submitted (with --wait: every frame done), 1 a file or folder missing,\n"
            "            2 a wrong command line, 69 sbatch cannot be run or refused the jobs,\n"
            "            130 or 143 stopped while waiting (the jobs run on); with --wait, the\n"
            "            verdict's code: that of the first failed chunk, else 1 when frames are\n"
            "            missing. See docs/farm.md."))
    render = parser.add_argument_group("zqhost render's inputs and options, passed to every chunk")
    render.add_argument("input", metavar="INPUT", help="the plate: a sequence (plate.%%04d.exr) or a movie")
    render.add_argument("-m", "--matte", required=True, metavar="MATTE", help="the matte: a still, a sequence or a movie")
    render.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                        help="the keyed frames: a sequence name, or a .mov or .mkv movie")
    render.add_argument("--method", choices=("alpha", "luma"), help="Matte Alpha (zqhost's default) or Matte Luma")
    render.add_argument("--reverse", action="store_true", help="key by one minus the matte's factor")
    render.add_argument("--frames", metavar="N|A-B",
                        help="the frames to render (default: every frame of the plate, as zqhost finds them)")
    render.add_argument("--format", metavar="CODE", help="the pixel format handed to the effect (see zqhost render --help)")
    render.add_argument("--compression", metavar="NAME[:LEVEL]", help="how an image OUTPUT compresses (see zqhost render --help)")
    render.add_argument("--codec", metavar="NAME",
                        help="a movie OUTPUT's codec: prores or png in .mov (default prores), ffv1, prores or png "
                             "in .mkv (default ffv1)")
    render.add_argument("--fps", metavar="N|N/D", help="a movie OUTPUT's rate from a sequence plate (default 25)")
    render.add_argument("-j", "--jobs", type=positive_int, metavar="N",
                        help="frames each task renders at once (default: the task's --cpus-per-task, else one per "
                             "CPU the task may use)")
    render.add_argument("--max-pixels", metavar="N|WxH", help="the most pixels a frame may have (see zqhost render --help)")
    render.add_argument("--preview", action="store_true", help="also write a .preview.png of every frame")
    render.add_argument("--no-autorotate", action="store_true",
                        help="key movie frames as stored, not turned upright by their display matrix")
    render.add_argument("--module", metavar="PATH", help="the effect module on the nodes (default: the one beside zqhost)")
    farm = parser.add_argument_group("the farm")
    farm.add_argument("--chunk", type=positive_int, default=DEFAULT_CHUNK, metavar="N",
                      help=f"frames per task (default {DEFAULT_CHUNK})")
    farm.add_argument("--retries", type=whole_number, default=DEFAULT_RETRIES, metavar="N",
                      help=f"times a chunk is run again after exit 1, a file error (default {DEFAULT_RETRIES})")
    farm.add_argument("--retry-delay", type=whole_number, default=DEFAULT_RETRY_DELAY, metavar="SECONDS",
                      help=f"the wait before each such retry (default {DEFAULT_RETRY_DELAY})")
    farm.add_argument("--zqhost", metavar="PATH", help="zqhost on the nodes and here (default: the zqhost on PATH)")
    farm.add_argument("--ffmpeg", metavar="PATH",
                      help="ffmpeg, with ffprobe beside it, on the node of the verdict job, which joins a movie "
                           "OUTPUT (default: the ffmpeg on PATH)")
    farm.add_argument("--job-dir", metavar="DIR",
                      help="the job's folder: scripts, logs, status, report (default: a new folder in "
                           "OUTPUT's folder, under .zqhost-farm/); new or empty")
    farm.add_argument("--job-name", metavar="NAME",
                      help="the jobs' name in the queue (default: OUTPUT's name up to its frame number; the "
                           "verdict's is NAME-verdict)")
    farm.add_argument("--max-running", type=positive_int, metavar="N", help="tasks of the array running at once")
    farm.add_argument("--sbatch", action="append", default=[], metavar="OPTION",
                      help="an sbatch option for the jobs: --sbatch=--partition=render, or --sbatch=-p "
                           "--sbatch=render (repeatable); resource requests go to the chunks only")
    farm.add_argument("--verdict-sbatch", action="append", default=[], metavar="OPTION",
                      help="an sbatch option for the verdict job only, after its own (--ntasks=1 "
                           "--cpus-per-task=1 --mem=256M), which it may replace: --verdict-sbatch=--mem=1G")
    farm.add_argument("--wait", action="store_true", help="wait for the verdict and exit with its code")
    farm.add_argument("--dry-run", action="store_true", help="write the job folder and show the sbatch commands only")
    return parser


def job_parser(command):
    parser = Parser(prog=f"{PROGRAM} {command}", allow_abbrev=False)
    parser.add_argument("job_dir", metavar="JOBDIR", help="the job's folder")
    if command == "resubmit":
        parser.add_argument("--wait", action="store_true", help="wait for the new verdict and exit with its code")
        parser.add_argument("--dry-run", action="store_true", help="show what would be submitted only")
    return parser


def warn(message):
    print(f"{PROGRAM}: warning: {message}", file=sys.stderr)


def find_zqhost(given):
    if given:
        return plans.require_absolute(given, "--zqhost")
    found = shutil.which("zqhost")
    if not found:
        raise usage_error("no zqhost on PATH: give --zqhost with its path on the nodes")
    return plans.require_absolute(os.path.abspath(found), "the zqhost found on PATH (give --zqhost)")


def submit_render(arguments):
    options = render_parser().parse_args(arguments)
    array_options, verdict_options = sbatch_options.split_options(options.sbatch)
    verdict_options += sbatch_options.split_options(options.verdict_sbatch)[0]
    if options.job_dir:
        plans.require_absolute(options.job_dir, "--job-dir")
    zqhost = find_zqhost(options.zqhost)
    plan = plans.make_plan(options, zqhost, warn)
    if options.fps and not plan.movie:
        raise usage_error(f"--fps is for a movie OUTPUT, and '{plan.output.pattern}' is an image sequence")
    chunks = list(range(plan.chunk_count))
    arrays = jobs.plan_arrays(chunks)
    folder = jobs.make_folder(options.job_dir, plan.output)
    record = {
        "format": 1, "zqhost": plan.zqhost, "render_words": list(plan.render_words), "first": plan.first,
        "last": plan.last, "chunk": plan.chunk, "output": vars(plan.output),
        "preview": vars(plan.preview) if plan.preview else None, "movie": vars(plan.movie) if plan.movie else None,
        "job_name": jobs.job_name(options.job_name, plan.output), "array_options": array_options,
        "verdict_options": verdict_options, "max_running": options.max_running, "retries": options.retries,
        "retry_delay": options.retry_delay, "submissions": [],
    }
    job = jobs.create(folder, record)
    print(f"{PROGRAM}: frames {plan.first}-{plan.last} of {options.input} in {plan.chunk_count} chunk(s) of up to "
          f"{plan.chunk}; job folder {folder}")
    print(f"{PROGRAM}: the nodes use every path as given: the job folder, the frames, zqhost and the module must be "
          "on storage every node sees")
    if options.dry_run:
        jobs.describe_dry_run(job, chunks, arrays)
        return 0
    return jobs.submit(job, chunks, arrays, options.wait)


def resubmit(arguments):
    options = job_parser("resubmit").parse_args(arguments)
    job = jobs.load(options.job_dir)
    states = report.queue_of(job)
    if states:
        raise FarmError(f"the job is still queued or running ({', '.join(sorted(states))}): wait for it to end, or "
                        f"scancel it, before resubmitting", EXIT_FILE_ERROR)
    done = report.movie_done(job)
    chunks = [] if done else [chunk.index for chunk in report.chunks_of(job, states)
                              if chunk.state != "done" or report.missing_frames(job, chunk)]
    if not chunks and report.verdict_code(job) == 0:
        print(f"{PROGRAM}: nothing to resubmit: every frame of {job.plan.output.pattern} is done")
        return 0
    print(f"{PROGRAM}: resubmitting {len(chunks)} of {job.plan.chunk_count} chunk(s)"
          + (": " + ", ".join(map(str, chunks)) if chunks else "; the verdict only"))
    arrays = jobs.plan_arrays(chunks)
    if options.dry_run:
        jobs.describe_dry_run(job, chunks, arrays)
        return 0
    for index in chunks:
        jobs.remove_if_there(job.path("status", f"chunk-{index}"))
    jobs.keep_previous_report(job)
    return jobs.submit(job, chunks, arrays, options.wait)


def status(arguments):
    options = job_parser("status").parse_args(arguments)
    return report.print_status(jobs.load(options.job_dir))


def run(arguments):
    if arguments and arguments[0] in COMMANDS:
        return {"status": status, "resubmit": resubmit}[arguments[0]](arguments[1:])
    return submit_render(arguments)


def main():
    # File names are bytes: any that are not UTF-8 are printed as they are.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    try:
        return run(sys.argv[1:])
    except FarmError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return error.code
    except OSError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_FILE_ERROR
    except KeyboardInterrupt:
        print(f"\n{PROGRAM}: stopped; nothing was submitted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
