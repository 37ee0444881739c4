// zqhost render and zqhost demo end to end: real files written and read through OpenImageIO,
// the real module loaded by zqhost, and every keyed value compared with a computation of its
// own on the same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/time.h>

#include "../zqhost_test_support.h"

namespace {

using zqtest::Image8;
using zqtest::ImageF;
namespace fs = std::filesystem;

// Drives the zqhost program on small made-up pictures and checks the files it writes against
// arithmetic done here. A ZqhostRender test writes a plate and a matte into the fixture's scratch
// folder, runs the render command through Render, has the exit code checked, and then reads the
// outputs back. KeyFactor and MatteFactor give the unrounded factor for a pixel, and
// ExpectAlphaNear allows for its rounding to 8 bits. Inputs must be on disk before a render
// starts, and tests that reuse an output name read the earlier result before the next render
// replaces it. The help and demo tests call the program directly, with scratch folders of their
// own.
enum class Method { Alpha, Luma };

// The returned word goes straight to the --method option as well as into file names and failure
// messages, so it has to be a word the command line accepts.
const char* MethodName(Method method) { return method == Method::Alpha ? "alpha" : "luma"; }

// The factor the key multiplies the plate's alpha by, from one matte pixel (straight, 0..1 per
// channel, or any float): its alpha, or its BT.601 luma clamped to 0..1 times its alpha; one
// minus that when reversed.
double KeyFactor(Method method, bool reverse, double red, double green, double blue, double alpha) {
    // Clamping comes before the product with alpha, so a grey of 1.5 with alpha 0.5 gives 0.5 and
    // not 0.75. The weights add up to 1, so the clamp matters for float mattes whose colours leave
    // 0..1; 8-bit colours are inside the range already.
    const double luma = std::clamp(0.299 * red + 0.587 * green + 0.114 * blue, 0.0, 1.0);
    const double value = method == Method::Alpha ? alpha : luma * alpha;
    // Reversal is the last step, after alpha has been applied: white with alpha 0.25 gives 0.25,
    // reversed 0.75, and a fully transparent matte pixel gives 1 when reversed.
    return reverse ? 1.0 - value : value;
}

// Scales 8-bit samples to 0..1 for KeyFactor, so an alpha of 51 gives 0.2, or 0.8 reversed. x and
// y are matte coordinates: a caller whose matte differs in size from the plate must take off the
// centring offset first and handle uncovered pixels itself.
double MatteFactor(const Image8& matte, int x, int y, Method method, bool reverse) {
    return KeyFactor(method, reverse, matte.at(x, y, 0) / 255.0, matte.at(x, y, 1) / 255.0, matte.at(x, y, 2) / 255.0,
                     matte.at(x, y, 3) / 255.0);
}

// Alpha is random along with the colours, so plates made this way also show whether a colour
// survives under a low or zero alpha. Tests give the plate and the matte different seeds, so that
// a mix-up of the two inputs shows.
Image8 RandomImage(int width, int height, std::uint32_t seed) {
    Image8 image = zqtest::MakeImage8(width, height);
    zqtest::ByteStream bytes(seed);
    for (auto& sample : image.samples) sample = bytes.Next();
    return image;
}

// Opaque random colours, with an alpha of `alpha` everywhere.
Image8 OpaqueImage(int width, int height, std::uint32_t seed) {
    Image8 image = RandomImage(width, height, seed);
    for (int y = 0; y < height; ++y) {
        // With a plate alpha of 255 the keyed alpha is simply the factor in 8-bit steps, which
        // lets tests compare it with matte samples directly.
        for (int x = 0; x < width; ++x) image.at(x, y, 3) = 255;
    }
    return image;
}

// The output's 8-bit alpha must be the exact product rounded: within half a step of it, plus
// `slack` steps for what the pixel format loses on the way.
void ExpectAlphaNear(int actual, double exact, double slack, const std::string& where) {
    // An exact value of 100.4 accepts 100, which is 0.4 away, but rejects 101 at 0.6 while slack
    // is 0.02. A value of 100.5 accepts both neighbours, so the direction in which a tie is
    // rounded is left open.
    EXPECT_LE(std::abs(actual - exact), 0.5 + slack) << where << ": alpha " << actual << ", expected " << exact;
}

// GoogleTest builds a new fixture object for each test, so folder_ is not shared between tests and
// names such as plate.png can be used again.
class ZqhostRender : public ::testing::Test {
protected:
    zqtest::ScratchFolder folder_;
    std::string At(const std::string& name) const { return folder_ / name; }

