// The progress line and the summary, from given figures (no clock involved).
#include <gtest/gtest.h>

#include "tools/zqhost/commands/progress.h"

namespace zqhost {
namespace {

// Passes fixed figures to three formatters and compares the whole text, so spacing and rounding
// count too. A duration is rounded up before it is split into units, which turns 59.5 seconds into
// 1:00 and not 0:60, and a negative one reads 0:00.
TEST(ZqhostFormatDuration, MinutesAndSecondsThenHoursRoundedUp) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0:00"},     {0.2, "0:01"},       {1.0, "0:01"},       {59.5, "1:00"}, {65.0, "1:05"},
        {3599.0, "59:59"}, {3600.0, "1:00:00"}, {3725.0, "1:02:05"}, {-4.0, "0:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatDuration(seconds), text) << seconds;
}

// Time left is the frames to go times the seconds per finished frame: 1 of 3000 in 10 seconds
// leaves 2999 * 10 = 29990 seconds, or 8:19:50. With no frames done or no time passed there is no
// rate, so dashes take its place.
TEST(ZqhostFormatProgressLine, ShowsFramesRateAndTimeLeft) {
    const std::pair<ProgressFigures, const char*> cases[] = {
        {{0, 40, 0.0}, "[........................]  0/40 frames  -- fps  --:-- left"},
        {{0, 40, 3.0}, "[........................]  0/40 frames  -- fps  --:-- left"},
        {{10, 40, 2.0}, "[######..................]  10/40 frames  5.0 fps  0:06 left"},
        {{20, 40, 0.5}, "[############............]  20/40 frames  40.0 fps  0:01 left"},
        {{40, 40, 8.0}, "[########################]  40/40 frames  5.0 fps  0:00 left"},
        {{1, 1, 0.0}, "[########################]  1/1 frames  -- fps  --:-- left"},
        {{1, 3000, 10.0}, "[........................]  1/3000 frames  0.1 fps  8:19:50 left"},
    };
    for (const auto& [figures, line] : cases) {
        EXPECT_EQ(FormatProgressLine(figures), line) << figures.done << "/" << figures.total;
    }
}

TEST(ZqhostFormatSummary, OneLineWithCountTimeRateAndOutput) {
    // 40 frames / 1.6 seconds gives the 25.0; at zero seconds the rate is left out.
    EXPECT_EQ(FormatSummary(40, 1.6, "out.%04d.png"), "keyed 40 frames in 1.6 s (25.0 fps): out.%04d.png");
    EXPECT_EQ(FormatSummary(1, 0.0, "out.png"), "keyed 1 frame in 0.0 s: out.png");
}

}  // namespace
}  // namespace zqhost
