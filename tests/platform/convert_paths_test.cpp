// The direct converters (fused loops and copies) give the same bits as the staged reference, over
// random values, every level of the integer formats and the float values at the edges.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "format_table.h"
#include "rastra_test_support.h"
#include "row_converters.h"

namespace {

using rastra::FormatIndexOfCode;
using rastra::RowConverter;

// Bytes for `pixels` pixels of a format: edge values first, then random ones.
std::vector<unsigned char> MixedPixels(std::size_t format, std::size_t pixels, std::uint64_t seed) {
    const rastra::Depth depth = rastra::kFormats[format].depth;
    std::vector<unsigned char> bytes(pixels * rastra::BytesPerPixel(depth));
    rastra_test::Random random(seed);
    if (depth == rastra::Depth::Float32) {
        // Infinities and NaNs show whether direct and staged code clamp in the same way, and the
        // two zeros differ only in their sign bit. The bit_cast value is a signalling NaN, which a
        // copy keeps but arithmetic would turn into a quiet one.
        const float edges[] = {0.0f,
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
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::max()};
        for (std::size_t i = 0; i < bytes.size() / 4; ++i) {
            // Each edge value fills four channels in a row, which is one whole pixel, so the 15
            // edges take the first 15 pixels. A row of 7 pixels therefore sees only the first 7 of
            // them.
            const float value = i < std::size(edges) * 4 ? edges[i / 4] : random.Uniform(-0.7f, 1.3f);
            std::memcpy(&bytes[i * 4], &value, 4);
        }
    } else if (depth == rastra::Depth::Unsigned16) {
        // Every 16-bit level appears in some channel once the row is long enough.
        for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
            // The multiplier is odd, so the products modulo 65536 visit every level once in 65536
            // steps, in scattered order: i = 2 gives 81006 - 65536 = 15470. That takes 16384
            // pixels, and later channels are random.
            const auto level = static_cast<std::uint16_t>(i < 65536 ? i * 40503 : random.Next() >> 48);
            std::memcpy(&bytes[i * 2], &level, 2);
        }
    } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The odd multiplier again visits every level, here once in each 256 bytes: i = 2
            // gives 334 - 256 = 78. The first 1024 bytes repeat that cycle four times.
            bytes[i] = static_cast<unsigned char>(i < 1024 ? i * 167 : random.Next() >> 56);
        }
    }
    return bytes;
}

// Float outputs of a matrix may carry either input NaN's payload; any NaN counts as equal there.
bool SameOutput(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, std::size_t format,
                bool nanPayloadsMayDiffer, std::string* where) {
    const bool isFloat = rastra::kFormats[format].depth == rastra::Depth::Float32;
    // Floats are compared as whole words because the NaN test needs the full value; integer
    // outputs must match exactly, so bytes are enough.
    const std::size_t word = isFloat ? 4 : 1;
    for (std::size_t i = 0; i < a.size(); i += word) {
        // Comparing bits rather than values tells 0.0 from -0.0 and lets identical NaNs match.
        if (std::memcmp(&a[i], &b[i], word) == 0) {
            continue;
        }
        if (isFloat && nanPayloadsMayDiffer) {
            float x;
            float y;
            std::memcpy(&x, &a[i], 4);
            std::memcpy(&y, &b[i], 4);
            if (std::isnan(x) && std::isnan(y)) {
                continue;
            }
        }
        *where = "byte " + std::to_string(i) + " (pixel " + std::to_string(i / (4 * word)) + ")";
        return false;
    }
    return true;
}

// Both members are indices into rastra::kFormats, not renderer format values.
struct Pair {
    std::size_t from;
    std::size_t to;
};

// Asks Fastest about every ordered pair, so a direct converter added later is compared with the
// reference without a change here.
std::vector<Pair> DirectPairs() {
    std::vector<Pair> pairs;
    for (std::size_t from = 0; from < rastra::kFormatCount; ++from) {
        for (std::size_t to = 0; to < rastra::kFormatCount; ++to) {
            if (RowConverter::Fastest(from, to).IsDirect()) {
                pairs.push_back({from, to});
            }
        }
    }
    return pairs;
}

