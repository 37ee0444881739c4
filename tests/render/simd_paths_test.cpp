// Every build of the keying row loop (scalar, SSE2, AVX2; plain and streaming stores) on this
// processor: the special-value table against the scalar reference and bit for bit against the
// scalar path, the multiply's operand order where both operands are NaN, and rows of every length
// around the vector widths, misaligned and in place, with nothing written past the row.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "key_reference.h"
#include "key_special_values.h"
#include "render/key_rows.h"
#include "render/working_pixel.h"

namespace zqtest {
namespace {

using zq::KeyFormula;
using zq::RowPath;
using zq::WorkingPixel;

constexpr std::uint32_t kGuardBits = 0x7FA5'D00Du;

struct PathCase {
    RowPath path;
    bool streaming;
};

std::string PathName(const PathCase& c) {
    const char* names[] = {"Scalar", "Sse2", "Avx2"};
    return std::string(names[static_cast<int>(c.path)]) + (c.streaming ? "Streaming" : "");
}

void PrintTo(const PathCase& c, std::ostream* os) { *os << PathName(c); }

std::vector<PathCase> AvailablePaths() {
    std::vector<PathCase> cases;
    for (const RowPath path : zq::kAllRowPaths) {
        if (zq::RowPathAvailable(path)) {
            cases.push_back({path, false});
            if (path != RowPath::Scalar) {
                cases.push_back({path, true});
            }
        }
    }
    return cases;
}

constexpr KeyFormula FormulaOf(Key key) {
    switch (key) {
        case Key::Alpha:
            return KeyFormula::Alpha;
        case Key::AlphaReversed:
            return KeyFormula::AlphaReversed;
        case Key::Luma:
            return KeyFormula::Luma;
        case Key::LumaReversed:
            return KeyFormula::LumaReversed;
    }
    return KeyFormula::Alpha;
}

bool SameWords(const WorkingPixel& a, const WorkingPixel& b) {
    return Bits(a.v) == Bits(b.v) && Bits(a.u) == Bits(b.u) && Bits(a.y) == Bits(b.y) && Bits(a.a) == Bits(b.a);
}

// A row of working pixels placed `misalignBytes` past a 32-byte boundary, with guard pixels on
// both sides (the storage is words, so misalignments are multiples of 4 bytes).
class Row {
public:
    Row(std::size_t width, std::size_t misalignBytes) : width_(width), words_((width + 4) * 4 + 16, kGuardBits) {
        const auto base = reinterpret_cast<std::uintptr_t>(words_.data());
        const std::size_t skip = ((32 - base % 32) % 32 + misalignBytes) / 4 + 8;
        first_ = words_.data() + skip;
    }
    WorkingPixel* pixels() { return reinterpret_cast<WorkingPixel*>(first_); }
    const WorkingPixel* pixels() const { return reinterpret_cast<const WorkingPixel*>(first_); }
    // Every word outside the row still holds the guard.
    bool GuardsIntact() const {
        const std::uint32_t* rowEnd = first_ + width_ * 4;
        for (const std::uint32_t* word = words_.data(); word < words_.data() + words_.size(); ++word) {
            if ((word < first_ || word >= rowEnd) && *word != kGuardBits) {
                return false;
            }
        }
        return true;
    }

private:
    std::size_t width_;
    std::vector<std::uint32_t> words_;
    std::uint32_t* first_;
};

struct Operands {
    float matteY, matteA, inputAlpha;
};

// Colour words whose bits any arithmetic or quieting copy would change.
constexpr std::uint32_t kColourWords[][3] = {
    {0x7F80'0001u, 0xFFC0'1234u, 0x8000'0000u},
    {0x7F80'0000u, 0xFF80'0000u, 0x0000'0001u},
    {0x3F00'0000u, 0xBEFF'FFFFu, 0x7FBF'FFFFu},
};

void FillOperands(const std::vector<Operands>& cases, WorkingPixel* input, WorkingPixel* matte) {
    for (std::size_t x = 0; x < cases.size(); ++x) {
        const auto& words = kColourWords[x % std::size(kColourWords)];
        input[x] = {FromBits(words[0]), FromBits(words[1]), FromBits(words[2]), cases[x].inputAlpha};
        matte[x] = {FromBits(0x7FC0'0BADu), -1.0f, cases[x].matteY, cases[x].matteA};
    }
}

// Keys `cases` (one pixel each) on `path` into a fresh row; returns the keyed pixels.
std::vector<WorkingPixel> KeyOn(const PathCase& path, Key key, const std::vector<Operands>& cases) {
    Row input(cases.size(), 0), matte(cases.size(), 0), output(cases.size(), 16);
    FillOperands(cases, input.pixels(), matte.pixels());
    zq::RowKeyerFor(FormulaOf(key), path.path, path.streaming)(input.pixels(), matte.pixels(), output.pixels(),
                                                               static_cast<std::int32_t>(cases.size()));
    EXPECT_TRUE(output.GuardsIntact());
    return {output.pixels(), output.pixels() + cases.size()};
}

std::vector<Operands> SpecialTable() {
    std::vector<Operands> cases;
    for (const float y : kSpecials) {
        for (const float a : kSpecials) {
            for (const float alpha : kSpecials) {
                cases.push_back({y, a, alpha});
            }
        }
    }
    return cases;
}

class RowPaths : public testing::TestWithParam<PathCase> {};

// The table of special values: every path's alpha matches the independent reference, its V, U and
// Y are the input's words, and every word equals the scalar path's, NaN payloads included.
TEST_P(RowPaths, SpecialValueTableMatchesTheReferenceAndTheScalarPathBitForBit) {
    const std::vector<Operands> cases = SpecialTable();
    for (const Key key : kAllKeys) {
        SCOPED_TRACE(KeyName(key));
        const std::vector<WorkingPixel> keyed = KeyOn(GetParam(), key, cases);
        const std::vector<WorkingPixel> scalar = KeyOn({RowPath::Scalar, false}, key, cases);
        std::vector<WorkingPixel> input(cases.size()), matte(cases.size());
        FillOperands(cases, input.data(), matte.data());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Operands& c = cases[i];
            const float expected = ReferenceAlpha(key, c.matteY, c.matteA, c.inputAlpha);
            ASSERT_TRUE(SameKeyedAlpha(keyed[i].a, expected, {c.matteY, c.matteA, c.inputAlpha}))
                << "case " << i << ": matte Y " << std::hex << Bits(c.matteY) << ", matte A " << Bits(c.matteA)
                << ", input alpha " << Bits(c.inputAlpha) << ": got " << Bits(keyed[i].a) << ", expected "
                << Bits(expected);
            ASSERT_TRUE(SameWords({input[i].v, input[i].u, input[i].y, keyed[i].a}, keyed[i])) << "case " << i;
            ASSERT_TRUE(SameWords(keyed[i], scalar[i])) << "case " << i << ": " << std::hex << Bits(keyed[i].a)
                                                        << " against the scalar path's " << Bits(scalar[i].a);
        }
    }
}

// x86 multiplies give the first operand's payload when both are NaN: with the factor first, the
// factor's NaN wins over the input alpha's, and the luma's over the matte alpha's, on every path.
TEST_P(RowPaths, BothOperandsNaNGiveTheFactorsPayload) {
    const float factorNaN = FromBits(0x7FC0'0ABCu);
    const float otherNaN = FromBits(0xFFC0'0DEFu);
    const float signallingFactor = FromBits(0x7F80'0ABCu);
    struct Case {
        Key key;
        Operands operands;
        std::uint32_t expected;
    } cases[] = {
        {Key::Alpha, {0.0f, factorNaN, otherNaN}, 0x7FC0'0ABCu},
        {Key::Alpha, {0.0f, signallingFactor, otherNaN}, 0x7FC0'0ABCu},
        {Key::AlphaReversed, {0.0f, factorNaN, otherNaN}, 0x7FC0'0ABCu},
        {Key::Luma, {factorNaN, otherNaN, 1.0f}, 0x7FC0'0ABCu},
        {Key::Luma, {factorNaN, 1.0f, otherNaN}, 0x7FC0'0ABCu},
        {Key::Luma, {0.5f, factorNaN, otherNaN}, 0x7FC0'0ABCu},
        {Key::LumaReversed, {factorNaN, otherNaN, otherNaN}, 0x7FC0'0ABCu},
        {Key::LumaReversed, {0.5f, factorNaN, otherNaN}, 0x7FC0'0ABCu},
    };
    for (const Case& c : cases) {
        // Eight copies, so that the vector loops themselves (not only the row ends) meet the case.
        const std::vector<Operands> row(9, c.operands);
        const std::vector<WorkingPixel> keyed = KeyOn(GetParam(), c.key, row);
        for (std::size_t x = 0; x < row.size(); ++x) {
            EXPECT_EQ(Bits(keyed[x].a), c.expected) << KeyName(c.key) << " pixel " << x;
        }
    }
}

// Rows of every length around the vector widths, at every misalignment of the output by whole
// words, and keyed in place: the same pixels as the scalar path, nothing written past the row.
TEST_P(RowPaths, EveryRowLengthAndAlignmentGivesTheScalarPixels) {
    std::mt19937 random(20260101);
    std::uniform_real_distribution<float> around(-0.25f, 1.25f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const Key key : kAllKeys) {
        for (std::size_t width = 0; width <= 41; ++width) {
            std::vector<Operands> cases(width);
            for (Operands& c : cases) {
                c = {around(random), around(random), unit(random)};
            }
            const std::vector<WorkingPixel> expected = KeyOn({RowPath::Scalar, false}, key, cases);
            for (const std::size_t misalign : {0u, 4u, 8u, 16u, 20u}) {
                SCOPED_TRACE(KeyName(key) + ", width " + std::to_string(width) + ", misaligned by " +
                             std::to_string(misalign));
                Row input(width, misalign), matte(width, 12), output(width, misalign);
                FillOperands(cases, input.pixels(), matte.pixels());
                const zq::RowKeyer keyRow = zq::RowKeyerFor(FormulaOf(key), GetParam().path, GetParam().streaming);
                keyRow(input.pixels(), matte.pixels(), output.pixels(), static_cast<std::int32_t>(width));
                keyRow(input.pixels(), matte.pixels(), input.pixels(), static_cast<std::int32_t>(width));
                for (std::size_t x = 0; x < width; ++x) {
                    ASSERT_TRUE(SameWords(output.pixels()[x], expected[x])) << "pixel " << x;
                    ASSERT_TRUE(SameWords(input.pixels()[x], expected[x])) << "pixel " << x << ", in place";
                }
                EXPECT_TRUE(output.GuardsIntact());
                EXPECT_TRUE(input.GuardsIntact());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OnThisProcessor, RowPaths, testing::ValuesIn(AvailablePaths()),
                         [](const testing::TestParamInfo<PathCase>& info) { return PathName(info.param); });

TEST(RowPathChoice, TheKernelsTakeTheWidestPathThisProcessorRuns) {
    EXPECT_TRUE(zq::RowPathAvailable(RowPath::Scalar));
    EXPECT_TRUE(zq::RowPathAvailable(RowPath::Sse2));
    EXPECT_TRUE(zq::RowPathAvailable(zq::FastestRowPath()));
    EXPECT_EQ(zq::FastestRowPath(), zq::RowPathAvailable(RowPath::Avx2) ? RowPath::Avx2 : RowPath::Sse2);
}

}  // namespace
}  // namespace zqtest
