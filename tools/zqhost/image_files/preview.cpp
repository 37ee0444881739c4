/*
 * Builds a keyed frame's preview picture and the file name to save it under. Each pixel is
 * clamped, encoded when its picture is linear, blended with the grey that CheckerGrey gives for
 * its position, and rounded to a byte.
 */
#include "tools/zqhost/image_files/preview.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace zqhost {

namespace {

float EncodeForDisplay(float linear) {
    if (linear <= 0.0031308f) return 12.92f * linear;
    return 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

std::uint8_t ToByte(float value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

float CheckerGrey(int x, int y) {
    // Integer division numbers the squares: pixel (20, 5) lies in square (1, 0), whose sum is odd,
    // so it is dark.
    return ((x / kCheckerSquare + y / kCheckerSquare) % 2 == 0) ? kCheckerLight : kCheckerDark;
}

Picture CompositeOverCheckerboard(const Picture& keyed) {
    Picture preview(keyed.width, keyed.height, SampleType::UInt8);
    for (std::int32_t y = 0; y < keyed.height; ++y) {
        std::uint8_t* out = preview.row(y);
        for (std::int32_t x = 0; x < keyed.width; ++x, out += 4) {
            const float alpha = std::clamp(keyed.Sample(x, y, kAlpha), 0.0f, 1.0f);
            const float grey = CheckerGrey(x, y);
            for (int channel = kBlue; channel <= kRed; ++channel) {
                float colour = std::clamp(keyed.Sample(x, y, channel), 0.0f, 1.0f);
                // Encoding comes before the blend because the greys are already display values;
                // mixing linear light with them would combine two different scales.
                if (keyed.linear) colour = EncodeForDisplay(colour);
                out[channel] = ToByte(colour * alpha + grey * (1.0f - alpha));
            }
            out[kAlpha] = 255;
        }
    }
    return preview;
}

std::string PreviewName(const std::string& outputName) {
    std::filesystem::path path(outputName);
    const std::string extension = path.extension().string();
    if (extension.find('%') != std::string::npos || extension.empty()) return outputName + ".preview.png";
    return path.replace_extension(".preview.png").string();
}

}  // namespace zqhost
