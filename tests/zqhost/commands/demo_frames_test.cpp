// The demo's built-in frames: colour bars and a soft luma matte of another size.
#include <gtest/gtest.h>

#include "tools/zqhost/commands/demo_frames.h"

namespace zqhost {
namespace {

// Samples single pixels of two generated pictures and compares them with fixed colours. PixelAt
// picks the bytes by channel constant and returns them as red, green, blue, alpha, so the expected
// values do not depend on the order in memory. It checks no bounds, which is why both tests first
// stop on a wrong size and then derive their positions from the size constants.
std::array<int, 4> PixelAt(const Picture& picture, int x, int y) {
    const std::uint8_t* p = picture.row(y) + x * 4;
    return {p[kRed], p[kGreen], p[kBlue], p[kAlpha]};
}

TEST(ZqhostDemoFrames, ColourBarsThenAGreyRamp) {
    const Picture plate = ColourBarPlate();
    ASSERT_EQ(plate.width, kDemoPlateWidth);
    ASSERT_EQ(plate.height, kDemoPlateHeight);
    const std::array<int, 4> bars[] = {
        {191, 191, 191, 255}, {191, 191, 0, 255}, {0, 191, 191, 255}, {0, 191, 0, 255},
        {191, 0, 191, 255},   {191, 0, 0, 255},   {0, 0, 191, 255},
    };
    const int barWidth = kDemoPlateWidth / 7;
    for (int bar = 0; bar < 7; ++bar) {
        // Reading at the middle of a bar keeps clear of its edges, where the rounding of barWidth
        // could matter: bar 2 is read two and a half bar widths in.
        EXPECT_EQ(PixelAt(plate, bar * barWidth + barWidth / 2, 10), bars[bar]) << "bar " << bar;
    }
    const int rampRow = kDemoPlateHeight - 1;
    EXPECT_EQ(PixelAt(plate, 0, rampRow), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(PixelAt(plate, kDemoPlateWidth - 1, rampRow), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(ZqhostDemoFrames, SoftLumaMatteIsWhiteInTheMiddleBlackAtTheCornersAndFallsSmoothly) {
    const Picture matte = SoftLumaMatte();
    ASSERT_EQ(matte.width, kDemoMatteWidth);
    ASSERT_EQ(matte.height, kDemoMatteHeight);
    ASSERT_NE(matte.width, kDemoPlateWidth) << "a matte of the plate's size would not show the centring";
    EXPECT_EQ(PixelAt(matte, kDemoMatteWidth / 2, kDemoMatteHeight / 2), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(PixelAt(matte, 0, 0), (std::array<int, 4>{0, 0, 0, 255}));
    // Along the middle row the grey never rises towards the edge, and takes values between.
    const int middle = kDemoMatteHeight / 2;
    bool sawGrey = false;
    // Stopping one short of the width keeps the neighbour at x + 1 inside the row.
    for (int x = kDemoMatteWidth / 2; x + 1 < kDemoMatteWidth; ++x) {
        const int here = PixelAt(matte, x, middle)[0];
        EXPECT_GE(here, PixelAt(matte, x + 1, middle)[0]) << x;
        // A hard step from 255 to 0 never rises either, so a value in between has to be seen as
        // well.
        sawGrey = sawGrey || (here > 0 && here < 255);
    }
    EXPECT_TRUE(sawGrey) << "the edge is soft";
}

}  // namespace
}  // namespace zqhost
