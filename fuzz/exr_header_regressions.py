#!/usr/bin/env python3
"""Writes the file fuzzer's EXR header regressions into fuzz/file_regressions/: small valid
OpenEXR files (4 x 3 pixels, half RGBA, uncompressed scanlines, written here byte by byte) with
one header attribute whose declared size the file cannot hold, as the fuzzer found them: OpenEXR
allocates what a header declares before reading it, gigabytes for a file of a few hundred bytes.

Each file is the fuzzer's input: one byte choosing the case (0x01: an .exr plate written into
.png; see file_fuzzer.cpp), then the file.

    fuzz/exr_header_regressions.py [FOLDER]      (default: fuzz/file_regressions beside this script)

The same attributes with their true sizes make files every reader takes; tests/zqhost/commands/
bad_files_test.cpp builds both kinds the same way."""
import os
import struct
import sys

HUGE = 0x7FFFFFF0
WIDTH, HEIGHT = 4, 3
CHANNELS = "ABGR"  # OpenEXR stores channels in name order


def attribute(name, type_name, value, declared=None):
    size = len(value) if declared is None else declared
    return name.encode() + b"\0" + type_name.encode() + b"\0" + struct.pack("<i", size) + value


def channel_list():
    entries = b"".join(c.encode() + b"\0" + struct.pack("<iB3xii", 1, 0, 1, 1) for c in CHANNELS)
    return entries + b"\0"


def exr_file(extra):
    """A valid file with the header attributes `extra` (bytes) after the required ones."""
    box = struct.pack("<iiii", 0, 0, WIDTH - 1, HEIGHT - 1)
    header = b"".join([
        attribute("channels", "chlist", channel_list()),
        attribute("compression", "compression", b"\0"),
        attribute("dataWindow", "box2i", box),
        attribute("displayWindow", "box2i", box),
        attribute("lineOrder", "lineOrder", b"\0"),
        attribute("pixelAspectRatio", "float", struct.pack("<f", 1.0)),
        attribute("screenWindowCenter", "v2f", struct.pack("<ff", 0.0, 0.0)),
        attribute("screenWindowWidth", "float", struct.pack("<f", 1.0)),
        extra,
    ]) + b"\0"
    start = 8 + len(header) + 8 * HEIGHT
    line_bytes = WIDTH * len(CHANNELS) * 2
    half_one = struct.pack("<H", 0x3C00)
    offsets = b"".join(struct.pack("<Q", start + y * (8 + line_bytes)) for y in range(HEIGHT))
    lines = b"".join(struct.pack("<ii", y, line_bytes) + half_one * (WIDTH * len(CHANNELS)) for y in range(HEIGHT))
    return b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + header + offsets + lines


def string_vector(strings, first_declared=None):
    value = b""
    for i, text in enumerate(strings):
        size = first_declared if i == 0 and first_declared is not None else len(text)
        value += struct.pack("<i", size) + text
    return value


PREVIEW = struct.pack("<II", 2, 2) + bytes(16)

# (file name, attribute bytes)
HOSTILE = [
    ("exr-string-attribute-of-2gb", attribute("comments", "string", b"keyed", HUGE)),
    ("exr-negative-string-attribute", attribute("comments", "string", b"keyed", -5)),
    ("exr-stringvector-attribute-of-2gb", attribute("multiView", "stringvector", string_vector([b"left"]), HUGE)),
    ("exr-stringvector-string-of-2gb",
     attribute("multiView", "stringvector", string_vector([b"left", b"right"], HUGE))),
    ("exr-preview-attribute-of-2gb", attribute("preview", "preview", PREVIEW, HUGE)),
    ("exr-preview-of-30000-by-30000", attribute("preview", "preview", struct.pack("<II", 30000, 30000) + bytes(16))),
    ("exr-unknown-type-attribute-of-2gb", attribute("zq:notes", "zqUnknownType", b"opaque bytes", HUGE)),
]


def chlist_of_2gb():
    """The required channel list itself declaring 2 GB."""
    data = exr_file(b"")
    at = data.index(b"channels\0chlist\0") + len(b"channels\0chlist\0")
    return data[:at] + struct.pack("<i", HUGE) + data[at + 4:]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "file_regressions")
    os.makedirs(folder, exist_ok=True)
    files = [(name, exr_file(extra)) for name, extra in HOSTILE] + [("exr-chlist-attribute-of-2gb", chlist_of_2gb())]
    for name, data in files:
        with open(os.path.join(folder, name), "wb") as stream:
            stream.write(b"\x01" + data)


if __name__ == "__main__":
    main()
