// The working format every row is keyed in: four IEEE-754 single-precision floats per pixel, in
// the order V, U, Y, A. Images whose pixel-format code is "VUya" are already in it and are read and
// written in place; every other image is converted row by row through Rastra.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Rastra.h"
#include "host/host_records.h"

namespace zq {

struct WorkingPixel {
    float v;  // channel 0
    float u;  // channel 1
    float y;  // channel 2: luma
    float a;  // channel 3: alpha
};
static_assert(sizeof(WorkingPixel) == 16);
static_assert(offsetof(WorkingPixel, v) == 0);
static_assert(offsetof(WorkingPixel, u) == 4);
static_assert(offsetof(WorkingPixel, y) == 8);
static_assert(offsetof(WorkingPixel, a) == 12);

// Bytes per working pixel, as the signed 32-bit row-size arithmetic uses it.
constexpr std::int32_t kWorkingPixelBytes = 16;

// The widest row whose size in bytes (width x 16) still fits a signed 32-bit value.
constexpr std::int32_t kMaxRowWidth = 134'217'727;
static_assert(static_cast<std::int64_t>(kMaxRowWidth) * kWorkingPixelBytes <= INT32_MAX);
static_assert(static_cast<std::int64_t>(kMaxRowWidth + 1) * kWorkingPixelBytes > INT32_MAX);

// The renderer format number that names the working format in every RA_Convert call.
constexpr RastraPixelFormat kWorkingRendererFormat = 2309;

// All four words +0.0: what the matte shows wherever it does not reach.
constexpr WorkingPixel kZeroPixel{0.0f, 0.0f, 0.0f, 0.0f};

}  // namespace zq
