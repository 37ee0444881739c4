#!/usr/bin/env python3
"""Writes the file fuzzer's seed corpus, fuzz/file_corpus/: small files of each format zqhost
reads (PNG; TIFF striped and tiled, uncompressed, zip, LZW, PackBits and JPEG; EXR zip, PIZ and
tiled; Targa plain and RLE), made with oiiotool, and hostile ones: files cut short, a TIFF whose
strip lies past its end, a TIFF of garbage LZW data, and 16000 x 16000 TIFFs of a few hundred KB
whose strips all share one offset.

Each seed is the fuzzer's input: one byte choosing the case (see file_fuzzer.cpp: the input's
suffix, the output's suffix and how it is written), then the file. The input's suffix is always
the file's own format, and the other choices go round the seeds, so that every output format is
written from every input format.

    fuzz/file_seeds.py [FOLDER]      (default: fuzz/file_corpus beside this script)

The files are the same on every run of one oiiotool; rerun after changing a seed and commit the
folder."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tiff_seeds import LONG, SHORT, Tiff, pattern  # noqa: E402

INPUT_SUFFIXES = {"tif": 0, "exr": 1, "png": 2, "tga": 3}
CORNERS = {3: "1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,1",
           4: "1,0,0,1:topright=0,1,0,0.5:bottomleft=0,0,1,0.25:bottomright=1,1,1,0"}


def oiiotool_file(work, name, channels, depth, *options, size="16x12"):
    """A picture of gradients written by oiiotool into `name` with `options` before -o."""
    path = os.path.join(work, name)
    fill = "fill:topleft=" + CORNERS[channels]
    subprocess.run(["oiiotool", "--pattern", fill, size, str(channels), "-d", depth, *options, "-o", path],
                   check=True)
    with open(path, "rb") as stream:
        return stream.read()


def made_files(work):
    """(name, format, bytes) of the files oiiotool writes."""
    made = [
        ("rgb8.png", "png", 3, "uint8", []),
        ("rgba16.png", "png", 4, "uint16", []),
        ("rgb8-none.tif", "tif", 3, "uint8", ["--compression", "none"]),
        ("rgba16-zip.tif", "tif", 4, "uint16", ["--compression", "zip"]),
        ("rgb8-lzw.tif", "tif", 3, "uint8", ["--compression", "lzw"]),
        ("rgba8-packbits.tif", "tif", 4, "uint8", ["--compression", "packbits"]),
        ("rgb8-jpeg.tif", "tif", 3, "uint8", ["--compression", "jpeg"]),
        ("rgba8-tiled-zip.tif", "tif", 4, "uint8", ["--tile", "16", "16", "--compression", "zip"]),
        ("rgb-float-tiled.tif", "tif", 3, "float", ["--tile", "16", "16"]),
        ("rgba-half-zip.exr", "exr", 4, "half", ["--compression", "zip"]),
        ("rgb-float-piz.exr", "exr", 3, "float", ["--compression", "piz"]),
        ("rgba-half-tiled.exr", "exr", 4, "half", ["--tile", "16", "16", "--compression", "zip"]),
        ("rgb8.tga", "tga", 3, "uint8", ["--compression", "none"]),
        ("rgba8-rle.tga", "tga", 4, "uint8", ["--compression", "rle"]),
    ]
    for name, format_, channels, depth, options in made:
        yield name, format_, oiiotool_file(work, name, channels, depth, *options)


def later_files(work):
    """(name, format, bytes) of seeds added after the first ones, kept last so that the choice
    bytes of the others stay as they were: EXR of several zip and zips blocks, which zqhost
    codes itself."""
    later = [
        ("rgba-float-zip-tall.exr", "exr", 4, "float", ["--compression", "zip"], "8x40"),
        ("rgb-half-zips.exr", "exr", 3, "half", ["--compression", "zips"], "8x6"),
    ]
    for name, format_, channels, depth, options, size in later:
        yield name, format_, oiiotool_file(work, name, channels, depth, *options, size=size)


def huge_shared_strips(compression):
    """16000 x 16000 RGB, one row per strip and every strip at one offset: the strip tables are
    the whole file."""
    t = Tiff(width=16000, height=16000, rows_per_strip=1)
    t.shared_strip = True
    if compression is not None:
        t.strip_type = SHORT
        t.set(259, (SHORT, [compression]))
    return t.build()


def hostile_files(files):
    """(name, format, bytes) of files no reader should trust."""
    for name in ("rgb8.png", "rgb8-lzw.tif", "rgba-half-zip.exr", "rgba8-rle.tga", "rgba8-tiled-zip.tif"):
        data = files[name]
        yield "cut-" + name, name.rsplit(".", 1)[1], data[: len(data) // 2]
    t = Tiff(width=8, height=8, rows_per_strip=4)
    t.set(273, (LONG, [8, 1 << 20]))
    yield "strip-past-end.tif", "tif", t.build()
    t = Tiff(width=16, height=16, rows_per_strip=8)
    t.set(259, (SHORT, [5]))
    yield "garbage-lzw.tif", "tif", t.build()
    yield "huge-shared-strips.tif", "tif", huge_shared_strips(None)
    yield "huge-shared-strips-lzw.tif", "tif", huge_shared_strips(5)
    # A PNG that declares 16000 x 16000 in its header and holds a few bytes of image data.
    png = bytearray(files["rgb8.png"])
    png[16:24] = (16000).to_bytes(4, "big") * 2
    yield "huge-header.png", "png", bytes(png)
    # Noise under each suffix.
    for format_ in INPUT_SUFFIXES:
        yield "noise." + format_, format_, pattern(300, INPUT_SUFFIXES[format_])


def choice_byte(format_, index):
    """The input's suffix from its format; the output's suffix and the write's options round the
    seeds."""
    return INPUT_SUFFIXES[format_] | (index % 4) << 2 | ((index // 4) % 8) << 4


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "file_corpus")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        made = list(made_files(work))
        later = list(later_files(work))
    files = {name: data for name, _, data in made}
    seeds = made + list(hostile_files(files)) + later
    for index, (name, format_, data) in enumerate(seeds):
        with open(os.path.join(folder, name), "wb") as stream:
            stream.write(bytes([choice_byte(format_, index)]) + data)
    print(f"file_seeds: {len(seeds)} seeds in {folder}")


if __name__ == "__main__":
    main()
