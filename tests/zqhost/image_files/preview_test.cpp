// Previews: the keyed frame over a checkerboard, and where the preview file goes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tools/zqhost/image_files/preview.h"

namespace zqhost {
namespace {

// Checks how a keyed picture is laid over a checkerboard for viewing, and how the preview file's
// name is derived from the output's. The compositing tests fill a small Picture, pass it to
// CompositeOverCheckerboard and compare single bytes of the 8-bit result with values worked out in
// floats. Byte turns such a 0..1 float into the byte expected, rounding to nearest.
std::uint8_t Byte(float value) { return static_cast<std::uint8_t>(std::lround(value * 255.0f)); }

TEST(ZqhostCompositeOverCheckerboard, TransparentShowsTheBoardOpaqueShowsTheColourHalfMixes) {
    Picture keyed(40, 20, SampleType::UInt8);
    for (std::int32_t x = 0; x < 40; ++x) {
        for (std::int32_t y = 0; y < 20; ++y) {
            std::uint8_t* pixel = keyed.row(y) + x * 4;
            pixel[kBlue] = 10;
            pixel[kGreen] = 100;
            pixel[kRed] = 250;
            // Three alpha zones line up with the 16-pixel squares: x 0..15 transparent, 16..31
            // opaque, 32..39 half covered.
            pixel[kAlpha] = x < 16 ? 0 : x < 32 ? 255 : 128;
        }
    }
    const Picture preview = CompositeOverCheckerboard(keyed);
    ASSERT_EQ(preview.type, SampleType::UInt8);
    ASSERT_EQ(preview.width, 40);
    ASSERT_EQ(preview.height, 20);
    const std::uint8_t* row0 = preview.row(0);
    const std::uint8_t* row16 = preview.row(16);
    EXPECT_EQ(row0[kRed], Byte(kCheckerLight));
    EXPECT_EQ(row16[kRed], Byte(kCheckerDark)) << "squares alternate down";
    EXPECT_EQ(row0[kAlpha], 255);
    const std::uint8_t* opaque = row0 + 20 * 4;
    EXPECT_EQ(opaque[kBlue], 10);
    EXPECT_EQ(opaque[kGreen], 100);
    EXPECT_EQ(opaque[kRed], 250);
    const std::uint8_t* half = row0 + 35 * 4;  // over a light square (x 32..47)
    const float alpha = 128.0f / 255.0f;
    EXPECT_EQ(half[kRed], Byte(250.0f / 255.0f * alpha + kCheckerLight * (1.0f - alpha)));
    EXPECT_EQ(half[kBlue], Byte(10.0f / 255.0f * alpha + kCheckerLight * (1.0f - alpha)));
}

TEST(ZqhostCompositeOverCheckerboard, EncodesLinearColoursAndClampsOutOfRangeValues) {
    Picture keyed(3, 1, SampleType::Float);
    keyed.linear = true;
    // Four floats a pixel, in the order blue, green, red, alpha. The third pixel's alpha of 7 must
    // not scale its 0.5.
    const float pixels[12] = {0.5f, 0.0f, 2.0f, 1.0f, -1.0f, 0.001f, 0.2f, 1.0f, 0.5f, 0.5f, 0.5f, 7.0f};
    std::memcpy(keyed.bytes.data(), pixels, sizeof pixels);
    const Picture preview = CompositeOverCheckerboard(keyed);
    const std::uint8_t* p = preview.row(0);
    EXPECT_EQ(p[kBlue], 188);  // 0.5 linear is 0.7354 for display
    EXPECT_EQ(p[kGreen], 0);
    EXPECT_EQ(p[kRed], 255);     // 2.0 clamped
    EXPECT_EQ(p[4 + kBlue], 0);  // -1 clamped
    // Small linear values take the straight part of the sRGB curve: 0.001 * 12.92 * 255 is 3.29,
    // so the byte is 3.
    EXPECT_EQ(p[4 + kGreen], Byte(0.001f * 12.92f));
    EXPECT_EQ(p[8 + kRed], 188) << "alpha above 1 counts as 1";
}

TEST(ZqhostPreviewName, ReplacesTheExtensionWithPreviewPng) {
    const std::pair<const char*, const char*> cases[] = {
        {"out.png", "out.preview.png"},       {"shots/out.%04d.exr", "shots/out.%04d.preview.png"},
        {"out.%04d", "out.%04d.preview.png"}, {"out", "out.preview.png"},
        {"a.b/out", "a.b/out.preview.png"},
    };
    // A dot in a folder's name starts no extension, so "a.b/out" gains the suffix at its end.
    for (const auto& [output, preview] : cases) EXPECT_EQ(PreviewName(output), preview) << output;
}

}  // namespace
}  // namespace zqhost
