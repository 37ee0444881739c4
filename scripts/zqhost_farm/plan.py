"""What a farm render renders: the range, the output and preview names and the kind of plate, as
`zqhost render --check` works them out on the submit host (so that the farm keeps no copy of
zqhost's rules for names, previews and movies), cut into chunks; and what the farm itself adds
for a movie OUTPUT, whose chunks write segments that the verdict joins."""

import dataclasses
import json
import os
import re
import shutil
import subprocess

from . import EXIT_FILE_ERROR, EXIT_USAGE, FarmError, usage_error

# The movies a farm render writes: each chunk writes a segment, and the verdict joins the segments
# without re-encoding them, which needs codecs whose every segment starts afresh and refers to no
# picture outside itself. Per container: ffmpeg's muxer, zqhost's default codec, and the codecs
# allowed. vp9 and qtrle code most frames as changes from earlier ones, and are refused.
FARM_MOVIES = {
    ".mov": ("mov", "prores", ("prores", "png")),
    ".mkv": ("matroska", "ffv1", ("ffv1", "prores", "png")),
}
INTER_FRAME_CODECS = ("vp9", "qtrle")


def chunk_count(first, last, chunk):
    """The chunks of `chunk` frames (the last may be shorter) that frames first..last make."""
    return -(-(last - first + 1) // chunk)


def chunk_range(first, last, chunk, index):
    """The first and last frame of chunk `index` of first..last in chunks of `chunk` frames."""
    start = first + index * chunk
    return start, min(start + chunk - 1, last)


@dataclasses.dataclass(frozen=True)
class Names:
    """The names of a sequence, a movie or one file, as `zqhost render --check` gives them: frame F
    is named prefix, F zero-padded to width digits, suffix (a movie or a file: prefix alone)."""

    pattern: str
    kind: str
    prefix: str
    width: int
    suffix: str

    @classmethod
    def of(cls, fields):
        return cls(pattern=fields["pattern"], kind=fields["kind"], prefix=fields["prefix"],
                   width=int(fields["width"]), suffix=fields["suffix"])

    def name_of(self, frame):
        if self.kind != "sequence":
            return self.prefix
        return f"{self.prefix}{frame:0{self.width}d}{self.suffix}"


@dataclasses.dataclass(frozen=True)
class FarmMovie:
    """A movie OUTPUT: the file the verdict writes, ffmpeg's muxer for it, the segments' codec, and
    the ffmpeg and ffprobe that join and count them."""

    final: str
    extension: str
    muxer: str
    codec: str
    ffmpeg: str
    ffprobe: str


@dataclasses.dataclass(frozen=True)
class Plan:
    zqhost: str
    render_words: tuple  # zqhost render's words for every chunk, less --frames (and a movie's --output)
    first: int
    last: int
    chunk: int
    output: Names
    preview: Names = None
    movie: FarmMovie = None

    @property
    def chunk_count(self):
        return chunk_count(self.first, self.last, self.chunk)

    def chunk_range(self, index):
        return chunk_range(self.first, self.last, self.chunk, index)

    @property
    def frame_count(self):
        return self.last - self.first + 1


def zqhost_line(stderr):
    """zqhost's own line of refusal in its error output (its last line), else the whole text."""
    lines = [line for line in stderr.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def check_render(zqhost, words):
    """Runs `zqhost render WORDS --check` here; returns the plan it prints, or raises FarmError
    with zqhost's own line and its exit code (1 for a file error, 2 for anything else)."""
    command = [zqhost, "render", *words, "--check"]
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        raise usage_error(f"cannot run zqhost '{zqhost}' here ({error.strerror}): the render is checked with "
                          "`zqhost render --check` on this machine, which must see zqhost where the nodes do")
    stderr = result.stderr.decode("utf-8", "surrogateescape")
    if result.returncode == 0:
        try:
            return json.loads(result.stdout.decode("utf-8", "surrogateescape"))
        except ValueError:
            pass
        raise usage_error(f"'{zqhost} render --check' printed no plan: is it a zqhost that has --check?")
    line = zqhost_line(stderr) or f"zqhost render --check ended with exit {result.returncode}"
    raise FarmError(line, EXIT_FILE_ERROR if result.returncode == EXIT_FILE_ERROR else EXIT_USAGE)


def find_ffmpeg(given, why, warn):
    """ffmpeg, given or found on PATH, and the ffprobe beside it; `why` says what they are for."""
    if given:
        ffmpeg = require_absolute(given, "--ffmpeg")
    else:
        found = shutil.which("ffmpeg")
        if not found:
            raise usage_error(f"no ffmpeg on PATH: {why}; give --ffmpeg with its path")
        ffmpeg = require_absolute(found, "the ffmpeg found on PATH (give --ffmpeg)")
    ffprobe = os.path.join(os.path.dirname(ffmpeg), "ffprobe")
    for program in (ffmpeg, ffprobe):
        if not os.access(program, os.X_OK):
            if not given:
                raise usage_error(f"no ffprobe beside the ffmpeg found on PATH, '{ffmpeg}': {why}; give "
                                  "--ffmpeg with the path of an ffmpeg that has ffprobe beside it")
            warn(f"'{program}' is not a program on this machine: {why}")
    return ffmpeg, ffprobe


def require_absolute(path, what):
    if not os.path.isabs(path):
        raise usage_error(f"{what} '{path}' must be an absolute path: the tasks run on other machines, in "
                          "another folder, and see it only where it is on storage every node shares")
    return path


def farm_movie(options, output, warn):
    """The movie a farm render writes into `output` (zqhost's names of it), or refuses one whose
    segments could not be joined without re-encoding."""
    extension = os.path.splitext(output.prefix)[1].lower()
    if extension not in FARM_MOVIES:
        raise usage_error(f"OUTPUT '{output.pattern}' is a {extension or 'extensionless'} movie: a farm render "
                          "writes a .mov (ProRes 4444) or .mkv (FFV1) movie, whose chunks' segments join without "
                          "re-encoding")
    muxer, default_codec, codecs = FARM_MOVIES[extension]
    codec = options.codec or default_codec
    if codec in INTER_FRAME_CODECS:
        raise usage_error(f"--codec {codec} codes frames as changes from earlier ones, so the chunks' "
                          f"segments of a farm render could not be joined without re-encoding: give "
                          f"{' or '.join(codecs)} for {extension}")
    if codec not in codecs:
        raise usage_error(f"--codec {codec}: a farm render writes {extension} as {' or '.join(codecs)}")
    ffmpeg, ffprobe = find_ffmpeg(options.ffmpeg, "the verdict job joins the segments of a movie OUTPUT with "
                                                  "ffmpeg, and counts their frames with ffprobe, on its node", warn)
    return FarmMovie(final=output.prefix, extension=extension, muxer=muxer, codec=codec, ffmpeg=ffmpeg,
                     ffprobe=ffprobe)


def render_words(options, movie_codec=None):
    """zqhost render's words that every chunk shares, without --frames; for a movie OUTPUT (its
    codec given), without --output too: each task names its own segment."""
    words = [options.input, "--matte", options.matte]
    if movie_codec:
        words += ["--codec", movie_codec, "--no-audio"]
    else:
        words += ["--output", options.output]
    if options.method:
        words += ["--method", options.method]
    if options.reverse:
        words.append("--reverse")
    for value, name in ((options.format, "--format"), (options.compression, "--compression"), (options.fps, "--fps"),
                        (options.max_pixels, "--max-pixels")):
        if value:
            words += [name, value]
    if options.jobs:
        words += ["--jobs", str(options.jobs)]
    if options.preview:
        words.append("--preview")
    if options.no_autorotate:
        words.append("--no-autorotate")
    if options.module:
        words += ["--module", options.module]
    return words


def check_words(options, movie_codec):
    """The words `zqhost render --check` is given: the chunks' own, with the whole range and the
    final OUTPUT."""
    words = render_words(options)
    if movie_codec:
        words += ["--codec", movie_codec, "--no-audio"]
    elif options.codec:
        words += ["--codec", options.codec]
    if options.frames:
        words += ["--frames", options.frames]
    return words


def make_plan(options, zqhost, warn):
    """Checks the render with zqhost itself and returns its plan; raises FarmError when zqhost or
    the farm refuses it."""
    for path, what in ((options.input, "INPUT"), (options.matte, "MATTE"), (options.output, "OUTPUT")):
        require_absolute(path, what)
    if options.module:
        require_absolute(options.module, "--module")
    if options.frames and not re.fullmatch(r"[0-9]+(-[0-9]+)?", options.frames):
        raise usage_error(f"'{options.frames}' is not a frame range (write N or FIRST-LAST)")
    # A first look, with the codec zqhost would choose, tells whether OUTPUT is a movie.
    checked = check_render(zqhost, check_words(options, None))
    output = Names.of(checked["output"])
    movie = None
    if output.kind == "movie":
        movie = farm_movie(options, output, warn)
        checked = check_render(zqhost, check_words(options, movie.codec))
    elif output.kind == "file":
        raise usage_error(f"OUTPUT '{output.pattern}' names one file, but a farm render writes one file per "
                          "frame: name a sequence, such as keyed.%04d.png, or a .mov or .mkv movie")
    if checked["plate"] == "still":
        raise usage_error(f"INPUT '{options.input}' names one image, which has nothing to share out: render it "
                          "with zqhost render")
    frames = checked["frames"]
    preview = Names.of(checked["preview"]) if checked.get("preview") else None
    if options.module and not os.access(options.module, os.R_OK):
        warn(f"the module '{options.module}' is not on this machine: every node must have it at that path")
    return Plan(zqhost=zqhost, render_words=tuple(render_words(options, movie and movie.codec)),
                first=int(frames["first"]), last=int(frames["last"]), chunk=options.chunk, output=output,
                preview=preview, movie=movie)