    // Takes the arguments by value because the command word is put in front of them; callers keep
    // their own list unchanged. The scratch folder is handed over as the folder to run in, which
    // is what lets a test name files without a path. The exit code is left unchecked, so a refused
    // render can be examined too.
    zqtest::ProgramResult Render(std::vector<std::string> args) {
        args.insert(args.begin(), "render");
        return zqtest::RunZqhost(args, folder_.path());
    }
    // A failed ASSERT leaves just this function, not the test that called it. Tests therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE; without that they would go on to read an output that
    // may not exist.
    void ExpectSuccess(const zqtest::ProgramResult& result) { ASSERT_EQ(result.exitCode, 0) << result.err; }
};

// One render of the test below. The last two fields are expectations tied to the format and
// method, not settings passed to the program.
struct KeyCase {
    Method method;
    bool reverse;
    const char* format;
    bool coloursExact;  // every colour of an 8-bit plate comes back exactly
    double alphaSlack;  // steps the format may lose on the luma of an 8-bit matte
};

TEST_F(ZqhostRender, KeyedAlphaOfEachMethodMatchesAnIndependentComputation) {
    std::vector<KeyCase> cases;
    // Each direction adds 9 x 2 cases with exact colours and 2 x 2 with lossy ones, 22 together,
    // so the test makes 44 renders.
    for (const bool reverse : {false, true}) {
        for (const char* format : {"VUya", "VUYA", "Vuya", "BGra", "Bgra", "bgra", "ARgb", "Argb", "argb"}) {
            // The slack of 0.02 covers float error next to a rounding boundary: an exact 100.495
            // that comes out as 101 is 0.505 away, just over the half step.
            cases.push_back({Method::Alpha, reverse, format, true, 0.02});
            cases.push_back({Method::Luma, reverse, format, true, 0.02});
        }
        for (const char* format : {"vuya", "vUYa"}) {
            // 8-bit YUV keeps alpha whole but not every colour, nor the matte's luma exactly.
            cases.push_back({Method::Alpha, reverse, format, false, 0.02});
            // Luma is worked out from matte colours that have been through the lossy format, so
            // the alpha may be off by up to 2 steps here, 0.5 + 1.5. The alpha method reads no
            // matte colour and keeps the tight limit.
            cases.push_back({Method::Luma, reverse, format, false, 1.5});
        }
    }
    // Plate and matte have the same size, so there is no centring offset and the loops below can
    // use one x and y for both. The odd width and height leave a column and a row over for any
    // format that works in pairs.
    const Image8 plate = RandomImage(37, 23, 11);
    const Image8 matte = RandomImage(37, 23, 29);
    zqtest::WriteImage(At("plate.png"), plate);
    zqtest::WriteImage(At("matte.png"), matte);
    for (const KeyCase& c : cases) {
        // The name holds the whole case, for example keyed-luma-reversed-bgra.png, and it opens
        // the failure messages below, so a failed comparison tells which render it came from.
        const std::string name =
            std::string("keyed-") + MethodName(c.method) + (c.reverse ? "-reversed-" : "-") + c.format + ".png";
        std::vector<std::string> args{At("plate.png"),      "--matte",  At("matte.png"), "-o", At(name), "--method",
                                      MethodName(c.method), "--format", c.format};
        if (c.reverse) args.push_back("--reverse");
        const auto result = Render(args);
        ASSERT_EQ(result.exitCode, 0) << name << ": " << result.err;
        const auto keyed = zqtest::ReadImage8(At(name));
        ASSERT_TRUE(keyed) << name;
        ASSERT_EQ(keyed->channels, 4);
        for (int y = 0; y < plate.height; ++y) {
            for (int x = 0; x < plate.width; ++x) {
                const std::string where = name + " at " + std::to_string(x) + "," + std::to_string(y);
                // Kept as an unrounded double, so that rounding is judged once, in
                // ExpectAlphaNear. A plate alpha of 200 under a matte alpha of 51 gives 200 x 0.2
                // = 40, or 160 reversed.
                const double exact = plate.at(x, y, 3) * MatteFactor(matte, x, y, c.method, c.reverse);
                ExpectAlphaNear(keyed->at(x, y, 3), exact, c.alphaSlack, where);
                for (int channel = 0; channel < 3; ++channel) {
                    // Colours are compared with the untouched plate even where the key brings
                    // alpha to 0: keying changes alpha and must not multiply it into the straight
                    // colours of a PNG.
                    const int difference = std::abs(keyed->at(x, y, channel) - plate.at(x, y, channel));
                    ASSERT_LE(difference, c.coloursExact ? 0 : 2) << where << " channel " << channel;
                }
            }
        }
    }
}

// Sizes alone make a case; the expected offsets are derived from them in the test, and the notes
// beside the table spell them out.
struct CentringCase {
    int plateWidth, plateHeight, matteWidth, matteHeight;
};

TEST_F(ZqhostRender, MatteIsCentredOnTheFrameHalvesTruncatedTowardZero) {
    const CentringCase cases[] = {
        {64, 48, 20, 10},  // matte smaller: offsets 22, 19
        {65, 49, 20, 10},  // odd differences: 45 / 2 and 39 / 2 truncate to 22 and 19
        {20, 10, 64, 48},  // matte larger: offsets -22, -19
        {21, 11, 64, 48},  // -43 / 2 and -37 / 2 truncate toward zero, to -21 and -18
        {30, 30, 31, 29},  // differences of one either way: no offset
        {7, 5, 7, 5},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.plateWidth) + "x" + std::to_string(c.plateHeight) + " by " +
                                  std::to_string(c.matteWidth) + "x" + std::to_string(c.matteHeight);
        // Every matte pixel has an alpha of its own, so the output shows where each one landed.
        Image8 matte = OpaqueImage(c.matteWidth, c.matteHeight, 5);
        for (int y = 0; y < c.matteHeight; ++y) {
            // A step of one column changes the value by 7 and one of a row by 13, modulo 255, so a
            // matte that lands one pixel off is noticed. Adding 1 keeps the values in 1..255,
            // apart from the 0 expected where the matte does not reach.
            for (int x = 0; x < c.matteWidth; ++x)
                matte.at(x, y, 3) = static_cast<std::uint8_t>(1 + (x * 7 + y * 13) % 255);
        }
        // The plate is opaque, so 255 x v / 255 returns the matte's own alpha v and the comparison
        // below can ask for equality with no tolerance.
        zqtest::WriteImage(At("plate.png"), OpaqueImage(c.plateWidth, c.plateHeight, 3));
        zqtest::WriteImage(At("matte.png"), matte);
        for (const bool reverse : {false, true}) {
            std::vector<std::string> args{At("plate.png"), "--matte", At("matte.png"), "-o", At("out.png")};
            if (reverse) args.push_back("--reverse");
            ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render(args))) << label;
            const auto keyed = zqtest::ReadImage8(At("out.png"));
            ASSERT_TRUE(keyed);
            ASSERT_EQ(keyed->width, c.plateWidth) << "the output has the plate's size";
            ASSERT_EQ(keyed->height, c.plateHeight);
            // C++ integer division drops the fraction toward zero: (21 - 64) / 2 is -21, where a
            // right shift or a floor would give -22 and move the whole matte by one column. A
            // negative offset means that the matte is cropped at the left or top.
            const int dx = (c.plateWidth - c.matteWidth) / 2;
            const int dy = (c.plateHeight - c.matteHeight) / 2;
            for (int y = 0; y < c.plateHeight; ++y) {
                for (int x = 0; x < c.plateWidth; ++x) {
                    const int mx = x - dx;
                    const int my = y - dy;
                    // For a 64-wide plate and a 20-wide matte dx is 22, so x = 22..41 map to matte
                    // columns 0..19, while x = 21 gives -1 and x = 42 gives 20, both outside.
                    const bool covered = mx >= 0 && my >= 0 && mx < c.matteWidth && my < c.matteHeight;
                    // Outside the matte the factor is that of a transparent pixel: alpha 0, and
                    // 255 once reversed.
                    const int value = covered ? matte.at(mx, my, 3) : 0;
                    ASSERT_EQ(keyed->at(x, y, 3), reverse ? 255 - value : value)
                        << label << (reverse ? " reversed" : "") << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST_F(ZqhostRender, FloatExrIsUnassociatedForKeyingAndAssociatedAgainOnOutput) {
    // Straight plate colours up to 1.5 with assorted alpha, stored associated as EXR holds them.
    const int width = 16, height = 8;
    ImageF plate = zqtest::MakeImageF(width, height);
    ImageF matte = zqtest::MakeImageF(width, height);
    // Holds the colours before they are multiplied by alpha. They cannot be had back from the
    // plate by division where alpha is 0, and elsewhere the division would add rounding to the
    // expected values.
    std::vector<float> straight(plate.samples.size());
    zqtest::ByteStream bytes(41);
    const float alphas[] = {0.0f, 0.25f, 0.5f, 1.0f, 0.8125f};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The five alphas run along the diagonals, so zero, partial and full alpha occur
            // throughout the picture. They are exact in binary and add no error of their own.
            const float alpha = alphas[(x + y) % 5];
            for (int channel = 0; channel < 3; ++channel) {
                // A byte of 255 gives 1.5, so some straight colours lie above 1 and would expose
                // clamping of the plate on its way through. Samples are interleaved by row, four
                // to a pixel, hence the index.
                straight[(y * width + x) * 4 + channel] = bytes.Next() / 170.0f;
                plate.at(x, y, channel) = straight[(y * width + x) * 4 + channel] * alpha;
            }
            plate.at(x, y, 3) = alpha;
            // Matte colours from -0.5 to 1.5, so that luma clamps at both ends; opaque but for a
            // band of half alpha.
            const float matteAlpha = y < 2 ? 0.5f : 1.0f;
            for (int channel = 0; channel < 3; ++channel) {
                // Bytes 0 and 255 give straight values of -0.5 and 1.5, then multiplied by alpha
                // as the file expects. Plate and matte draw on the same stream in turn, three
                // bytes each per pixel.
                matte.at(x, y, channel) = (bytes.Next() / 127.5f - 0.5f) * matteAlpha;
            }
            matte.at(x, y, 3) = matteAlpha;
        }
    }
    zqtest::WriteImage(At("plate.exr"), plate);
    zqtest::WriteImage(At("matte.exr"), matte);
    for (const Method method : {Method::Alpha, Method::Luma}) {
        for (const bool reverse : {false, true}) {
            std::vector<std::string> args{At("plate.exr"), "--matte",  At("matte.exr"),   "-o",
                                          At("out.exr"),   "--method", MethodName(method)};
            if (reverse) args.push_back("--reverse");
            ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render(args)));
            // The plate was written from float samples, and the output must keep that type instead
            // of dropping to a smaller one.
            EXPECT_EQ(zqtest::StoredType(At("out.exr")), "float") << "written at the plate's depth";
            const auto keyed = zqtest::ReadImageF(At("out.exr"));
            ASSERT_TRUE(keyed);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    // Matte alpha is 0.5 or 1 here, so dividing by it is defined. A stored colour
                    // of 0.25 in the half-alpha band is a straight 0.5; a grey of that value has
                    // luma 0.5 and a factor of 0.25 once alpha is applied.
                    const float ma = matte.at(x, y, 3);
                    const double factor = KeyFactor(method, reverse, matte.at(x, y, 0) / ma, matte.at(x, y, 1) / ma,
                                                    matte.at(x, y, 2) / ma, ma);
                    const double alpha = plate.at(x, y, 3) * factor;
                    const std::string where = std::string(MethodName(method)) + (reverse ? " reversed" : "") + " at " +
                                              std::to_string(x) + "," + std::to_string(y);
                    EXPECT_NEAR(keyed->at(x, y, 3), alpha, 1e-6) << where;
                    for (int channel = 0; channel < 3; ++channel) {
                        // A plate pixel with zero alpha no longer holds its straight colour, so 0
                        // stands in for it. Its keyed alpha is 0 as well, which makes the expected
                        // stored colour 0 for any factor.
                        const double colour = plate.at(x, y, 3) == 0.0f ? 0.0 : straight[(y * width + x) * 4 + channel];
                        // The straight colour is multiplied by the new alpha, not the old one:
                        // straight 1.2 with plate alpha 0.5 and factor 0.5 gives alpha 0.25 and a
                        // stored 0.3. The limit is wider than for alpha because the colour is
                        // divided and multiplied on its way.
                        EXPECT_NEAR(keyed->at(x, y, channel), colour * alpha, 1e-5) << where << " channel " << channel;
                    }
                }
            }
        }
    }
}

