// The matte row under one output row: the matte centred on the output, in working pixels, exactly
// as wide as the output, with zero pixels wherever the matte does not reach.
#pragma once

#include <cstdint>

#include "host/host_records.h"
#include "render/working_pixel.h"

namespace zq {

// Half of a size difference, truncated toward zero: how far the matte's first column (or row)
// lies from the output's. (10 - 7) / 2 = 1, (10 - 13) / 2 = -1; an odd pixel falls right or below.
constexpr std::int32_t CentringOffset(std::int32_t outputSize, std::int32_t matteSize) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(outputSize) - matteSize) / 2);
}

// Returns the address of `outputWidth` working pixels showing matte row `matteRow` under the
// output, columns centred:
// - `emptyRow` (at least outputWidth zero pixels, never written) when the row lies outside the
//   matte; nothing else is done then;
// - a "VUya" matte at least as wide as the output is read in place, inside its own row;
// - otherwise the matte's own pixels are copied ("VUya", raw words) or converted into
//   `conversionRow`, at the span where the matte lies; its other pixels must hold zero pixels
//   before the first call and are never written. `conversionBytes` is its size, at least
//   max(matteWidth, outputWidth) pixels.
// The matte row's offset from `matteData` is formed in 64 bits. Sizes must not be negative.
const WorkingPixel* FetchMatteRow(const void* matteData, std::int32_t matteRowBytes, PixelFormatCode matteCode,
                                  const WorkingPixel* emptyRow, WorkingPixel* conversionRow,
                                  std::int32_t conversionBytes, std::int32_t matteWidth, std::int32_t matteHeight,
                                  std::int32_t outputWidth, std::int32_t matteRow);

}  // namespace zq
