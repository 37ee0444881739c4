"""Small RGBA PNG sequences for the farm's tests: a plate and a matte whose pixels depend on the
frame number, so that a frame keyed with another frame's plate or matte does not match."""

import struct
import zlib

WIDTH = 64
HEIGHT = 36


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(rows):
    """An 8-bit RGBA PNG of `rows`, each a bytes of WIDTH * 4."""
    header = struct.pack(">IIBBBBB", WIDTH, len(rows), 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")


def plate_rows(frame):
    return [bytes(v for x in range(WIDTH)
                  for v in ((x * 4 + frame) % 256, (y * 7 + frame * 3) % 256, (x + y + frame * 5) % 256, 255))
            for y in range(HEIGHT)]


def matte_rows(frame):
    return [bytes(v for x in range(WIDTH)
                  for v in ((x * y + frame) % 256, (frame * 11) % 256, (x * 3) % 256, (x + y * 2 + frame) % 256))
            for y in range(HEIGHT)]


def write_sequence(name_of, first, last, rows_of):
    """Writes frames first..last, each to the file name_of(frame)."""
    for frame in range(first, last + 1):
        with open(name_of(frame), "wb") as file:
            file.write(png_bytes(rows_of(frame)))
