/*
 * Computes the demo's plate and matte pixel by pixel, from nothing but the requested size. Both
 * functions allocate an 8-bit picture, work out a colour for each position and store it through
 * SetPixel, which makes every pixel opaque. The plate picks its colours by integer arithmetic on
 * the column, the matte by the distance from the centre of the frame.
 */
#include "tools/zqhost/commands/demo_frames.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zqhost {

namespace {

struct Rgb {
    std::uint8_t red, green, blue;
};

constexpr std::uint8_t kBarLevel = 191;  // 75% of 255
constexpr std::array<Rgb, 7> kBars{{
    {kBarLevel, kBarLevel, kBarLevel},
    {kBarLevel, kBarLevel, 0},
    {0, kBarLevel, kBarLevel},
    {0, kBarLevel, 0},
    {kBarLevel, 0, kBarLevel},
    {kBarLevel, 0, 0},
    {0, 0, kBarLevel},
}};

// The ellipse's inner radius (full white) and outer radius (black), relative to the half sizes.
constexpr float kInnerRadius = 0.7f;
// A radius of 1 touches the middle of each side of the frame, so the corners lie outside and stay
// black.
constexpr float kOuterRadius = 1.0f;

// Steps four bytes per pixel, so the picture must hold 8-bit samples and x and y must lie inside
// it.
void SetPixel(Picture& picture, std::int32_t x, std::int32_t y, Rgb colour) {
    std::uint8_t* pixel = picture.row(y) + static_cast<std::size_t>(x) * 4;
    pixel[kBlue] = colour.blue;
    pixel[kGreen] = colour.green;
    pixel[kRed] = colour.red;
    pixel[kAlpha] = 255;
}

float SmoothStep(float edge0, float edge1, float value) {
    const float t = std::clamp((value - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

}  // namespace

Picture ColourBarPlate(std::int32_t width, std::int32_t height) {
    Picture plate(width, height, SampleType::UInt8);
    const std::int32_t barsHeight = height * 2 / 3;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            if (y < barsHeight) {
                // Multiplying before dividing spreads the remainder over the bars. At width 640,
                // column 91 gives 637 / 640 = 0 and column 92 gives 644 / 640 = 1; the last column
                // gives 4473 / 640 = 6, the last bar.
                const auto bar = static_cast<std::size_t>(x) * kBars.size() / static_cast<std::size_t>(width);
                SetPixel(plate, x, y, kBars[bar]);
            } else {
                // Dividing by width - 1 lets the last column reach 255 exactly; a plate one pixel
                // wide would divide by zero, so it gets black.
                const auto grey = static_cast<std::uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
                SetPixel(plate, x, y, {grey, grey, grey});
            }
        }
    }
    return plate;
}

Picture SoftLumaMatte(std::int32_t width, std::int32_t height) {
    Picture matte(width, height, SampleType::UInt8);
    const float halfWidth = static_cast<float>(width) / 2.0f;
    const float halfHeight = static_cast<float>(height) / 2.0f;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            // Measuring from pixel centres keeps the ellipse symmetric: at width 400 the first and
            // last columns give -0.9975 and 0.9975.
            const float u = (static_cast<float>(x) + 0.5f - halfWidth) / halfWidth;
            const float v = (static_cast<float>(y) + 0.5f - halfHeight) / halfHeight;
            const float radius = std::sqrt(u * u + v * v);
            const float luma = 1.0f - SmoothStep(kInnerRadius, kOuterRadius, radius);
            const auto grey = static_cast<std::uint8_t>(std::lround(luma * 255.0f));
            SetPixel(matte, x, y, {grey, grey, grey});
        }
    }
    return matte;
}

}  // namespace zqhost
