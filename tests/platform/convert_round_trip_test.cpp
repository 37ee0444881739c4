// Every 8-bit RGB value survives a trip into the working format and back, through the converters
// RA_Convert picks and through the staged reference converter alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format_table.h"
#include "rastra_test_support.h"
#include "row_converters.h"

namespace {

using rastra_test::BytesPerPixel;
using rastra_test::RendererFormat;

constexpr std::int32_t kRowWidth = 65536;  // every green and blue value in one row
// Divides 256 evenly, so the red loops below cover 0 to 255 in 16 whole batches. A batch takes 4
// MiB as 8-bit pixels and 16 MiB in the working format.
constexpr std::int32_t kRowsPerBatch = 16;

// Writes pixel (r, g, b) with an alpha that runs through every value across the cube.
void PackRgba(const std::string& format, unsigned char* at, unsigned r, unsigned g, unsigned b) {
    // Since 5 is odd, the 256 blue values under one red and green give each alpha exactly once.
    // For r 1, g 2, b 3 the sum is 7 + 6 + 15 = 28; sums past 255 wrap.
    const auto alpha = static_cast<unsigned char>((r * 7 + g * 3 + b * 5) & 0xFF);
    if (format == "bgra") {
        at[0] = static_cast<unsigned char>(b), at[1] = static_cast<unsigned char>(g),
        at[2] = static_cast<unsigned char>(r), at[3] = alpha;
    } else {
        // Every name but bgra lands here and gets the A R G B layout, so a format with another
        // layout needs a branch of its own before it joins the suite.
        at[0] = alpha, at[1] = static_cast<unsigned char>(r), at[2] = static_cast<unsigned char>(g),
        at[3] = static_cast<unsigned char>(b);
    }
}

void FillBatch(const std::string& format, unsigned firstRed, std::vector<unsigned char>& image) {
    for (unsigned row = 0; row < kRowsPerBatch; ++row) {
        for (unsigned gb = 0; gb < static_cast<unsigned>(kRowWidth); ++gb) {
            // The column carries green in its high byte and blue in its low one: gb 0x1234 is
            // green 0x12, blue 0x34. The image must already hold 16 full rows at 4 bytes a pixel.
            PackRgba(format, &image[(row * kRowWidth + gb) * 4], firstRed + row, gb >> 8, gb & 0xFF);
        }
    }
}

// The first pixel where `a` and `b` differ, or -1.
std::int64_t FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    // Walks the length of `a`, so `b` must be at least as long. The result counts pixels, not
    // bytes: a difference at byte 6 gives pixel 1.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return static_cast<std::int64_t>(i / 4);
        }
    }
    return -1;
}

class EveryRgbValue : public testing::TestWithParam<const char*> {};

TEST_P(EveryRgbValue, SurvivesTheWorkingFormatThroughRaConvert) {
    const std::string format = GetParam();
    const std::int32_t rowBytes = kRowWidth * BytesPerPixel(format);
    const std::int32_t workingRowBytes = kRowWidth * 16;
    std::vector<unsigned char> original(static_cast<std::size_t>(rowBytes) * kRowsPerBatch);
    std::vector<unsigned char> working(static_cast<std::size_t>(workingRowBytes) * kRowsPerBatch);
    std::vector<unsigned char> back(original.size());
    for (unsigned red = 0; red < 256; red += kRowsPerBatch) {
        FillBatch(format, red, original);
        // A failed conversion ends the test here, before the comparison can look at what an
        // earlier batch left in the buffers.
        ASSERT_EQ(0, RA_Convert(original.data(), rowBytes, RendererFormat(format), working.data(), workingRowBytes,
                                kRastraWorkingFormat, kRowWidth, kRowsPerBatch, 4));
        ASSERT_EQ(0, RA_Convert(working.data(), workingRowBytes, kRastraWorkingFormat, back.data(), rowBytes,
                                RendererFormat(format), kRowWidth, kRowsPerBatch, 4));
        const std::int64_t pixel = FirstDifference(original, back);
        // Takes the pixel index apart again: 131331 is row 2 (131331 / 65536), green 1 (513 % 256)
        // and blue 3.
        ASSERT_EQ(pixel, -1) << format << ": red " << red + pixel / kRowWidth << " green " << (pixel >> 8) % 256
                             << " blue " << pixel % 256;
    }
}

TEST_P(EveryRgbValue, SurvivesTheWorkingFormatThroughTheStagedConverter) {
    const std::string format = GetParam();
    const std::size_t index = *rastra::FormatIndexOfCode(rastra_test::CodeOf(format.c_str()));
    const auto toWorking = rastra::RowConverter::Staged(index, rastra::kWorkingFormatIndex);
    const auto fromWorking = rastra::RowConverter::Staged(rastra::kWorkingFormatIndex, index);
    std::vector<unsigned char> original(static_cast<std::size_t>(kRowWidth) * 4 * kRowsPerBatch);
    // One row is enough, as each row goes out and back before the next overwrites it; `back` keeps
    // the whole batch for the comparison.
    std::vector<unsigned char> working(static_cast<std::size_t>(kRowWidth) * 16);
    std::vector<unsigned char> back(original.size());
    for (unsigned red = 0; red < 256; red += kRowsPerBatch) {
        FillBatch(format, red, original);
        for (std::size_t row = 0; row < kRowsPerBatch; ++row) {
            const std::size_t offset = row * kRowWidth * 4;
            toWorking(original.data() + offset, working.data(), kRowWidth);
            fromWorking(working.data(), back.data() + offset, kRowWidth);
        }
        const std::int64_t pixel = FirstDifference(original, back);
        ASSERT_EQ(pixel, -1) << format << ": red " << red + pixel / kRowWidth << " green " << (pixel >> 8) % 256
                             << " blue " << pixel % 256;
    }
}

INSTANTIATE_TEST_SUITE_P(EightBitRgb, EveryRgbValue, testing::Values("bgra", "argb"));

}  // namespace
