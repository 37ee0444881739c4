#!/usr/bin/env python3
"""Writes the movie fuzzer's seed corpus, fuzz/movie_corpus/: small movies whose timing is not
trivial, made with ffmpeg: H.264 with B-frames in MPEG-TS and M2TS, MPEG-2 in MPEG-TS and
MPEG-PS (open GOPs), an MP4 cut by stream copy (an edit list), an MP4 starting at 10 s, one of
variable rate with frames dropped, open-GOP H.264, a clip turned by its display matrix, an
interlaced one, and the codecs zqhost writes (ProRes, FFV1 in Matroska and AVI, VP9 with alpha,
qtrle, PNG in MOV).

Each seed is the fuzzer's input: one byte choosing the case (see movie_fuzzer.cpp: the movie's
suffix, rows in place, orientation kept), four bytes seeding the frames read out of order, then
the movie. The suffix is always the movie's own container; the other choices go round the seeds.

    fuzz/movie_seeds.py [FOLDER]      (default: fuzz/movie_corpus beside this script)

ffmpeg's encoders are deterministic with -bitexact for one ffmpeg; rerun after changing a seed and
commit the folder."""
import os
import subprocess
import sys
import tempfile

SUFFIXES = {".mov": 0, ".mp4": 1, ".mkv": 2, ".ts": 3, ".mpg": 4, ".avi": 5, ".m2ts": 6, ".webm": 7}
SOURCE = ["-f", "lavfi", "-i", "testsrc2=s=32x24:r=25:d=0.6"]
H264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "3", "-g", "6"]
MPEG2 = ["-c:v", "mpeg2video", "-g", "6", "-bf", "2"]

# (seed name, movie file, ffmpeg runs: each a list of arguments, the last writing the movie)
SEEDS = [
    ("h264-bframes.ts", "a.ts", [SOURCE + H264 + ["a.ts"]]),
    ("mpeg2-open-gop.ts", "a.ts", [SOURCE + MPEG2 + ["a.ts"]]),
    ("h264.m2ts", "a.m2ts", [SOURCE + H264 + ["-f", "mpegts", "-mpegts_m2ts_mode", "1", "a.m2ts"]]),
    ("mpeg2-program-stream.mpg", "a.mpg", [SOURCE + MPEG2 + ["a.mpg"]]),
    ("edit-list.mp4", "cut.mp4",
     [["-f", "lavfi", "-i", "testsrc2=s=32x24:r=25:d=1.2"] + H264 + ["long.mp4"],
      ["-ss", "0.5", "-i", "long.mp4", "-c", "copy", "cut.mp4"]]),
    ("starts-at-10s.mp4", "a.mp4", [SOURCE + H264 + ["-output_ts_offset", "10", "a.mp4"]]),
    ("variable-rate.mp4", "a.mp4",
     [SOURCE + ["-vf", "select='not(between(n,4,6))'", "-fps_mode", "vfr"] + H264 + ["a.mp4"]]),
    ("open-gop-h264.ts", "a.ts",
     [["-f", "lavfi", "-i", "testsrc2=s=32x24:r=25:d=1"] + H264[:4] +
      ["-bf", "3", "-x264-params", "open-gop=1:keyint=8:min-keyint=8:scenecut=0:b-adapt=0", "a.ts"]]),
    ("turned.mp4", "turned.mp4",
     [SOURCE + ["-c:v", "libx264", "-pix_fmt", "yuv420p", "plain.mp4"],
      ["-i", "plain.mp4", "-c", "copy", "-metadata:s:v", "rotate=90", "turned.mp4"]]),
    ("interlaced.mp4", "a.mp4",
     [["-f", "lavfi", "-i", "testsrc2=s=32x24:r=50:d=0.6", "-vf", "tinterlace=interleave_top,fieldorder=tff",
       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "tff=1", "a.mp4"]]),
    ("prores4444.mov", "a.mov", [SOURCE + ["-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le",
                                           "a.mov"]]),
    ("ffv1.mkv", "a.mkv", [SOURCE + ["-c:v", "ffv1", "-pix_fmt", "bgra", "a.mkv"]]),
    ("ffv1.avi", "a.avi", [SOURCE + ["-c:v", "ffv1", "a.avi"]]),
    ("vp9-alpha.webm", "a.webm", [SOURCE + ["-vf", "format=yuva420p", "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p",
                                            "-deadline", "realtime", "-cpu-used", "8", "a.webm"]]),
    ("qtrle.mov", "a.mov", [SOURCE + ["-c:v", "qtrle", "a.mov"]]),
    ("png16.mov", "a.mov", [SOURCE + ["-c:v", "png", "-pix_fmt", "rgba64be", "a.mov"]]),
]


def made_movie(work, file, runs):
    for run in runs:
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *run[:-1], "-bitexact", run[-1]],
                       cwd=work, check=True)
    with open(os.path.join(work, file), "rb") as stream:
        return stream.read()


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "movie_corpus")
    os.makedirs(folder, exist_ok=True)
    for number, (name, file, runs) in enumerate(SEEDS):
        with tempfile.TemporaryDirectory() as work:
            movie = made_movie(work, file, runs)
        suffix = os.path.splitext(file)[1]
        # Rows in place and the stored orientation kept go round the seeds.
        choice = SUFFIXES[suffix] | (8 if number % 2 else 0) | (16 if number % 5 == 4 else 0)
        seed = (0x9E3779B9 * (number + 1)) & 0xFFFFFFFF
        with open(os.path.join(folder, name), "wb") as stream:
            stream.write(bytes([choice]) + seed.to_bytes(4, "little") + movie)
        print(f"{name}: {len(movie)} bytes")


if __name__ == "__main__":
    main()