TEST_F(ZqhostRender, WritesAlphaIntoEveryFormatThatHoldsIt) {
    const Image8 plate = RandomImage(9, 7, 61);
    const Image8 matte = RandomImage(9, 7, 67);
    zqtest::WriteImage(At("plate.png"), plate);
    zqtest::WriteImage(At("matte.png"), matte);
    // What to expect of one file type when the same 8-bit plate and matte are keyed into it. The
    // extension is the sole difference between the renders, as no output type is given on the
    // command line.
    struct Case {
        const char* extension;
        bool associated;   // the format holds associated colours
        double tolerance;  // of a colour or alpha, 0..1
    };
    const Case cases[] = {
        {"png", false, 0.0}, {"tif", false, 0.0}, {"tga", false, 0.0}, {"dpx", false, 0.0}, {"exr", true, 2e-3},
    };
    for (const auto& c : cases) {
        const std::string out = At(std::string("out.") + c.extension);
        ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render({At("plate.png"), "--matte", At("matte.png"), "-o", out})));
        // Reading as float puts files of different depths on one 0..1 scale, so a single set of
        // comparisons serves the whole table.
        const auto keyed = zqtest::ReadImageF(out);
        ASSERT_TRUE(keyed) << out;
        ASSERT_EQ(keyed->channels, 4) << out;
        for (int y = 0; y < plate.height; ++y) {
            for (int x = 0; x < plate.width; ++x) {
                const double alpha = plate.at(x, y, 3) / 255.0 * MatteFactor(matte, x, y, Method::Alpha, false);
                // 0.51 / 255 is half an 8-bit step and a little more, the room an alpha needs when
                // it was rounded to 8 bits. The colours below get no such room, since they were
                // whole 8-bit steps from the start.
                EXPECT_NEAR(keyed->at(x, y, 3), alpha, c.tolerance + 0.51 / 255) << out;
                for (int channel = 0; channel < 3; ++channel) {
                    // For a plate colour of 255 under a keyed alpha of 0.5, an associated format
                    // must hold 0.5 and a straight one the full 1.0.
                    const double colour = plate.at(x, y, channel) / 255.0 * (c.associated ? alpha : 1.0);
                    EXPECT_NEAR(keyed->at(x, y, channel), colour, c.tolerance + 1e-6) << out << " channel " << channel;
                }
            }
        }
    }
}

