// Pixel-format translation from SDK codes, through Solvane's back-end values and Kinetra, to
// Rastra's renderer formats, as the effect performs it for every row.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Kinetra.h"
#include "Rastra.h"
#include "RastraFormats.h"
#include "Solvane.h"
#include "rastra_test_support.h"

namespace {

using rastra_test::CodeOf;
using rastra_test::kAllFormats;

// Composes the two lookups, code to back-end value and back-end value to renderer format, so the
// tests judge the path as a whole. The result is compared with the library's own direct lookup,
// RA_RendererFormatOfCode, and with its inverse, RA_CodeOfRendererFormat. Later tests leave the
// known formats and feed in foreign codes, foreign 64-bit values and renderer formats that have no
// code. The tests share no state and can run in any order.
RastraPixelFormat Translate(std::uint32_t code) { return KN::BEToRAPixelFormat(SV::SDKToBEPixelFormat(code)); }

TEST(FormatTranslation, EveryCodeReachesItsOwnRendererFormat) {
    std::set<RastraPixelFormat> seen;
    for (const auto& format : kAllFormats) {
        SCOPED_TRACE(format.name);
        const std::uint32_t code = CodeOf(format.name);
        const RastraPixelFormat rendererFormat = Translate(code);
        EXPECT_NE(rendererFormat, kRastraUnknownFormat);
        EXPECT_EQ(rendererFormat, RA_RendererFormatOfCode(code));
        EXPECT_EQ(RA_CodeOfRendererFormat(rendererFormat), code);
        EXPECT_TRUE(seen.insert(rendererFormat).second) << "renderer format shared with another code";
    }
    // The literal is CodeOf("VUya") with the first letter in the lowest byte: V 0x56, U 0x55, y
    // 0x79, a 0x61. Writing it out pins the byte order, which the loop can't do because it takes
    // its codes from CodeOf.
    EXPECT_EQ(Translate(0x61795556u), 2309);
    EXPECT_EQ(kRastraWorkingFormat, 2309);
}

TEST(FormatTranslation, SolvaneValuesAreDistinctPerCodeAndStableAcrossCalls) {
    std::set<std::uint64_t> values;
    for (const auto& format : kAllFormats) {
        const zelmediatypes::PixelFormat value = SV::SDKToBEPixelFormat(CodeOf(format.name));
        EXPECT_EQ(value.value, SV::SDKToBEPixelFormat(CodeOf(format.name)).value);
        EXPECT_TRUE(values.insert(value.value).second) << format.name;
    }
}

TEST(FormatTranslation, UnknownCodesGiveARendererFormatThatRaConvertRejects) {
    // Several entries differ from a known format in letter case or order alone, such as "VUyA"
    // beside "VUya", so a lookup that ignores case fails here.
    const std::uint32_t unknownCodes[] = {
        0,
        0xFFFFFFFFu,
        CodeOf("VUyA"),
        CodeOf("vuyA"),
        CodeOf("BGRA"),
        CodeOf("rgba"),
        CodeOf("abcd"),
        CodeOf("VUy") /* three letters and a NUL */,
    };
    const std::vector<unsigned char> src(64, 0x40);
    for (const std::uint32_t code : unknownCodes) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
        const RastraPixelFormat rendererFormat = Translate(code);
        EXPECT_EQ(RA_RendererFormatOfCode(code), kRastraUnknownFormat);
        std::vector<unsigned char> dst(256, 0xA5);
        // Four pixels of 16 bytes fill the 64-byte source row exactly, so the sizes fit even the
        // widest format. The 0xA5 fill shows that a rejected conversion wrote nothing, in either
        // direction.
        EXPECT_NE(0, RA_Convert(src.data(), 64, rendererFormat, dst.data(), 256, kRastraWorkingFormat, 4, 1, 4));
        EXPECT_NE(0, RA_Convert(dst.data(), 256, kRastraWorkingFormat, dst.data(), 256, rendererFormat, 4, 1, 4));
        EXPECT_EQ(dst, std::vector<unsigned char>(256, 0xA5));
    }
}

TEST(FormatTranslation, BackEndValuesNotMadeBySolvaneAreUnknown) {
    const std::uint64_t vuya = SV::SDKToBEPixelFormat(CodeOf("VUya")).value;
    // Two entries are a valid value with one high bit flipped, so a comparison of the low 32 bits
    // alone would wrongly accept them.
    const std::uint64_t foreign[] = {0, CodeOf("VUya"), vuya ^ (1ull << 63), vuya ^ (1ull << 32), ~0ull};
    for (const std::uint64_t value : foreign) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << value);
        EXPECT_EQ(KN::BEToRAPixelFormat(zelmediatypes::PixelFormat{value}), kRastraUnknownFormat);
    }
}

TEST(FormatTranslation, RendererFormatsWithoutACodeMapToNoCode) {
    for (const RastraPixelFormat format : {kRastraUnknownFormat, 0, 2308, 2314, 99999}) {
        EXPECT_EQ(RA_CodeOfRendererFormat(format), 0u) << format;
    }
}

}  // namespace
