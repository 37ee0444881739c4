// Bringing rows into the working format: the renderer format of a pixel-format code, and a row in
// working pixels, read in place when it already is one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Rastra.h"
#include "host/host_records.h"
#include "render/working_pixel.h"

namespace zq {

// Translates `code` through Solvane and Kinetra, afresh on every call; nothing is cached.
RastraPixelFormat RendererFormatOf(PixelFormatCode code);

// The row at `row` as `width` working pixels: the row itself when `code` is "VUya", otherwise
// `scratch` (of `scratchBytes` bytes) after RA_Convert has written `width` converted pixels into
// it. The conversion's result is not examined.
const WorkingPixel* RowToWorking(const void* row, std::int32_t rowBytes, WorkingPixel* scratch,
                                 std::int32_t scratchBytes, PixelFormatCode code, std::int32_t width);

// Converts `width` pixels of the row at `row` in `code` into `destination`, whose row bytes are
// given as `destinationRowBytes`. The single-row call every conversion of the effect makes.
void ConvertRowToWorking(const void* row, std::int32_t rowBytes, PixelFormatCode code, WorkingPixel* destination,
                         std::int32_t destinationRowBytes, std::int32_t width);

// Converts `width` working pixels from `row` into `destination` (rows `destinationRowBytes` apart)
// in `code`: how a keyed staging row reaches an output that is not in the working format.
void ConvertRowFromWorking(const WorkingPixel* row, std::int32_t rowBytes, void* destination,
                           std::int32_t destinationRowBytes, PixelFormatCode code, std::int32_t width);

// Copies `count` working pixels from `from` to `to` (rows that do not overlap) as raw 16-byte words,
// in a loop of the effect's own. The C library's memcpy is not used for such rows: on some
// processors its string-move path runs at a twentieth of its speed when the destination lies 16
// bytes past the source modulo 4096 (and slower than it should at 48, 80 and on to about 256),
// which a host's row stride can make every row's case.
void CopyWorkingPixels(const WorkingPixel* from, std::int32_t count, WorkingPixel* to);

// The address of row `y` of an image whose rows are `rowBytes` apart (signed). The offset is formed
// in 64 bits, and in integer arithmetic, so that a null image with no pixels is never offset.
inline const std::uint8_t* RowAddress(const void* data, std::int32_t rowBytes, std::int32_t y) {
    const std::intptr_t offset = static_cast<std::intptr_t>(rowBytes) * y;
    return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(data) +
                                                 static_cast<std::uintptr_t>(offset));
}
inline std::uint8_t* RowAddress(void* data, std::int32_t rowBytes, std::int32_t y) {
    return const_cast<std::uint8_t*>(RowAddress(static_cast<const void*>(data), rowBytes, y));
}

}  // namespace zq
