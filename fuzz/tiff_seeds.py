#!/usr/bin/env python3
"""Writes the TIFF fuzzer's seed corpus, fuzz/tiff_corpus/: small plain TIFF files zqhost reads
itself (8- and 16-bit, RGB and RGBA, either byte order, one strip or several, strips in and out of
order or shared, files that come in more than one band) and near misses it must leave alone (one
tag or one offset away from a file it takes).

    fuzz/tiff_seeds.py [FOLDER]      (default: fuzz/tiff_corpus beside this script)

The files are the same on every run; rerun after changing a seed and commit the folder."""
import os
import struct
import sys

SHORT, LONG, ASCII, RATIONAL = 3, 4, 2, 5
TYPE_BYTES = {ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8}


def pattern(count, seed):
    return bytes((i * 37 + seed * 101 + (i >> 5) * 13) & 0xFF for i in range(count))


class Tiff:
    """A classic TIFF file of one image: a header, the pixel data, then the IFD and its values."""

    def __init__(self, big=False, width=4, height=3, channels=3, bits=8, rows_per_strip=None):
        self.big = big
        self.width, self.height, self.channels, self.bits = width, height, channels, bits
        self.rows_per_strip = rows_per_strip or height
        self.tags = {}  # tag -> (type, [values] or bytes)
        self.strip_type = LONG
        self.strip_order = None  # strip indexes in file order; default in order
        self.shared_strip = False  # every strip at one offset
        self.extra_bytes = 0  # added to every strip's byte count
        self.data_seed = 1
        self.ifd_offset_override = None
        self.sorted_tags = True
        self.magic = None

    def end(self):
        return ">" if self.big else "<"

    def row_bytes(self):
        return self.width * self.channels * self.bits // 8

    def strips(self):
        per = self.rows_per_strip
        return [min(per, self.height - first) for first in range(0, self.height, per)]

    def set(self, tag, value):
        """Sets `tag` to `value`, (type, values), or leaves it out with None."""
        self.tags[tag] = value

    def layout_tags(self):
        tags = {
            256: (SHORT, [self.width]),
            257: (SHORT, [self.height]),
            258: (SHORT, [self.bits] * self.channels),
            259: (SHORT, [1]),
            262: (SHORT, [2]),
            277: (SHORT, [self.channels]),
            278: (SHORT, [self.rows_per_strip]),
            284: (SHORT, [1]),
        }
        if self.channels == 4:
            tags[338] = (SHORT, [2])
        return tags

    def pixel_data(self):
        """The strips' bytes and each strip's offset from the start of the data."""
        rows = self.strips()
        sizes = [r * self.row_bytes() for r in rows]
        if self.shared_strip:
            return pattern(max(sizes), self.data_seed), [0] * len(rows)
        order = self.strip_order or list(range(len(rows)))
        data = b""
        offsets = [0] * len(rows)
        for strip in order:
            offsets[strip] = len(data)
            data += pattern(sizes[strip], self.data_seed + strip)
        return data, offsets

    def pack_value(self, type_, values):
        e = self.end()
        if type_ == ASCII:
            return values
        if type_ == RATIONAL:
            return b"".join(struct.pack(e + "II", n, d) for n, d in values)
        return b"".join(struct.pack(e + ("H" if type_ == SHORT else "I"), v) for v in values)

    def build(self):
        e = self.end()
        data, offsets = self.pixel_data()
        data_start = 8
        tags = self.layout_tags()
        tags.update(self.tags)
        counts = [r * self.row_bytes() + self.extra_bytes for r in self.strips()]
        tags.setdefault(273, (self.strip_type, [data_start + o for o in offsets]))
        tags.setdefault(279, (self.strip_type, counts))
        tags = {t: v for t, v in tags.items() if v is not None}
        order = sorted(tags) if self.sorted_tags else sorted(tags, reverse=True)
        ifd = data_start + len(data)
        ifd += ifd & 1
        values_at = ifd + 2 + 12 * len(order) + 4
        entries = b""
        values = b""
        for tag in order:
            type_, raw = tags[tag]
            packed = self.pack_value(type_, raw)
            count = len(raw) if type_ != ASCII else len(packed)
            if len(packed) <= 4:
                field = packed.ljust(4, b"\0")
            else:
                field = struct.pack(e + "I", values_at + len(values))
                values += packed + (b"\0" if len(packed) & 1 else b"")
            entries += struct.pack(e + "HHI", tag, type_, count) + field
        magic = self.magic or (b"MM\0*" if self.big else b"II*\0")
        header = magic + struct.pack(e + "I", self.ifd_offset_override or ifd)
        body = header + data + (b"\0" if (len(data) & 1) else b"")
        return body + struct.pack(e + "H", len(order)) + entries + struct.pack(e + "I", 0) + values


