// Every build of the fused converters on this processor (scalar, SSE2, AVX2), for every format to
// and from the working format: the staged reference's bits on edge values placed in every lane of
// a vector block, on every integer level and on rows of every length around the block widths,
// nothing written past the row, and every 8-bit RGB value back unchanged from the working format.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "format_table.h"
#include "rastra_test_support.h"
#include "row_converters.h"

namespace {

using rastra::ConvertPath;
using rastra::RowConverter;

constexpr unsigned char kGuard = 0xC3;

std::string CodeName(std::size_t format) {
    const std::uint32_t code = rastra::kFormats[format].code;
    return {static_cast<char>(code), static_cast<char>(code >> 8), static_cast<char>(code >> 16),
            static_cast<char>(code >> 24)};
}

std::string PathName(ConvertPath path) {
    const char* names[] = {"Scalar", "Sse2", "Avx2"};
    return names[static_cast<int>(path)];
}

std::size_t PixelBytes(std::size_t format) { return rastra::BytesPerPixel(rastra::kFormats[format].depth); }

// Float edge values, 17 of them: with four channels a pixel, each one meets every channel and
// every lane of a block of four or eight pixels within the first 17 x 8 pixels.
const float kFloatEdges[] = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             0.5f,
                             -0.5f,
                             1e-30f,
                             255.5f / 255.0f,
                             2.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             std::bit_cast<float>(0x7F800001u),
                             std::bit_cast<float>(0xFFC01234u),
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::max(),
                             65535.5f / 65535.0f};

// A row of `width` pixels of `format`: edge values first (floats), every level (integers, the
// 16-bit ones spread by an odd step so that each level lands once in 65,536 channels), then
// random values.
std::vector<unsigned char> SourceRow(std::size_t format, std::size_t width, std::uint64_t seed) {
    const rastra::Depth depth = rastra::kFormats[format].depth;
    std::vector<unsigned char> bytes(width * PixelBytes(format));
    rastra_test::Random random(seed);
    if (depth == rastra::Depth::Float32) {
        constexpr std::size_t kEdges = std::size(kFloatEdges);
        for (std::size_t i = 0; i < bytes.size() / 4; ++i) {
            const float value =
                i < kEdges * kEdges ? kFloatEdges[(i + i / kEdges) % kEdges] : random.Uniform(-0.7f, 1.3f);
            std::memcpy(&bytes[i * 4], &value, 4);
        }
    } else if (depth == rastra::Depth::Unsigned16) {
        for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
            const auto level = static_cast<std::uint16_t>(i < 65536 ? i * 40503 : random.Next() >> 48);
            std::memcpy(&bytes[i * 2], &level, 2);
        }
    } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(i < 4096 ? i * 167 + i / 256 : random.Next() >> 56);
        }
    }
    return bytes;
}

// Outputs of a matrix from float inputs may carry either input NaN's payload: NaN equals NaN there.
bool SameWord(const unsigned char* a, const unsigned char* b, bool isFloat, bool anyNaN) {
    if (std::memcmp(a, b, isFloat ? 4 : 1) == 0) {
        return true;
    }
    if (!isFloat || !anyNaN) {
        return false;
    }
    float x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return std::isnan(x) && std::isnan(y);
}

struct PairCase {
    std::size_t from, to;
    ConvertPath path;
};

void PrintTo(const PairCase& c, std::ostream* os) {
    *os << CodeName(c.from) << " to " << CodeName(c.to) << " on " << PathName(c.path);
}

// Every format to and from the working format, on every path this processor runs.
std::vector<PairCase> FusedPairs() {
    std::vector<PairCase> cases;
    for (const ConvertPath path : rastra::kAllConvertPaths) {
        if (!rastra::ConvertPathAvailable(path)) {
            continue;
        }
        for (std::size_t format = 0; format < rastra::kFormatCount; ++format) {
            if (format != rastra::kWorkingFormatIndex) {
                cases.push_back({format, rastra::kWorkingFormatIndex, path});
                cases.push_back({rastra::kWorkingFormatIndex, format, path});
            }
        }
    }
    return cases;
}

class FusedPaths : public testing::TestWithParam<PairCase> {};

