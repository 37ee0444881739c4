// zqhost's own PNG reader and writer, so that rendering PNG needs neither OpenImageIO's start-up
// nor its single-threaded deflate. The reader takes through libpng what it is sure to give
// exactly as OpenImageIO gives it; anything else is left to OpenImageIO. The writer deflates the
// rows on several threads into one zlib stream.
#pragma once

#include <cstdint>
#include <string>

#include "tools/zqhost/image_files/frames.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// True when `fileName` is a PNG file ReadPngRows takes: 8- or 16-bit grey, grey and alpha, RGB
// or RGBA, or a palette (with or without transparency), not interlaced, without metadata that
// would tell OpenImageIO another date, colour space or alpha. Reads no pixels; false for a file
// that cannot be opened or has no PNG signature, and for a sound PNG left to OpenImageIO, whose
// pixels it decodes (a row at a time) to know that it is sound. Throws FileError ("cannot read
// LABEL: ...") for a PNG broken before its pixels (a bad checksum of a critical chunk, an invalid
// header, no pixel data, cut short, a chunk declaring more than the file holds), or in the pixels
// of a file left to OpenImageIO: no other reader is to be handed such a file.
bool IsDirectPng(const std::string& fileName, const std::string& label);

// Reads `fileName` band by band into `receiver` through `buffers` as OpenImageIO reads it with
// straight alpha, and returns true; returns false, having handed nothing to `receiver`, when
// IsDirectPng returns false. `label` names the file in messages. Throws FileError ("cannot read
// LABEL: ...") when IsDirectPng does, and when an accepted file turns out broken in its pixels
// (bad compressed data, a bad checksum of a pixel chunk, too short).
bool ReadPngRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers);

// True when `fileName` ends in ".png" (in any case).
bool IsPngName(const std::string& fileName);

// True when WritePngRows writes a picture of `shape` at `depth` into a file named like
// `formatOf`: a PNG name, and 8-bit samples written at 8 bits or 16-bit samples at 16.
bool WritesPng(const std::string& formatOf, const Picture& shape, FileDepth depth);

// Writes the picture of `shape` whose rows `fill` gives band by band into the existing file
// `fileName`, replacing what it holds: R G B A (or R G B without `withAlpha`) with straight
// alpha, the picture's date as the PNG's modification time, gamma 1 when the picture is linear,
// deflated at the level of `shape.compression` ("zip:N"; 6 without one) on up to `threads`
// threads. `pictureRows` (every row as a Picture of `shape` keeps them), when not null, are read
// in place of `fill`'s. Pictures of up to `wholeStreamBytes` filtered bytes (a row's bytes and its
// filter byte, times the rows) are deflated whole on the calling thread, larger ones in pieces on
// the threads. The bytes do not depend on `threads`. `formatOf` names the file in messages.
// Throws FileError ("cannot write FORMATOF: ...").
inline constexpr std::size_t kPngWholeStreamBytes = std::size_t{128} << 20;
// The filtered bytes of a PNG of `shape`: each row's samples (R G B, and A `withAlpha`) and its
// filter byte.
std::uint64_t PngFilteredBytes(const Picture& shape, bool withAlpha);
void WritePngRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, bool withAlpha,
                  const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows, unsigned threads,
                  std::size_t wholeStreamBytes = kPngWholeStreamBytes);

}  // namespace zqhost
