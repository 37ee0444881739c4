// The built-in frames of `zqhost demo`, made in code so that the demo needs no files: a colour-bar
// plate and a soft-edged luma matte of a different size, so that the centring shows.
#pragma once

#include <cstdint>

#include "tools/zqhost/image_files/frames.h"

namespace zqhost {

constexpr std::int32_t kDemoPlateWidth = 640;
constexpr std::int32_t kDemoPlateHeight = 360;
constexpr std::int32_t kDemoMatteWidth = 400;
constexpr std::int32_t kDemoMatteHeight = 240;

// Opaque 8-bit colour bars: seven 75% bars (white, yellow, cyan, green, magenta, red, blue) over
// the top two thirds, a grey ramp from black to white below.
Picture ColourBarPlate(std::int32_t width = kDemoPlateWidth, std::int32_t height = kDemoPlateHeight);

// An opaque 8-bit grey matte: white inside an ellipse filling 70% of the frame, falling smoothly
// to black at its edge, black outside.
Picture SoftLumaMatte(std::int32_t width = kDemoMatteWidth, std::int32_t height = kDemoMatteHeight);

}  // namespace zqhost