TEST_F(ZqhostRender, SixteenBitTiffStaysSixteenBitAndExact) {
    zqtest::Image16 plate;
    plate.width = 11;
    plate.height = 6;
    plate.samples.resize(11 * 6 * 4);
    // The cast wraps the values round the 16-bit range: i = 23 gives 63240 and i = 24 gives 65989
    // - 65536 = 453. Values such as 2762, for i = 1, are not multiples of 257, so a trip through 8
    // bits would change them.
    for (std::size_t i = 0; i < plate.samples.size(); ++i) plate.samples[i] = static_cast<std::uint16_t>(i * 2749 + 13);
    const Image8 matte = RandomImage(11, 6, 71);
    zqtest::WriteImage(At("plate.tif"), plate);
    zqtest::WriteImage(At("matte.png"), matte);
    ASSERT_NO_FATAL_FAILURE(
        ExpectSuccess(Render({At("plate.tif"), "--matte", At("matte.png"), "-o", At("out.tif"), "--format", "BGra"})));
    EXPECT_EQ(zqtest::StoredType(At("out.tif")), "uint16");
    const auto keyed = zqtest::ReadImage16(At("out.tif"));
    ASSERT_TRUE(keyed);
    for (int y = 0; y < plate.height; ++y) {
        for (int x = 0; x < plate.width; ++x) {
            // The plate's 0..65535 scale carries through while the factor comes from the 8-bit
            // matte: 40000 under a matte alpha of 51 gives 8000. The limit of 0.51 is therefore
            // half a 16-bit step plus a small margin, far finer than an 8-bit step.
            const double exact = plate.at(x, y, 3) * MatteFactor(matte, x, y, Method::Alpha, false);
            EXPECT_LE(std::abs(keyed->at(x, y, 3) - exact), 0.51) << x << "," << y;
            for (int channel = 0; channel < 3; ++channel) EXPECT_EQ(keyed->at(x, y, channel), plate.at(x, y, channel));
        }
    }
}

// Without --format, frames go to the effect in "bgra" when plate and matte are 8-bit and in
// "BGra" otherwise; the effect computes in float either way, so every mix of depths must key to
// the very bytes the working format "VUya" gives.
TEST_F(ZqhostRender, DefaultFormatKeysToTheSameBytesAsTheWorkingFormat) {
    constexpr int kW = 29;
    constexpr int kH = 17;
    // Fills a 16-bit picture of the plate's size. A sample is made from two stream bytes as one x
    // 256 + the other, at most 65535, so the cast loses nothing and the low byte is in use.
    const auto write16 = [&](const std::string& name, std::uint32_t seed) {
        zqtest::Image16 image;
        image.width = kW;
        image.height = kH;
        zqtest::ByteStream bytes(seed);
        for (int i = 0; i < kW * kH * 4; ++i) {
            image.samples.push_back(static_cast<std::uint16_t>(bytes.Next() * 256 + bytes.Next()));
        }
        zqtest::WriteImage(At(name), image);
    };
    // Fills a float picture of the plate's size. Straight colours run from -0.1 to 255 / 200 - 0.1
    // = 1.175 before alpha is multiplied in; where alpha is 0 the colours are 0 too.
    const auto writeFloat = [&](const std::string& name, std::uint32_t seed) {
        ImageF image = zqtest::MakeImageF(kW, kH);
        zqtest::ByteStream bytes(seed);
        // Associated, as EXR holds it: colours within alpha, some out of 0..1 as float files may be.
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const float alpha = bytes.Next() / 255.0f;
                for (int c = 0; c < 3; ++c) image.at(x, y, c) = alpha * (bytes.Next() / 200.0f - 0.1f);
                image.at(x, y, 3) = alpha;
            }
        }
        zqtest::WriteImage(At(name), image);
    };
    zqtest::WriteImage(At("p8.png"), RandomImage(kW, kH, 3));
    // The 33 x 15 matte on a 29 x 17 plate gives offsets of -2 and 1, so it is cropped at the
    // sides and leaves a row bare at top and bottom. Both formats thus have to agree on centring
    // as well as on keying.
    zqtest::WriteImage(At("m8.png"), RandomImage(kW + 4, kH - 2, 5));
    write16("p16.tif", 7);
    write16("m16.tif", 9);
    writeFloat("pf.exr", 13);
    writeFloat("mf.exr", 15);
    struct Case {
        const char* plate;
        const char* matte;
        Method method;
        bool reverse;
    };
    // Every key of the 8-bit path; the luma key, where a matte's depth matters most, of the others
    // (an 8-bit matte widened for a deeper plate among them).
    const Case cases[] = {
        {"p8.png", "m8.png", Method::Alpha, false},  {"p8.png", "m8.png", Method::Alpha, true},
        {"p8.png", "m8.png", Method::Luma, false},   {"p8.png", "m8.png", Method::Luma, true},
        {"p8.png", "mf.exr", Method::Luma, false},   {"p16.tif", "m8.png", Method::Luma, true},
        {"p16.tif", "m16.tif", Method::Luma, false}, {"pf.exr", "m8.png", Method::Luma, false},
        {"pf.exr", "mf.exr", Method::Luma, true},
    };
    for (const auto& [plate, matte, method, reverse] : cases) {
        // Both outputs take the plate's extension, so the two renders differ in output name and in
        // --format and in nothing else.
        const std::string extension = fs::path(plate).extension().string();
        const std::string where =
            std::string(plate) + " by " + matte + " " + MethodName(method) + (reverse ? " reversed" : "");
        std::vector<std::string> args{At(plate), "--matte", At(matte), "--method", MethodName(method)};
        if (reverse) args.push_back("--reverse");
        // Copied once the shared arguments are complete, --reverse included, and before either
        // output is added; copying earlier would let the two command lines drift apart.
        std::vector<std::string> working = args;
        working.insert(working.end(), {"-o", At("working" + extension), "--format", "VUya"});
        args.insert(args.end(), {"-o", At("default" + extension)});
        ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render(working))) << where;
        ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render(args))) << where;
        // Whole files are compared, header and stored date as well as pixels. That can hold for
        // renders made at different moments because outputs take their date from the plate and not
        // from the clock.
        EXPECT_EQ(zqtest::FileBytes(At("default" + extension)), zqtest::FileBytes(At("working" + extension))) << where;
    }
}