TEST_P(FusedPaths, GiveTheStagedReferencesBitsAndWriteExactlyTheRow) {
    const PairCase c = GetParam();
    const RowConverter fused = RowConverter::OnPath(c.from, c.to, c.path);
    ASSERT_TRUE(fused.IsDirect());
    const RowConverter staged = RowConverter::Staged(c.from, c.to);
    const bool isFloat = rastra::kFormats[c.to].depth == rastra::Depth::Float32;
    const bool anyNaN = rastra::kFormats[c.from].matrix != rastra::kFormats[c.to].matrix &&
                        rastra::kFormats[c.from].depth == rastra::Depth::Float32;
    const std::size_t dstPixel = PixelBytes(c.to);
    std::vector<std::size_t> widths;
    for (std::size_t width = 0; width <= 35; ++width) {
        widths.push_back(width);
    }
    widths.insert(widths.end(), {289u, 1920u, 65536u + 5u});
    for (const std::size_t width : widths) {
        SCOPED_TRACE("width " + std::to_string(width));
        const std::vector<unsigned char> src = SourceRow(c.from, width, width * 31 + c.from * 7 + c.to);
        // One pixel of guard on either side, the row itself starting at an odd word.
        std::vector<unsigned char> out((width + 2) * dstPixel + 4, kGuard);
        unsigned char* row = out.data() + dstPixel + 4;
        std::vector<unsigned char> expected(width * dstPixel);
        fused(src.data(), row, width);
        staged(src.data(), expected.data(), width);
        const std::size_t word = isFloat ? 4 : 1;
        for (std::size_t i = 0; i < expected.size(); i += word) {
            ASSERT_TRUE(SameWord(row + i, expected.data() + i, isFloat, anyNaN))
                << "byte " << i << " (pixel " << i / dstPixel << ")";
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            const bool inRow = i >= dstPixel + 4 && i < dstPixel + 4 + expected.size();
            ASSERT_TRUE(inRow || out[i] == kGuard) << "byte " << i << " outside the row was written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OnThisProcessor, FusedPaths, testing::ValuesIn(FusedPairs()),
                         [](const testing::TestParamInfo<PairCase>& info) {
                             return CodeName(info.param.from) + "_to_" + CodeName(info.param.to) + "_" +
                                    PathName(info.param.path);
                         });

// Every 8-bit RGB value, with an alpha running through every level, into the working format and
// back on each path: the same pixel.
TEST(FusedPathRoundTrips, EveryEightBitRgbValueSurvivesOnEveryPath) {
    constexpr std::size_t kWidth = 65536;  // every green and blue value in one row
    for (const char* name : {"bgra", "argb"}) {
        const std::size_t format = *rastra::FormatIndexOfCode(rastra_test::CodeOf(name));
        const bool alphaFirst = std::string(name) == "argb";
        for (const ConvertPath path : rastra::kAllConvertPaths) {
            if (!rastra::ConvertPathAvailable(path)) {
                continue;
            }
            SCOPED_TRACE(std::string(name) + " on " + PathName(path));
            const RowConverter in = RowConverter::OnPath(format, rastra::kWorkingFormatIndex, path);
            const RowConverter out = RowConverter::OnPath(rastra::kWorkingFormatIndex, format, path);
            std::vector<unsigned char> original(kWidth * 4), working(kWidth * 16), back(kWidth * 4);
            for (unsigned red = 0; red < 256; ++red) {
                for (unsigned gb = 0; gb < kWidth; ++gb) {
                    const unsigned char channels[4] = {
                        static_cast<unsigned char>(gb & 0xFF), static_cast<unsigned char>(gb >> 8),
                        static_cast<unsigned char>(red), static_cast<unsigned char>(red * 7 + gb * 3)};
                    unsigned char* at = &original[gb * 4];
                    // bgra keeps B G R A in memory; argb keeps A R G B.
                    for (int k = 0; k < 4; ++k) {
                        at[k] = alphaFirst ? channels[3 - k] : channels[k];
                    }
                }
                in(original.data(), working.data(), kWidth);
                out(working.data(), back.data(), kWidth);
                ASSERT_EQ(0, std::memcmp(original.data(), back.data(), original.size())) << "red " << red;
            }
        }
    }
}

TEST(FusedPathChoice, RaConvertTakesTheWidestPathThisProcessorRuns) {
    EXPECT_TRUE(rastra::ConvertPathAvailable(ConvertPath::Scalar));
    EXPECT_TRUE(rastra::ConvertPathAvailable(ConvertPath::Sse2));
    EXPECT_EQ(rastra::FastestConvertPath(),
              rastra::ConvertPathAvailable(ConvertPath::Avx2) ? ConvertPath::Avx2 : ConvertPath::Sse2);
}

}  // namespace