// The first letter is in the lowest eight bits of the code and the last in the highest, whatever
// the machine's byte order.
std::string CodeName(std::size_t format) {
    const std::uint32_t code = rastra::kFormats[format].code;
    return {static_cast<char>(code), static_cast<char>(code >> 8), static_cast<char>(code >> 16),
            static_cast<char>(code >> 24)};
}

TEST(ConvertPaths, EveryFormatHasADirectPathToAndFromTheWorkingFormatAndToItself) {
    const std::size_t working = rastra::kWorkingFormatIndex;
    for (std::size_t format = 0; format < rastra::kFormatCount; ++format) {
        SCOPED_TRACE(CodeName(format));
        EXPECT_TRUE(RowConverter::Fastest(format, working).IsDirect());
        EXPECT_TRUE(RowConverter::Fastest(working, format).IsDirect());
        EXPECT_TRUE(RowConverter::Fastest(format, format).IsDirect());
        // The reference must not itself be a direct converter, or the comparison below would test
        // a converter against itself.
        EXPECT_FALSE(RowConverter::Staged(format, working).IsDirect());
    }
    EXPECT_EQ(rastra::kFormats[working].code, rastra_test::CodeOf("VUya"));
}

TEST(ConvertPaths, DirectConvertersMatchTheStagedReferenceBitForBit) {
    for (const Pair& pair : DirectPairs()) {
        const std::string name = CodeName(pair.from) + " to " + CodeName(pair.to);
        SCOPED_TRACE(name);
        // Equal matrices mean that channels are not mixed, so even NaN payloads must then match
        // bit for bit.
        const bool matrix = rastra::kFormats[pair.from].matrix != rastra::kFormats[pair.to].matrix;
        const std::size_t dstPixel = rastra::BytesPerPixel(rastra::kFormats[pair.to].depth);
        // The widths fall on both sides of 256 and one past a multiple of it (3841 = 15 * 256 +
        // 1). Only 40000 pixels, with 160000 channels, are enough for every 16-bit level to occur.
        for (const std::size_t width : {1u, 7u, 255u, 256u, 257u, 3841u, 40000u}) {
            const std::vector<unsigned char> src = MixedPixels(pair.from, width, width + pair.from * 16 + pair.to);
            // The two outputs start with different bytes, so a pixel that both converters skip
            // still counts as a mismatch.
            std::vector<unsigned char> direct(width * dstPixel, 0x5A);
            std::vector<unsigned char> staged(width * dstPixel, 0xA5);
            RowConverter::Fastest(pair.from, pair.to)(src.data(), direct.data(), width);
            RowConverter::Staged(pair.from, pair.to)(src.data(), staged.data(), width);
            std::string where;
            ASSERT_TRUE(SameOutput(direct, staged, pair.to, matrix, &where)) << "width " << width << ": " << where;
        }
    }
}

TEST(ConvertPaths, RaConvertMatchesTheStagedReferenceOnEveryRow) {
    // Three rows at a distance other than the row length, through the exported function.
    const std::size_t bgra = *FormatIndexOfCode(rastra_test::CodeOf("bgra"));
    const std::size_t width = 1000;
    const std::vector<unsigned char> src = MixedPixels(bgra, width * 3, 11);
    // Rows of 16000 bytes start 16032 apart, so the last one ends at 2 * 16032 + 16000 = 48064.
    // The extra 64 bytes are the two gaps of 32 between rows; no gap follows the last.
    std::vector<unsigned char> viaExport(width * 16 * 3 + 64);
    ASSERT_EQ(0, RA_Convert(src.data(), static_cast<std::int32_t>(width * 4), rastra::kFormats[bgra].rendererFormat,
                            viaExport.data(), static_cast<std::int32_t>(width * 16 + 32), kRastraWorkingFormat,
                            static_cast<std::int32_t>(width), 3, 4));
    for (std::size_t y = 0; y < 3; ++y) {
        std::vector<unsigned char> staged(width * 16);
        // The staged converter handles one row at a time, so each packed source row of 4000 bytes
        // is converted separately and compared with the row at the wider distance.
        RowConverter::Staged(bgra, rastra::kWorkingFormatIndex)(src.data() + y * width * 4, staged.data(), width);
        EXPECT_EQ(0, std::memcmp(staged.data(), viaExport.data() + y * (width * 16 + 32), width * 16)) << "row " << y;
    }
}

}  // namespace