// Plain TIFF in and 8-bit Targa out are read and written by zqhost itself, every other file by
// the image library: the same pictures give the same keyed pixels either way, at the same depth,
// also in the formats whose frames zqhost fills straight from the file ("bgra", "Bgra").
TEST_F(ZqhostRender, FilesReadAndWrittenDirectlyKeyLikeTheImageLibrarysOwn) {
    // Large enough to be read in two bands of rows.
    const Image8 plate = RandomImage(601, 500, 5);
    // Against the plate this matte leaves differences of 201 and 199, so the offsets are 100 and
    // 99 and it covers the middle of the frame, with a bare border round it.
    const Image8 matte = RandomImage(400, 301, 6);
    zqtest::WriteUncompressedTiff(At("plate.tif"), plate);
    zqtest::WriteUncompressedTiff(At("matte.tif"), matte);
    zqtest::WriteImage(At("plate.png"), plate);
    zqtest::WriteImage(At("matte.png"), matte);
    for (const auto& [method, format] : {std::pair{"alpha", "VUya"}, std::pair{"luma", "VUya"},
                                         std::pair{"alpha", "bgra"}, std::pair{"luma", "bgra"}}) {
        // The messages below name just the output files, which are the same in each round; the
        // trace adds the method and format to them.
        SCOPED_TRACE(std::string(method) + " " + format);
        // The four runs pair the two ways of reading with the two ways of writing, on the same
        // pictures, so a fault in one way cannot hide behind the other.
        const std::vector<std::pair<std::vector<std::string>, std::string>> runs{
            {{At("plate.tif"), "--matte", At("matte.tif")}, At("direct.tga")},
            {{At("plate.tif"), "--matte", At("matte.tif")}, At("direct-in.png")},
            {{At("plate.png"), "--matte", At("matte.png")}, At("library.png")},
            {{At("plate.png"), "--matte", At("matte.png")}, At("direct-out.tga")},
        };
        std::vector<Image8> keyed;
        for (const auto& [inputs, output] : runs) {
            std::vector<std::string> args = inputs;
            args.insert(args.end(), {"-o", output, "--method", method, "--format", format});
            ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render(args)));
            const auto image = zqtest::ReadImage8(output);
            ASSERT_TRUE(image) << output;
            keyed.push_back(*image);
        }
        // The first run is direct on both sides. If direct reading alone were off, the two runs
        // with PNG inputs would differ from it; if direct writing alone were off, the two with PNG
        // outputs would. The pattern of failures thus points to the side at fault.
        for (std::size_t i = 1; i < keyed.size(); ++i) {
            EXPECT_EQ(keyed[i].samples, keyed[0].samples) << runs[i].second << " differs from " << runs[0].second;
        }
    }

    zqtest::Image16 deep;
    deep.width = 6;
    deep.height = 5;
    deep.samples.resize(6 * 5 * 4);
    // Wraps round the 16-bit range like the values of the sixteen-bit test: i = 15 gives 61492 and
    // i = 16 gives 65591 - 65536 = 55.
    for (std::size_t i = 0; i < deep.samples.size(); ++i) deep.samples[i] = static_cast<std::uint16_t>(i * 4099 + 7);
    zqtest::WriteUncompressedTiff(At("deep-plain.tif"), deep);
    zqtest::WriteImage(At("deep-zip.tif"), deep);
    for (const char* format : {"BGra", "Bgra"}) {
        SCOPED_TRACE(format);
        for (const char* name : {"deep-plain", "deep-zip"}) {
            // The 8-bit matte from above serves again. It is far larger than the 6 x 5 plate, with
            // offsets of -197 and -148, so the plate is keyed by a small patch from the matte's
            // middle.
            ASSERT_NO_FATAL_FAILURE(
                ExpectSuccess(Render({At(std::string(name) + ".tif"), "--matte", At("matte.tif"), "-o",
                                      At(std::string(name) + "-out.tif"), "--format", format})));
            EXPECT_EQ(zqtest::StoredType(At(std::string(name) + "-out.tif")), "uint16");
        }
        // Read inside the format loop because the next format writes to the same two names.
        const auto plain = zqtest::ReadImage16(At("deep-plain-out.tif"));
        const auto zipped = zqtest::ReadImage16(At("deep-zip-out.tif"));
        ASSERT_TRUE(plain && zipped);
        EXPECT_EQ(plain->samples, zipped->samples);
    }
}

// A sequence plate and matte whose frames all differ, frames `first` to `last`.
void WriteSequences(const zqtest::ScratchFolder& folder, int first, int last, int width, int height) {
    // Seeds are 100 + frame for the plate and 200 + frame for the matte, so the two sets stay
    // apart while frame numbers remain below 100. A first above last writes nothing.
    for (int frame = first; frame <= last; ++frame) {
        char plateName[32], matteName[32];
        std::snprintf(plateName, sizeof plateName, "plate.%04d.png", frame);
        std::snprintf(matteName, sizeof matteName, "matte.%04d.png", frame);
        zqtest::WriteImage(folder / plateName, RandomImage(width, height, 100 + frame));
        zqtest::WriteImage(folder / matteName, RandomImage(width, height, 200 + frame));
    }
}

// Pads the number to four digits, matching the names WriteSequences writes and the %04d patterns
// given to the program. The extension may hold a dot of its own: "preview.png" gives
// out.0001.preview.png.
std::string FrameName(const char* stem, int frame, const char* extension = "png") {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.%s", stem, frame, extension);
    return name;
}

TEST_F(ZqhostRender, SequencesPairPlateAndMatteFramesByNumber) {
    WriteSequences(folder_, 1, 5, 13, 9);
    // Without --frames: every frame found, in the working folder for names without a folder, as
    // typed there.
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess(
        Render({"plate.%04d.png", "--matte", "matte.%04d.png", "-o", "out.%04d.png", "--method", "luma"})));
    // The frames differ from one another, so a plate paired with the matte of another number gives
    // wrong alphas. Inputs are read back from disk, which makes their file names part of the
    // check.
    for (int frame = 1; frame <= 5; ++frame) {
        const auto plate = zqtest::ReadImage8(At(FrameName("plate", frame)));
        const auto matte = zqtest::ReadImage8(At(FrameName("matte", frame)));
        const auto keyed = zqtest::ReadImage8(At(FrameName("out", frame)));
        ASSERT_TRUE(plate && matte && keyed) << frame;
        for (int y = 0; y < plate->height; ++y) {
            for (int x = 0; x < plate->width; ++x) {
                ExpectAlphaNear(keyed->at(x, y, 3), plate->at(x, y, 3) * MatteFactor(*matte, x, y, Method::Luma, false),
                                0.02, "frame " + std::to_string(frame));
            }
        }
    }
    // With --frames: those frames only.
    ASSERT_NO_FATAL_FAILURE(
        ExpectSuccess(Render({"plate.%04d.png", "--matte", "matte.%04d.png", "-o", "part.%d.png", "--frames", "2-3"})));
    // Frames 1 and 4 exist as inputs on either side of the range, so their absence shows that both
    // ends of 2-3 are respected. The pattern has no padding, hence part.2.png.
    EXPECT_FALSE(fs::exists(At("part.1.png")));
    EXPECT_TRUE(fs::exists(At("part.2.png")));
    EXPECT_TRUE(fs::exists(At("part.3.png")));
    EXPECT_FALSE(fs::exists(At("part.4.png")));
}

