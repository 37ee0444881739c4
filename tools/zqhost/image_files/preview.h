// Previews for a person to look at: a keyed frame composited over a grey checkerboard, so that
// what the key made transparent shows as the checkerboard.
#pragma once

#include <string>

#include "tools/zqhost/image_files/frames.h"

namespace zqhost {

// The side of one checkerboard square, in pixels, and its two greys (display values).
constexpr int kCheckerSquare = 16;
constexpr float kCheckerLight = 0.8f;
constexpr float kCheckerDark = 0.55f;

// The checkerboard grey under pixel (x, y).
float CheckerGrey(int x, int y);

// An 8-bit, opaque picture of `keyed` over the checkerboard: each colour, clamped to 0..1 (and
// encoded for display when the picture is linear light), times alpha, plus the grey times one
// minus alpha.
Picture CompositeOverCheckerboard(const Picture& keyed);

// The preview's file name for an output name or sequence pattern: its extension replaced by
// ".preview.png" ("out.%04d.exr" gives "out.%04d.preview.png"). An extension holding a frame
// directive is kept ("out.%04d" gives "out.%04d.preview.png").
std::string PreviewName(const std::string& outputName);

}  // namespace zqhost
