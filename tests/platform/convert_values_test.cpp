// What RA_Convert computes: known colours in each YUV matrix and depth, channel order of the RGB
// formats, rounding and clamping of integer writes, and float values that pass untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "format_table.h"
#include "rastra_test_support.h"
#include "row_converters.h"

namespace {

using rastra_test::ChannelValue;
using rastra_test::ConvertRow;
using rastra_test::FloatBits;
using rastra_test::FloatOfBits;
using rastra_test::PackPixel;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares one pixel channel by channel, with `expected` in the memory order of `format`. The
// checks are EXPECTs, so one wrong channel does not hide the others.
void ExpectChannels(const std::string& format, const std::vector<unsigned char>& row, std::size_t pixel,
                    const double (&expected)[4]) {
    const bool isFloat = rastra_test::FormatNamed(format).channelBytes == 4;
    for (int c = 0; c < 4; ++c) {
        const double actual = ChannelValue(format, row.data(), pixel, c);
        if (isFloat) {
            // The tolerance covers the seven decimals of the expected values and float rounding.
            // Integer levels get none: a result one level off fails.
            EXPECT_NEAR(actual, expected[c], 1e-6) << format << " channel " << c;
        } else {
            EXPECT_EQ(actual, expected[c]) << format << " channel " << c;
        }
    }
}

// ---- known colours -------------------------------------------------------------------------------

struct KnownColour {
    // Becomes part of the test's name, so it must be letters and digits only and appear once per
    // format.
    const char* colour;
    // Alpha is 51 in many rows because it is exact at each depth: 51 / 255 = 0.2 and 51 * 257 =
    // 13107.
    double bgra[4];      // 8-bit B, G, R, A
    const char* format;  // a YUV format
    double vuya[4];      // the colour in that format, channels in memory order V, U, Y, A
};

// Expected values from the BT.601 (Kr 0.299, Kb 0.114) and BT.709 (Kr 0.2126, Kb 0.0722) equations
// in double precision; integer levels rounded to nearest and clamped, chroma centred at 128 / 32768.
const KnownColour kKnownColours[] = {
    {"white", {255, 255, 255, 51}, "VUya", {0, 0, 1, 0.2}},
    {"black", {0, 0, 0, 51}, "VUya", {0, 0, 0, 0.2}},
    {"red", {0, 0, 255, 51}, "VUya", {0.5, -0.1687359, 0.299, 0.2}},
    {"green", {0, 255, 0, 51}, "VUya", {-0.4186876, -0.3312641, 0.587, 0.2}},
    {"blue", {255, 0, 0, 51}, "VUya", {-0.0813124, 0.5, 0.114, 0.2}},
    {"white", {255, 255, 255, 255}, "VUYA", {0, 0, 1, 1}},
    {"black", {0, 0, 0, 255}, "VUYA", {0, 0, 0, 1}},
    {"red", {0, 0, 255, 255}, "VUYA", {0.5, -0.1145721, 0.2126, 1}},
    {"green", {0, 255, 0, 255}, "VUYA", {-0.4541529, -0.3854279, 0.7152, 1}},
    {"blue", {255, 0, 0, 255}, "VUYA", {-0.0458471, 0.5, 0.0722, 1}},
    {"white", {255, 255, 255, 51}, "Vuya", {32768, 32768, 65535, 13107}},
    {"black", {0, 0, 0, 51}, "Vuya", {32768, 32768, 0, 13107}},
    {"red", {0, 0, 255, 51}, "Vuya", {65535, 21710, 19595, 13107}},
    {"green", {0, 255, 0, 51}, "Vuya", {5329, 11059, 38469, 13107}},
    {"blue", {255, 0, 0, 51}, "Vuya", {27439, 65535, 7471, 13107}},
    {"white", {255, 255, 255, 51}, "vuya", {128, 128, 255, 51}},
    {"black", {0, 0, 0, 0}, "vuya", {128, 128, 0, 0}},
    {"red", {0, 0, 255, 51}, "vuya", {255, 85, 76, 51}},
    {"green", {0, 255, 0, 51}, "vuya", {21, 44, 150, 51}},
    {"blue", {255, 0, 0, 51}, "vuya", {107, 255, 29, 51}},
    {"white", {255, 255, 255, 200}, "vUYa", {128, 128, 255, 200}},
    {"black", {0, 0, 0, 200}, "vUYa", {128, 128, 0, 200}},
    {"red", {0, 0, 255, 200}, "vUYa", {255, 99, 54, 200}},
    {"green", {0, 255, 0, 200}, "vUYa", {12, 30, 182, 200}},
    {"blue", {255, 0, 0, 200}, "vUYa", {116, 255, 18, 200}},
};

// GoogleTest finds this overload by argument type and prints it in failure messages in place of
// the struct's raw bytes.
void PrintTo(const KnownColour& known, std::ostream* os) { *os << known.format << " " << known.colour; }

class KnownColours : public testing::TestWithParam<KnownColour> {};

TEST_P(KnownColours, EightBitRgbConvertsToItsYuvValues) {
    const KnownColour& known = GetParam();
    for (const char* rgb : {"bgra", "argb"}) {
        SCOPED_TRACE(rgb);
        const double(&b)[4] = known.bgra;
        // The same colour with its channels reversed, from B G R A to A R G B. Both sources must
        // therefore give the same YUV pixel, which catches a converter that reads one of the
        // orders wrongly.
        const double argb[4] = {b[3], b[2], b[1], b[0]};
        const auto src = std::string(rgb) == "bgra" ? PackPixel("bgra", known.bgra) : PackPixel("argb", argb);
        ExpectChannels(known.format, ConvertRow(rgb, src, known.format), 0, known.vuya);
    }
}

INSTANTIATE_TEST_SUITE_P(PrimariesWhiteAndBlack, KnownColours, testing::ValuesIn(kKnownColours),
                         [](const testing::TestParamInfo<KnownColour>& info) {
                             // Formats such as Vuya and vuya differ by case alone, so the name
                             // keeps the format's exact spelling to stay unique.
                             return std::string(info.param.format) + "_" + info.param.colour;
                         });

TEST(KnownValues, FloatYuvColoursConvertBackToTheEightBitColour) {
    for (const KnownColour& known : kKnownColours) {
        // Integer YUV is left out because its rounding loses the exact colour. Red in vuya is V
        // 255, Y 76, which gives R = 76 + 1.402 * 127 = 254.05, level 254 and not 255.
        if (rastra_test::FormatNamed(known.format).channelBytes == 4) {
            SCOPED_TRACE(std::string(known.format) + " " + known.colour);
            ExpectChannels("bgra", ConvertRow(known.format, PackPixel(known.format, known.vuya), "bgra"), 0,
                           known.bgra);
        }
    }
}

// White and black do come back exactly from integer YUV: their chroma sits on the centre level,
// which reads as 0, so R, G and B all equal Y. Alpha keeps its level where the depth stays the
// same.
TEST(KnownValues, IntegerYuvWhiteAndBlackConvertToRgbWhiteAndBlack) {
    struct Case {
        const char* from;
        double vuya[4];
        const char* to;
        double expected[4];
    };
    const Case cases[] = {
        {"vuya", {128, 128, 255, 9}, "bgra", {255, 255, 255, 9}},
        {"vuya", {128, 128, 0, 9}, "argb", {9, 0, 0, 0}},
        {"vUYa", {128, 128, 255, 9}, "bgra", {255, 255, 255, 9}},
        {"Vuya", {32768, 32768, 65535, 1000}, "Bgra", {65535, 65535, 65535, 1000}},
        {"Vuya", {32768, 32768, 0, 1000}, "Argb", {1000, 0, 0, 0}},
        {"Vuya", {32768, 32768, 65535, 65535}, "BGra", {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        ExpectChannels(c.to, ConvertRow(c.from, PackPixel(c.from, c.vuya), c.to), 0, c.expected);
    }
}

TEST(KnownValues, WorkingFormatHoldsIntegerLevelsScaledToTheUnitRange) {
    // Chroma is read as (level - 128) / 255, so its range is lopsided: level 0 gives -128 / 255,
    // just below -0.5, and level 255 gives 127 / 255, just below 0.5. Y and alpha are plain level
    // / 255. Comparing bits instead of using a tolerance pins the exact float, including the sign
    // of zero.
    const std::vector<unsigned char> working = ConvertRow("vuya", PackPixel("vuya", {0, 255, 255, 0}), "VUya");
    EXPECT_EQ(FloatBits(-128.0f / 255.0f), FloatBits(static_cast<float>(ChannelValue("VUya", working.data(), 0, 0))));
    EXPECT_EQ(FloatBits(127.0f / 255.0f), FloatBits(static_cast<float>(ChannelValue("VUya", working.data(), 0, 1))));
    EXPECT_EQ(FloatBits(1.0f), FloatBits(static_cast<float>(ChannelValue("VUya", working.data(), 0, 2))));
    EXPECT_EQ(FloatBits(0.0f), FloatBits(static_cast<float>(ChannelValue("VUya", working.data(), 0, 3))));
    // The 16-bit rule is the same with centre 32768 and divisor 65535. The centre level must read
    // as +0.0, since -0.0 has other bits and would fail.
    const std::vector<unsigned char> wide = ConvertRow("Vuya", PackPixel("Vuya", {32768, 0, 65535, 1}), "VUya");
    EXPECT_EQ(FloatBits(0.0f), FloatBits(static_cast<float>(ChannelValue("VUya", wide.data(), 0, 0))));
    EXPECT_EQ(FloatBits(-32768.0f / 65535.0f), FloatBits(static_cast<float>(ChannelValue("VUya", wide.data(), 0, 1))));
    EXPECT_EQ(FloatBits(1.0f), FloatBits(static_cast<float>(ChannelValue("VUya", wide.data(), 0, 2))));
    EXPECT_EQ(FloatBits(1.0f / 65535.0f), FloatBits(static_cast<float>(ChannelValue("VUya", wide.data(), 0, 3))));
}

TEST(KnownValues, TheTwoMatricesDifferAndConvertThroughRgb) {
    // Red in BT.709 float is converted to BT.601 float by way of RGB, not copied.
    const std::vector<unsigned char> bt601 =
        ConvertRow("VUYA", PackPixel("VUYA", {0.5, -0.1145721, 0.2126, 0.25}), "VUya");
    // A plain copy would leave Y at 0.2126. Going through RGB gives 0.299, the weight of red in
    // BT.601, and alpha stays 0.25.
    ExpectChannels("VUya", bt601, 0, {0.5, -0.1687359, 0.299, 0.25});
    // Red in 8-bit BT.601 lands within a level of red in 8-bit BT.709.
    const std::vector<unsigned char> bt709 = ConvertRow("vuya", PackPixel("vuya", {255, 85, 76, 7}), "vUYa");
    const double red709[4] = {255, 99, 54, 7};
    for (int c = 0; c < 4; ++c) {
        // The 8-bit source is already rounded, so a colour channel may land one level away. Alpha
        // takes no part in the matrix and must match exactly. Indexing the row directly works
        // because a channel here is one byte.
        EXPECT_NEAR(bt709[c], red709[c], c == 3 ? 0 : 1) << "channel " << c;
    }
}

// ---- RGB channel order ---------------------------------------------------------------------------

TEST(ChannelOrder, RgbFormatsStoreTheirChannelsInTheOrderTheirLettersName) {
    // Four different levels make a swap of any two channels visible. Going from 8 to 16 bits
    // multiplies by 257, so 10 becomes 2570 and 40 becomes 10280; the last check runs the other
    // way.
    const std::vector<unsigned char> bgra = PackPixel("bgra", {10, 20, 30, 40});
    ExpectChannels("argb", ConvertRow("bgra", bgra, "argb"), 0, {40, 30, 20, 10});
    ExpectChannels("Bgra", ConvertRow("bgra", bgra, "Bgra"), 0, {2570, 5140, 7710, 10280});
    ExpectChannels("Argb", ConvertRow("bgra", bgra, "Argb"), 0, {10280, 7710, 5140, 2570});
    ExpectChannels("BGra", ConvertRow("bgra", bgra, "BGra"), 0, {10 / 255.0, 20 / 255.0, 30 / 255.0, 40 / 255.0});
    ExpectChannels("ARgb", ConvertRow("bgra", bgra, "ARgb"), 0, {40 / 255.0, 30 / 255.0, 20 / 255.0, 10 / 255.0});
    ExpectChannels("bgra", ConvertRow("Argb", PackPixel("Argb", {10280, 7710, 5140, 2570}), "bgra"), 0,
                   {10, 20, 30, 40});
}

// ---- integer writes: round to nearest, clamp ----------------------------------------------------

struct IntegerWrite {
    // The float written to the channels under test; the two levels are what it must become at 8
    // and at 16 bits.
    double value;
    double level8;
    double level16;
};

TEST(IntegerWrites, RgbLevelsRoundToNearestAndClampToTheFullRange) {
    // The pair around 100.5 shows rounding at both depths: 100.49 goes down to 100 and 100.51 up
    // to 101, while in 16 bits they are 100.49 * 257 = 25825.9 and 100.51 * 257 = 25831.1. NaN
    // must give level 0, like the values below the range.
    const IntegerWrite cases[] = {
        {0.0, 0, 0},
        {1.0, 255, 65535},
        {-0.0, 0, 0},
        {-0.25, 0, 0},
        {1.75, 255, 65535},
        {100.49 / 255.0, 100, 25826},
        {100.51 / 255.0, 101, 25831},
        {0.5, 128, 32768},  // 127.5 and 32767.5: halfway, to the even level
        {1e-10, 0, 0},
        {std::numeric_limits<float>::max(), 255, 65535},
        {kInf, 255, 65535},
        {-kInf, 0, 0},
        {kNaN, 0, 0},
    };
    for (const IntegerWrite& c : cases) {
        SCOPED_TRACE(c.value);
        // The value fills alpha as well, so alpha is held to the same rounding and clamping as the
        // colours. The two targets cover both depths and both channel orders.
        const std::vector<unsigned char> src = PackPixel("BGra", {c.value, c.value, c.value, c.value});
        ExpectChannels("bgra", ConvertRow("BGra", src, "bgra"), 0, {c.level8, c.level8, c.level8, c.level8});
        ExpectChannels("Argb", ConvertRow("BGra", src, "Argb"), 0, {c.level16, c.level16, c.level16, c.level16});
    }
}

TEST(IntegerWrites, ChromaLevelsAreCentredRoundedAndClamped) {
    // The level is value * 255 + 128, or value * 65535 + 32768, then rounded and clamped. So 0.5
    // gives 255.5 and clamps to 255, and 0.6 / 255 gives 128.6 and rounds to 129. NaN goes to
    // level 0 here too, not to the centre.
    const IntegerWrite cases[] = {
        {0.0, 128, 32768},
        {-0.0, 128, 32768},
        {-0.5, 0, 0},  // 0.5 above the lowest level: halfway, to the even level
        {0.5, 255, 65535},
        {-1.0, 0, 0},
        {1.0, 255, 65535},
        {0.1 / 255.0, 128, 32794},  // 16 bits: 25.7 above the centre
        {0.6 / 255.0, 129, 32922},  // 16 bits: 154.2 above the centre
        {-kInf, 0, 0},
        {kInf, 255, 65535},
        {kNaN, 0, 0},
    };
    for (const IntegerWrite& c : cases) {
        SCOPED_TRACE(c.value);
        const std::vector<unsigned char> src = PackPixel("VUya", {c.value, c.value, 0.25, 1.0});
        // Y and alpha have no centre offset: 0.25 gives 63.75, so 64, and in 16 bits 16383.75, so
        // 16384.
        ExpectChannels("vuya", ConvertRow("VUya", src, "vuya"), 0, {c.level8, c.level8, 64, 255});
        ExpectChannels("Vuya", ConvertRow("VUya", src, "Vuya"), 0, {c.level16, c.level16, 16384, 65535});
    }
}

// ---- float values pass as they are ---------------------------------------------------------------

constexpr std::uint32_t kSpecialBits[] = {
    0x7F800001u,  // signalling NaN
    0x7FC12345u,  // quiet NaN with a payload
    0xFFC00001u,  // negative NaN
    0x80000000u,  // -0.0
    0x7F800000u,  // +infinity
    0xFF800000u,  // -infinity
    0x00000001u,  // the smallest subnormal
    0x7F7FFFFFu,  // the largest float
    0x40A00000u,  // 5.0, out of range
    0xC0400000u,  // -3.0, out of range
};

// Converts a row of every special value in every channel and returns the output channel words.
std::vector<std::uint32_t> ConvertSpecials(const std::string& from, const std::string& to, bool staged) {
    // Builds one pixel per pattern, with the same bits in its four channels. The values stay
    // integers throughout, so no float operation in the test itself can alter a NaN's payload.
    std::vector<std::uint32_t> words;
    for (std::uint32_t bits : kSpecialBits) {
        for (int k = 0; k < 4; ++k) {
            words.push_back(bits);
        }
    }
    const std::size_t width = words.size() / 4;
    // The filler is not one of the special patterns, so a channel that is never written fails the
    // comparison.
    std::vector<std::uint32_t> out(words.size(), 0xDEADBEEFu);
    if (staged) {
        const std::size_t src = *rastra::FormatIndexOfCode(rastra_test::CodeOf(from.c_str()));
        const std::size_t dst = *rastra::FormatIndexOfCode(rastra_test::CodeOf(to.c_str()));
        rastra::RowConverter::Staged(src, dst)(reinterpret_cast<const unsigned char*>(words.data()),
                                               reinterpret_cast<unsigned char*>(out.data()), width);
    } else {
        // A single row of 10 pixels, 160 bytes, with the same stride on both sides because both
        // formats are float.
        const auto rowBytes = static_cast<std::int32_t>(words.size() * 4);
        RA_Convert(words.data(), rowBytes, rastra_test::RendererFormat(from), out.data(), rowBytes,
                   rastra_test::RendererFormat(to), static_cast<std::int32_t>(width), 1, 4);
    }
    return out;
}

struct FloatPath {
    const char* from;
    const char* to;
    bool matrix;  // a matrix applies: only alpha passes as it is
};

// Identical formats, then pairs that differ in channel order alone, then pairs that need a matrix.
const FloatPath kFloatPaths[] = {
    {"VUya", "VUya", false}, {"VUYA", "VUYA", false}, {"BGra", "BGra", false}, {"ARgb", "ARgb", false},
    {"BGra", "ARgb", false}, {"ARgb", "BGra", false}, {"VUya", "BGra", true},  {"ARgb", "VUya", true},
    {"VUYA", "VUya", true},  {"VUya", "VUYA", true},
};

class FloatPassage : public testing::TestWithParam<FloatPath> {};

TEST_P(FloatPassage, EveryBitPatternSurvivesWhereNoMatrixApplies) {
    const FloatPath& path = GetParam();
    // Alpha comes first in the formats whose name begins with A and last in the others listed, so
    // its place follows from the target's name.
    const int toAlpha = path.to[0] == 'A' ? 0 : 3;
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged converter" : "RA_Convert");
        const std::vector<std::uint32_t> out = ConvertSpecials(path.from, path.to, staged);
        for (std::size_t p = 0; p < std::size(kSpecialBits); ++p) {
            const std::uint32_t bits = kSpecialBits[p];
            SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << bits);
            EXPECT_EQ(out[p * 4 + toAlpha], bits) << "alpha";
            if (!path.matrix) {
                // These checks hold even when the order changes, since the channels of a source
                // pixel share one pattern. They cannot notice a swap; the next test, with distinct
                // values, does that.
                for (int c = 0; c < 4; ++c) {
                    EXPECT_EQ(out[p * 4 + c], bits) << "channel " << c;
                }
            }
        }
    }
}

// GoogleTest puts this prefix before the suite's name, which keeps these cases apart from the
// plain FloatPassage tests below.
INSTANTIATE_TEST_SUITE_P(FloatToFloat, FloatPassage, testing::ValuesIn(kFloatPaths),
                         [](const testing::TestParamInfo<FloatPath>& info) {
                             return std::string(info.param.from) + "_to_" + info.param.to;
                         });

TEST(FloatPassage, ChannelsMoveToTheirOwnPlaceWhenTheOrderChanges) {
    // Three NaNs with different payloads and a negative zero, so each output word shows which
    // channel it came from. Comparing them as floats would not work: NaN never equals NaN.
    const std::uint32_t bgra[4] = {0x7FC00001u, 0x7FC00002u, 0x7FC00003u, 0x80000000u};
    std::uint32_t argb[4] = {};
    RA_Convert(bgra, 16, rastra_test::RendererFormat("BGra"), argb, 16, rastra_test::RendererFormat("ARgb"), 1, 1, 4);
    EXPECT_EQ(argb[0], bgra[3]);
    EXPECT_EQ(argb[1], bgra[2]);
    EXPECT_EQ(argb[2], bgra[1]);
    EXPECT_EQ(argb[3], bgra[0]);
}

TEST(FloatPassage, FloatOutputsAreNotClampedThroughAMatrix) {
    // With zero chroma each of R, G and B equals Y, so 2.5 must come out whole, and alpha passes
    // as -4. In the other direction, equal RGB of -1 gives Y -1 and zero chroma.
    const std::vector<unsigned char> rgb = ConvertRow("VUya", PackPixel("VUya", {0, 0, 2.5, -4}), "BGra");
    ExpectChannels("BGra", rgb, 0, {2.5, 2.5, 2.5, -4});
    const std::vector<unsigned char> yuv = ConvertRow("BGra", PackPixel("BGra", {-1, -1, -1, 3}), "VUYA");
    ExpectChannels("VUYA", yuv, 0, {0, 0, -1, 3});
    // A NaN in Y must reach the float output as NaN, whereas an integer write would turn it into
    // level 0.
    const float nan = FloatOfBits(0x7FC00000u);
    const std::vector<unsigned char> poisoned = ConvertRow("VUya", PackPixel("VUya", {0, 0, nan, 1}), "BGra");
    EXPECT_TRUE(std::isnan(ChannelValue("BGra", poisoned.data(), 0, 0)));
}

}  // namespace