TEST_F(ZqhostRender, StillMatteServesEveryFrameOfASequence) {
    // Starting at 7 makes the test depend on the numbers found in the folder and not on counting
    // from 1.
    WriteSequences(folder_, 7, 9, 8, 8);
    const Image8 matte = RandomImage(8, 8, 77);
    zqtest::WriteImage(At("still-matte.png"), matte);
    ASSERT_NO_FATAL_FAILURE(
        ExpectSuccess(Render({At("plate.%04d.png"), "--matte", At("still-matte.png"), "-o", At("out.%04d.png")})));
    for (int frame = 7; frame <= 9; ++frame) {
        const auto plate = zqtest::ReadImage8(At(FrameName("plate", frame)));
        const auto keyed = zqtest::ReadImage8(At(FrameName("out", frame)));
        ASSERT_TRUE(plate && keyed) << frame;
        // One pixel per frame is enough to show that the still matte was used with that frame's
        // plate; whole pictures are compared in other tests. Both are 8 x 8, so the matte is read
        // at the same 3, 4.
        ExpectAlphaNear(keyed->at(3, 4, 3), plate->at(3, 4, 3) * MatteFactor(matte, 3, 4, Method::Alpha, false), 0.02,
                        "frame " + std::to_string(frame));
    }
}

TEST_F(ZqhostRender, JobsOneAndJobsEightWriteByteIdenticalFiles) {
    // Twelve frames are more than the eight jobs, so the larger run cannot hand out the whole
    // sequence at once.
    const int frames = 12;
    WriteSequences(folder_, 1, frames, 40, 30);
    fs::create_directory(At("one"));
    fs::create_directory(At("eight"));
    for (const char* jobs : {"1", "8"}) {
        // The comparison goes through std::string because == between two char pointers would
        // compare addresses. Separate folders let both runs use the same file names without
        // replacing each other's output.
        const std::string out = At(std::string(jobs) == "1" ? "one/out.%04d.exr" : "eight/out.%04d.exr");
        ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render({At("plate.%04d.png"), "--matte", At("matte.%04d.png"), "-o", out,
                                                      "--method", "luma", "--preview", "--jobs", jobs})));
    }
    for (int frame = 1; frame <= frames; ++frame) {
        for (const std::string& name : {FrameName("out", frame, "exr"), FrameName("out", frame, "preview.png")}) {
            const auto one = zqtest::FileBytes(At("one/" + name));
            // Two empty results would be equal and prove nothing, so the first is checked for
            // content before the comparison.
            ASSERT_FALSE(one.empty()) << name;
            EXPECT_EQ(one, zqtest::FileBytes(At("eight/" + name))) << name;
        }
    }
}

// A render replaces whatever had its outputs' names, on several jobs: a file, the file a link
// points to (the link kept), a pipe (never opened for reading or writing), or nothing; every
// output is then the same as a render into an empty folder, and nothing else in the folder changed.
TEST_F(ZqhostRender, ARenderReplacesEveryEarlierFileUnderItsOutputsNames) {
    const int frames = 5;
    WriteSequences(folder_, 1, frames, 12, 10);
    fs::create_directory(At("fresh"));
    // This render into an empty folder is the reference for the contents; the second render below
    // has the same inputs and must give the same bytes over whatever lies in its way.
    ASSERT_NO_FATAL_FAILURE(
        ExpectSuccess(Render({At("plate.%04d.png"), "--matte", At("matte.%04d.png"), "-o", At("fresh/out.%04d.tga")})));
    // The obstacles are set one per frame: ordinary files at 1 and 5, a link at 2 and a pipe at 3,
    // while 4 is left free. The link's target has a name no output uses, so a change to it can
    // come only through the link.
    std::ofstream(At("pointed-to.txt")) << "not an output";
    std::ofstream(At(FrameName("out", 1, "tga"))) << "an earlier run's frame";
    fs::create_symlink(At("pointed-to.txt"), At(FrameName("out", 2, "tga")));
    // Opening a pipe for writing normally waits until something reads from it, and nothing does
    // here, so a render that wrote to it like a file could hang.
    ASSERT_EQ(mkfifo(At(FrameName("out", 3, "tga")).c_str(), 0600), 0);
    std::ofstream(At(FrameName("out", 5, "tga"))) << "another earlier frame";

    ASSERT_NO_FATAL_FAILURE(ExpectSuccess(
        Render({At("plate.%04d.png"), "--matte", At("matte.%04d.png"), "-o", At("out.%04d.tga"), "--jobs", "4"})));
    for (int frame = 1; frame <= frames; ++frame) {
        const std::string name = FrameName("out", frame, "tga");
        // is_symlink looks at the entry itself and does not follow it, so this shows that the link
        // at frame 2 is still a link and that the other outputs are not.
        EXPECT_EQ(fs::is_symlink(At(name)), frame == 2) << name;
        EXPECT_EQ(zqtest::FileBytes(At(name)), zqtest::FileBytes(At("fresh/" + name))) << name;
    }
    EXPECT_EQ(zqtest::FileBytes(At("pointed-to.txt")), zqtest::FileBytes(At("fresh/" + FrameName("out", 2, "tga"))));
    // Together with the three files per frame this makes 17 names. Comparing the full listing also
    // catches temporary files left behind, which a check of the outputs alone would miss.
    std::vector<std::string> expected{"fresh", "pointed-to.txt"};
    for (int frame = 1; frame <= frames; ++frame) {
        expected.push_back(FrameName("matte", frame));
        expected.push_back(FrameName("out", frame, "tga"));
        expected.push_back(FrameName("plate", frame));
    }
    // Vectors compare element by element, so the names have to be in sorted order to match the
    // listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_.Entries(), expected);
}