def seeds():
    out = {}

    def add(name, tiff, tweak=None):
        raw = tiff.build()
        out[name] = tweak(raw) if tweak else raw

    # Files zqhost takes.
    add("rgb8-ii-one-strip.tif", Tiff())
    add("rgb8-mm-three-strips.tif", Tiff(big=True, width=5, height=7, rows_per_strip=3))
    add("rgba8-ii-two-strips.tif", Tiff(width=6, height=4, channels=4, rows_per_strip=2))
    add("rgba8-mm-one-strip.tif", Tiff(big=True, width=3, height=3, channels=4))
    add("rgb16-ii-two-strips.tif", Tiff(width=4, height=5, bits=16, rows_per_strip=3))
    add("rgb16-mm-four-strips.tif", Tiff(big=True, width=3, height=8, bits=16, rows_per_strip=2))
    add("rgba16-ii-one-strip.tif", Tiff(width=3, height=2, channels=4, bits=16))
    add("rgba16-mm-three-strips.tif", Tiff(big=True, width=2, height=5, channels=4, bits=16, rows_per_strip=2))
    add("rgb8-ii-1x1.tif", Tiff(width=1, height=1))
    add("rgba16-mm-1x1.tif", Tiff(big=True, width=1, height=1, channels=4, bits=16))

    t = Tiff(width=4, height=6, rows_per_strip=2)
    t.strip_order = [2, 0, 1]
    add("rgb8-ii-strips-out-of-order.tif", t)
    t = Tiff(big=True, width=4, height=6, channels=4, bits=16, rows_per_strip=1)
    t.strip_order = [5, 4, 3, 2, 1, 0]
    add("rgba16-mm-strips-backwards.tif", t)
    t = Tiff(width=5, height=4, rows_per_strip=2)
    t.strip_type = SHORT
    add("rgb8-ii-short-strip-offsets.tif", t)
    t = Tiff(big=True, width=3, height=4, rows_per_strip=2)
    t.extra_bytes = 5
    add("rgb8-mm-strips-longer-than-rows.tif", t)
    t = Tiff(width=4, height=3)
    t.set(278, None)
    add("rgb8-ii-no-rows-per-strip.tif", t)
    t = Tiff(width=4, height=3, rows_per_strip=1000)
    t.set(278, (LONG, [1000]))
    add("rgb8-ii-rows-per-strip-past-height.tif", t)
    t = Tiff(width=4, height=4, channels=4)
    t.set(258, (SHORT, [8]))
    add("rgba8-ii-one-bits-per-sample.tif", t)
    t = Tiff(big=True, width=4, height=3, bits=16)
    t.set(256, (LONG, [4]))
    t.set(257, (LONG, [3]))
    t.set(339, (SHORT, [1, 1, 1]))
    add("rgb16-mm-long-sizes-sample-format.tif", t)
    t = Tiff(width=4, height=3, channels=4)
    t.set(254, (LONG, [0]))
    t.set(270, (ASCII, b"a plate\0"))
    t.set(274, (SHORT, [1]))
    t.set(282, (RATIONAL, [(72, 1)]))
    t.set(283, (RATIONAL, [(72, 1)]))
    t.set(296, (SHORT, [2]))
    t.set(297, (SHORT, [0, 1]))
    t.set(305, (ASCII, b"zqhost\0"))
    t.set(306, (ASCII, b"2024:05:06 07:08:09\0"))
    t.set(317, (SHORT, [1]))
    add("rgba8-ii-described-and-dated.tif", t)
    t = Tiff(big=True, width=3, height=2)
    t.set(266, (SHORT, [1]))
    t.set(306, (ASCII, b"1999:12:31 23:59:59\0"))
    t.set(33432, (ASCII, b"(c)\0"))
    add("rgb8-mm-dated-short-value.tif", t)

    # Shared strips, so that a file of a few KB comes in more than one band of 1 MiB.
    t = Tiff(width=1000, height=400, rows_per_strip=1)
    t.strip_type = SHORT
    t.shared_strip = True
    add("rgb8-ii-two-bands-shared-strips.tif", t)
    t = Tiff(big=True, width=350, height=800, channels=4, bits=16, rows_per_strip=1)
    t.strip_type = SHORT
    t.shared_strip = True
    add("rgba16-mm-three-bands-shared-strips.tif", t)

    # Near misses: each one change away from a file taken.
    def near(name, tiff=None, tweak=None, **tags):
        tiff = tiff or Tiff(width=4, height=4, rows_per_strip=2)
        for tag, value in tags.items():
            tiff.set(int(tag[1:]), value)
        add("near-" + name + ".tif", tiff, tweak)

    near("lzw", t259=(SHORT, [5]))
    near("grey", t262=(SHORT, [1]))
    near("planar", t284=(SHORT, [2]))
    near("orientation-flipped", t274=(SHORT, [2]))
    near("predictor", t317=(SHORT, [2]))
    near("float-samples", t339=(SHORT, [3]))
    near("mixed-bits", t258=(SHORT, [8, 8, 16]))
    near("colour-map", t320=(SHORT, [0] * 768))
    near("exif-ifd", t34665=(LONG, [8]))
    near("associated-alpha", Tiff(width=4, height=4, channels=4), t338=(SHORT, [1]))
    near("rgb-with-extra-sample", t338=(SHORT, [2]))
    near("zero-width", t256=(SHORT, [0]))
    near("zero-rows-per-strip", t278=(SHORT, [0]))
    near("one-strip-missing", t273=(LONG, [8]), t279=(LONG, [24]))
    near("strip-too-short", t279=(LONG, [24, 23]))
    near("strip-past-end", t273=(LONG, [8, 4000]))
    near("strip-count-past-end", t279=(LONG, [24, 4000]))
    near("date-too-long", t306=(ASCII, b"9" * 1100 + b"\0"))
    near("two-widths", t256=(SHORT, [4, 4]))
    t = Tiff(width=4, height=4, rows_per_strip=2)
    t.sorted_tags = False
    near("tags-out-of-order", t)
    t = Tiff(width=4, height=4, rows_per_strip=2)
    t.ifd_offset_override = 100000
    near("ifd-past-end", t)
    t = Tiff(width=4, height=4, rows_per_strip=2)
    t.magic = b"II+\0"
    near("bigtiff-magic", t)
    near("truncated-in-ifd", Tiff(width=4, height=4, rows_per_strip=2), tweak=lambda raw: raw[:-20])
    near("cut-after-header", Tiff(big=True), tweak=lambda raw: raw[:8])
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "tiff_corpus")
    os.makedirs(folder, exist_ok=True)
    for name, raw in sorted(seeds().items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(raw)
    print(f"{len(seeds())} seeds written to {folder}")


if __name__ == "__main__":
    main()
