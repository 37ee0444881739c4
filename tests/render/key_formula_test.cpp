// The four keying formulas, bit for bit, through the kernels' own pixel loop: special values, the
// luma clamp, an operand pair on which a fused multiply-add would differ in the last bit, and a
// seeded run over random bit patterns, each against the scalar reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "key_reference.h"
#include "key_special_values.h"
#include "render_support.h"

namespace zqtest {
namespace {

using zq::WorkingPixel;

struct Operands {
    float matteY;
    float matteA;
    float inputAlpha;
};

// Input V, U and Y carry NaN payloads, signed zeros and infinities so that any arithmetic on them,
// or a copy through a quieting path, shows.
constexpr std::uint32_t kColourWords[][3] = {
    {0x7F80'0001u, 0xFFC0'1234u, 0x8000'0000u},  // signalling NaN, negative quiet NaN, -0.0
    {0x7F80'0000u, 0xFF80'0000u, 0x0000'0001u},  // +inf, -inf, smallest subnormal
    {0x3F00'0000u, 0xBEFF'FFFFu, 0x7FBF'FFFFu},  // 0.5, just above -0.5, signalling NaN
};

// Keys one pixel per operand set, all images "VUya" of one row, and returns the output row.
std::vector<WorkingPixel> KeyEach(Key key, const std::vector<Operands>& cases) {
    const auto width = static_cast<std::int32_t>(cases.size());
    ostrel::HostImage input = WorkingImage(width, 1, [&](std::int32_t x, std::int32_t) {
        const auto& words = kColourWords[static_cast<std::size_t>(x) % std::size(kColourWords)];
        return WorkingPixel{FromBits(words[0]), FromBits(words[1]), FromBits(words[2]),
                            cases[static_cast<std::size_t>(x)].inputAlpha};
    });
    ostrel::HostImage matte = WorkingImage(width, 1, [&](std::int32_t x, std::int32_t) {
        const Operands& c = cases[static_cast<std::size_t>(x)];
        return WorkingPixel{FromBits(0x7FC0'0BADu), -1.0f, c.matteY, c.matteA};
    });
    ostrel::HostImage output = MakeImage(zq::kWorkingPixelFormat, width, 1);
    FillMarker(output);
    zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
    const KernelRun run = RunKernel(key, in, mat, out);
    EXPECT_EQ(run.status, zq::kErrNone);
    EXPECT_TRUE(run.Of(RastraEvent::Convert).empty()) << "all-\"VUya\" images are keyed in place";
    EXPECT_TRUE(output.GuardsIntact());
    std::vector<WorkingPixel> keyed;
    for (std::int32_t x = 0; x < width; ++x) {
        const WorkingPixel got = PixelAt(output, x, 0);
        const WorkingPixel original = PixelAt(input, x, 0);
        EXPECT_EQ(Bits(got.v), Bits(original.v)) << "V of pixel " << x;
        EXPECT_EQ(Bits(got.u), Bits(original.u)) << "U of pixel " << x;
        EXPECT_EQ(Bits(got.y), Bits(original.y)) << "Y of pixel " << x;
        keyed.push_back(got);
    }
    return keyed;
}

void ExpectMatchesReference(Key key, const std::vector<Operands>& cases) {
    const std::vector<WorkingPixel> keyed = KeyEach(key, cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Operands& c = cases[i];
        const float expected = ReferenceAlpha(key, c.matteY, c.matteA, c.inputAlpha);
        EXPECT_TRUE(SameKeyedAlpha(keyed[i].a, expected, {c.matteY, c.matteA, c.inputAlpha}))
            << KeyName(key) << " case " << i << ": matte Y " << c.matteY << " (" << std::hex << Bits(c.matteY)
            << "), matte A " << c.matteA << " (" << Bits(c.matteA) << "), input alpha " << c.inputAlpha << " ("
            << Bits(c.inputAlpha) << "): got " << Bits(keyed[i].a) << ", expected " << Bits(expected);
    }
}

TEST(KeyFormulas, EverySpecialValueCombinationMatchesTheReference) {
    std::vector<Operands> cases;
    for (const float y : kSpecials) {
        for (const float a : kSpecials) {
            for (const float alpha : kSpecials) {
                cases.push_back({y, a, alpha});
            }
        }
    }
    for (const Key key : kAllKeys) {
        ExpectMatchesReference(key, cases);
    }
}

struct LiteralCase {
    Key key;
    Operands operands;
    float expected;
    const char* what;
};

TEST(KeyFormulas, KnownValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const LiteralCase cases[] = {
        {Key::Luma, {-0.5f, 1.0f, 1.0f}, 0.0f, "luma below 0 clamps to 0"},
        {Key::Luma, {1.5f, 1.0f, 1.0f}, 1.0f, "luma above 1 clamps to 1"},
        {Key::Luma, {nan, 1.0f, 1.0f}, nan, "NaN luma passes the clamp"},
        {Key::Luma, {-0.0f, 1.0f, 1.0f}, -0.0f, "-0.0 luma stays -0.0"},
        {Key::Luma, {kInf, 1.0f, 1.0f}, 1.0f, "+inf luma clamps to 1"},
        {Key::Luma, {-kInf, 1.0f, 1.0f}, 0.0f, "-inf luma clamps to 0"},
        {Key::Luma, {0.5f, 0.5f, 1.0f}, 0.25f, "luma times alpha"},
        {Key::LumaReversed, {0.5f, 0.5f, 1.0f}, 0.75f, "one minus luma times alpha"},
        {Key::LumaReversed, {2.0f, 1.0f, 1.0f}, 0.0f, "reversed luma above 1"},
        {Key::Alpha, {0.0f, 2.0f, 0.25f}, 0.5f, "matte alpha 2 is not clamped"},
        {Key::AlphaReversed, {0.0f, 2.0f, 0.25f}, -0.25f, "reversed matte alpha 2 gives -a"},
        {Key::Alpha, {0.0f, 0.0f, 0.75f}, 0.0f, "the zero pixel keys to 0"},
        {Key::AlphaReversed, {0.0f, 0.0f, 0.75f}, 0.75f, "the zero pixel keeps a when reversed"},
        {Key::Luma, {0.0f, 0.0f, 0.75f}, 0.0f, "the zero pixel keys to 0 by luma"},
        {Key::LumaReversed, {0.0f, 0.0f, 0.75f}, 0.75f, "the zero pixel keeps a by reversed luma"},
    };
    for (const LiteralCase& c : cases) {
        const std::vector<WorkingPixel> keyed = KeyEach(c.key, {c.operands});
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(keyed[0].a)) << c.what;
        } else {
            EXPECT_EQ(Bits(keyed[0].a), Bits(c.expected)) << c.what << ": got " << keyed[0].a;
        }
    }
}

// 0.003 x 0.692 is inexact: rounding the product before 1 - t (as the formula requires) and a fused
// multiply-add give results one unit in the last place apart.
TEST(KeyFormulas, ReversedLumaRoundsTheProductBeforeSubtracting) {
    const float luma = 0.003f;
    const float alpha = 0.692f;
    const float fused = std::fmaf(-luma, alpha, 1.0f);
    const float unfused = ReferenceAlpha(Key::LumaReversed, luma, alpha, 1.0f);
    ASSERT_NE(Bits(fused), Bits(unfused)) << "the pair must tell fused from unfused arithmetic";
    ASSERT_EQ(Bits(unfused), 0x3F7F'77F2u);

    const std::vector<WorkingPixel> keyed = KeyEach(Key::LumaReversed, {{luma, alpha, 1.0f}, {luma, alpha, 0.5f}});
    EXPECT_EQ(Bits(keyed[0].a), 0x3F7F'77F2u);
    EXPECT_EQ(Bits(keyed[1].a), Bits(ReferenceAlpha(Key::LumaReversed, luma, alpha, 0.5f)));
}

TEST(KeyFormulas, RandomBitPatternsMatchTheReference) {
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Half of the operands are arbitrary bit patterns (NaNs and subnormals included), half ordinary
    // values around 0..1 where the products round.
    const auto operand = [&] {
        if (random() % 2 == 0) {
            return FromBits(static_cast<std::uint32_t>(random()));
        }
        return std::uniform_real_distribution<float>(-0.25f, 1.25f)(random);
    };
    std::vector<Operands> cases(4096);
    for (Operands& c : cases) {
        c = {operand(), operand(), operand()};
    }
    for (const Key key : kAllKeys) {
        ExpectMatchesReference(key, cases);
    }
}

}  // namespace
}  // namespace zqtest