TEST_F(ZqhostRender, OutputCarriesThePlatesDateSoTheSameInputsGiveTheSameBytes) {
    // EXR and TIFF writers stamp the time of writing unless given a date: outputs take the
    // plate's own date, or else the plate file's modification time.
    zqtest::WriteTiffWithDate(At("dated.tif"), OpaqueImage(6, 4, 91), "1999:12:31 23:59:58");
    zqtest::WriteImage(At("undated.png"), OpaqueImage(6, 4, 92));
    zqtest::WriteImage(At("matte.png"), OpaqueImage(6, 4, 93));
    // utimes takes the access time first and the modification time second; both are set to the
    // same moment.
    const timeval times[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03 04:05:06 UTC
    // Done after the file is written, since writing it would set the modification time to the
    // present again.
    ASSERT_EQ(utimes(At("undated.png").c_str(), times), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"dated.tif", "1999:12:31 23:59:58"},
        {"undated.png", "2001:02:03 04:05:06"},
    };
    for (const auto& [plate, date] : cases) {
        // dated.tif was itself written just now, so finding 1999 in its outputs shows that a date
        // stored in the plate goes before the file's own time.
        for (const char* out : {"out.exr", "out.tif"}) {
            ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render({At(plate), "--matte", At("matte.png"), "-o", At(out)})));
            EXPECT_EQ(zqtest::StoredDateTime(At(out)), date) << plate << " into " << out;
        }
    }
}

TEST_F(ZqhostRender, PreviewShowsTheCheckerboardWhereTheKeyMadeTheFrameTransparent) {
    Image8 plate = OpaqueImage(48, 16, 81);
    // The left half stays as MakeImage8 leaves it, and the test relies on its alpha being 0 there.
    Image8 matte = zqtest::MakeImage8(48, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 24; x < 48; ++x) matte.at(x, y, 3) = 255;  // right half keeps the plate
    }
    zqtest::WriteImage(At("plate.png"), plate);
    zqtest::WriteImage(At("matte.png"), matte);
    ASSERT_NO_FATAL_FAILURE(
        ExpectSuccess(Render({At("plate.png"), "--matte", At("matte.png"), "-o", At("out.tif"), "--preview"})));
    // The preview's name is the output's with its extension replaced: out.tif gives
    // out.preview.png.
    const auto preview = zqtest::ReadImage8(At("out.preview.png"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->channels, 3);
    // Columns 0 and 16 lie left of 24, where the keyed alpha is 0 and the checkerboard shows
    // alone. Column 30 further down has full alpha, so the plate's 8-bit colours must appear there
    // unchanged.
    EXPECT_EQ(preview->at(0, 0, 0), 204) << "light square";
    EXPECT_EQ(preview->at(16, 0, 0), 140) << "dark square";
    for (int channel = 0; channel < 3; ++channel) EXPECT_EQ(preview->at(30, 5, channel), plate.at(30, 5, channel));

    // A linear plate's colours are encoded for display (sRGB) in its preview.
    ImageF linearPlate = zqtest::MakeImageF(48, 16);
    const float linear[3] = {0.5f, 0.2f, 0.01f};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 48; ++x) {
            for (int channel = 0; channel < 3; ++channel) linearPlate.at(x, y, channel) = linear[channel];
            linearPlate.at(x, y, 3) = 1.0f;
        }
    }
    zqtest::WriteImage(At("plate.exr"), linearPlate);
    // out.exr leads to the same out.preview.png as the TIFF above, so this render replaces that
    // preview; it has to come after the first one was read.
    ASSERT_NO_FATAL_FAILURE(
        ExpectSuccess(Render({At("plate.exr"), "--matte", At("matte.png"), "-o", At("out.exr"), "--preview"})));
    const auto linearPreview = zqtest::ReadImage8(At("out.preview.png"));
    ASSERT_TRUE(linearPreview);
    for (int channel = 0; channel < 3; ++channel) {
        // This is the power part of the sRGB curve, valid above about 0.0031 linear, and the three
        // test colours are all above that. Linear 0.5 becomes about 0.735, or 187.5 in 8 bits, far
        // enough from the 127.5 of an unencoded value to tell them apart.
        const double display = 1.055 * std::pow(linear[channel], 1.0 / 2.4) - 0.055;
        EXPECT_NEAR(linearPreview->at(30, 5, channel), display * 255.0, 1.0) << "channel " << channel;
    }
}

TEST_F(ZqhostRender, MoviePlateAndMatteAreReadFrameByFrame) {
    const auto ffmpeg = zqtest::FindOnPath("ffmpeg");
    // The movies are made with ffmpeg; without it on the path the test is reported as skipped, not
    // failed, and ends here.
    if (!ffmpeg) GTEST_SKIP() << "needs ffmpeg";
    const int frames = 4;
    for (int frame = 1; frame <= frames; ++frame) {
        zqtest::WriteImage(At(FrameName("src", frame)), OpaqueImage(32, 24, 300 + frame));
        Image8 grey = OpaqueImage(32, 24, 400 + frame);
        // Steps a pixel at a time and copies red into green and blue. The luma weights add up to
        // 1, so a grey pixel's luma is its own value and the expected alpha can be read straight
        // from the matte's red channel.
        for (std::size_t i = 0; i < grey.samples.size(); i += 4)
            grey.samples[i + 1] = grey.samples[i + 2] = grey.samples[i];
        zqtest::WriteImage(At(FrameName("grey", frame)), grey);
    }
    for (const char* stem : {"src", "grey"}) {
        // Lossless RGB, so that the frames read back are the frames written.
        const auto made = zqtest::RunProgram(
            *ffmpeg,
            {"-hide_banner", "-loglevel", "error", "-y", "-framerate", "5", "-start_number", "1", "-i",
             At(std::string(stem) + ".%04d.png"), "-c:v", "ffv1", "-pix_fmt", "bgr0", At(std::string(stem) + ".avi")},
            folder_.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess(
        Render({At("src.avi"), "--matte", At("grey.avi"), "-o", At("out.%04d.png"), "--method", "luma"})));
    // Movie frames are numbered from 1, like the pictures they were made from, so four frames must
    // leave neither an output 0 nor an output 5.
    EXPECT_FALSE(fs::exists(At(FrameName("out", 0))));
    EXPECT_FALSE(fs::exists(At(FrameName("out", frames + 1))));
    for (int frame = 1; frame <= frames; ++frame) {
        // The expected values come from the source pictures and not from the movie, so a frame
        // that was skipped, repeated or shifted by one shows as a mismatch.
        const auto plate = zqtest::ReadImage8(At(FrameName("src", frame)));
        const auto matte = zqtest::ReadImage8(At(FrameName("grey", frame)));
        const auto keyed = zqtest::ReadImage8(At(FrameName("out", frame)));
        ASSERT_TRUE(plate && matte && keyed) << frame;
        for (int y = 0; y < plate->height; ++y) {
            for (int x = 0; x < plate->width; ++x) {
                for (int channel = 0; channel < 3; ++channel) {
                    ASSERT_EQ(keyed->at(x, y, channel), plate->at(x, y, channel)) << frame;
                }
                // Holds exactly because plate and matte are both opaque: 255 x v / 255 = v. The
                // movies' pixel format carries no alpha, so their frames must come back with full
                // alpha for this to be true.
                ASSERT_EQ(keyed->at(x, y, 3), matte->at(x, y, 0)) << "grey luma keys an opaque plate, frame " << frame;
            }
        }
    }
    // --frames picks movie frames by number; frames past the end are refused before rendering.
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess(Render(
        {At("src.avi"), "--matte", At("grey.avi"), "-o", At("part.%d.png"), "--method", "luma", "--frames", "3"})));
    // Picking frame 3 by itself must give the same bytes as reaching it in the full run, which
    // would fail if the reader landed on a neighbouring frame.
    EXPECT_EQ(zqtest::FileBytes(At("part.3.png")), zqtest::FileBytes(At(FrameName("out", 3))));
    EXPECT_FALSE(fs::exists(At("part.1.png")));
    // Frames 3 and 4 exist and 5 does not. The missing late.3.png below shows that the range was
    // checked as a whole before the first output was written, not frame by frame.
    const auto pastTheEnd =
        Render({At("src.avi"), "--matte", At("grey.avi"), "-o", At("late.%d.png"), "--frames", "3-5"});
    EXPECT_EQ(pastTheEnd.exitCode, 1);
    EXPECT_NE(pastTheEnd.err.find("the plate has no frame 5: '" + At("src.avi") + "' frame 5 is missing"),
              std::string::npos)
        << pastTheEnd.err;
    EXPECT_FALSE(fs::exists(At("late.3.png")));
}

TEST_F(ZqhostRender, ReportsOneLineSummaryWhenNotOnATerminal) {
    zqtest::WriteImage(At("plate.png"), OpaqueImage(4, 4, 1));
    zqtest::WriteImage(At("matte.png"), OpaqueImage(4, 4, 2));
    const auto result = Render({At("plate.png"), "--matte", At("matte.png"), "-o", At("out.png")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Counting newlines covers both halves of the rule: one line, and that line ended. The
    // program's output is captured here, so it is not writing to a terminal.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_NE(result.out.find("keyed 1 frame in "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(At("out.png")), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "") << "no progress bar off a terminal";
}

TEST(ZqhostHelp, TopLevelAndRenderHelpInTheUsualStyle) {
    zqtest::ScratchFolder folder;
    // Help that was asked for counts as success and goes to standard output, hence the exit code
    // of 0 and the search in out instead of err.
    const auto top = zqtest::RunZqhost({"--help"}, folder.path());
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("usage: zqhost <command>"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("render"), std::string::npos);
    const auto render = zqtest::RunZqhost({"render", "--help"}, folder.path());
    EXPECT_EQ(render.exitCode, 0);
    for (const char* text :
         {"usage: zqhost render INPUT --matte MATTE -o OUTPUT [options]", "--method alpha|luma", "--reverse",
          "--frames", "--format CODE", "--jobs N", "--preview", "--module PATH", "exit codes:"}) {
        // EXPECT lets the loop go on, so one run lists each option the help text lacks.
        EXPECT_NE(render.out.find(text), std::string::npos) << text;
    }
    const auto demo = zqtest::RunZqhost({"demo", "--help"}, folder.path());
    EXPECT_EQ(demo.exitCode, 0);
    EXPECT_NE(demo.out.find("usage: zqhost demo"), std::string::npos);
}

TEST(ZqhostDemo, WritesTheFourKeysAndPreviewsWithTheMatteCentred) {
    zqtest::ScratchFolder folder;
    const auto result = zqtest::RunZqhost({"demo", "--out", folder / "demo"}, folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto plate = zqtest::ReadImage8(folder / "demo/plate.png");
    const auto matte = zqtest::ReadImage8(folder / "demo/matte.png");
    ASSERT_TRUE(plate && matte);
    // With equal widths the horizontal offset would be 0 and the comparison below would say little
    // about centring.
    ASSERT_NE(plate->width, matte->width);
    const int dx = (plate->width - matte->width) / 2;
    const int dy = (plate->height - matte->height) / 2;
    struct Case {
        const char* name;
        Method method;
        bool reverse;
    };
    // The names are those the demo gives its files; together they cover both methods in both
    // directions.
    const Case cases[] = {
        {"keyed-alpha", Method::Alpha, false},
        {"keyed-alpha-reversed", Method::Alpha, true},
        {"keyed-luma", Method::Luma, false},
        {"keyed-luma-reversed", Method::Luma, true},
    };
    for (const auto& c : cases) {
        const std::string path = folder / (std::string("demo/") + c.name + ".png");
        const std::string previewPath = folder / (std::string("demo/") + c.name + ".preview.png");
        // The two searches are independent: keyed-alpha.png is not contained in
        // keyed-alpha.preview.png or in keyed-alpha-reversed.png, so one name cannot stand in for
        // another.
        EXPECT_NE(result.out.find(path), std::string::npos) << "the summary names " << path;
        EXPECT_NE(result.out.find(previewPath), std::string::npos) << "the summary names " << previewPath;
        EXPECT_TRUE(zqtest::ReadImage8(previewPath)) << previewPath;
        const auto keyed = zqtest::ReadImage8(path);
        ASSERT_TRUE(keyed) << path;
        // Checks every third pixel in each direction, which keeps the string building and
        // comparisons down and still reaches across the frame.
        for (int y = 0; y < plate->height; y += 3) {
            for (int x = 0; x < plate->width; x += 3) {
                const int mx = x - dx;
                const int my = y - dy;
                const bool covered = mx >= 0 && my >= 0 && mx < matte->width && my < matte->height;
                // Where the matte does not reach, MatteFactor must not be called, as its
                // coordinates would be out of range; a transparent pixel's factor is used instead,
                // 0 or 1 when reversed.
                const double factor =
                    covered ? MatteFactor(*matte, mx, my, c.method, c.reverse) : (c.reverse ? 1.0 : 0.0);
                // Multiplying by 255 and not by the plate's own alpha takes the demo plate to be
                // opaque; a demo plate with transparency would need its alpha here.
                ExpectAlphaNear(keyed->at(x, y, 3), 255.0 * factor, 0.02,
                                std::string(c.name) + " at " + std::to_string(x) + "," + std::to_string(y));
            }
        }
    }
}

}  // namespace
