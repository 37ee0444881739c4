// Frames keyed through the frei0r plug-in: the same bytes zqhost's driver of the module renders
// from the same frames, the effect's rules seen in the output, and no matte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/frei0r_plugin.h"

namespace {

using zqhost::KeyMethod;
using zqtest::BgraFrame;
using zqtest::Frei0rInstance;
using zqtest::Frei0rPlugin;

struct Setting {
    KeyMethod method;
    bool reverse;
    const char* word;
};
constexpr Setting kSettings[] = {
    {KeyMethod::Alpha, false, "alpha"},
    {KeyMethod::Alpha, true, "alpha"},
    {KeyMethod::Luma, false, "luma"},
    {KeyMethod::Luma, true, "luma"},
};

std::string Describe(const Setting& setting) {
    return std::string(setting.word) + (setting.reverse ? ", reversed" : "");
}

BgraFrame Keyed(const Frei0rInstance& instance, const BgraFrame& plate, const BgraFrame* matte, double time = 0.0) {
    BgraFrame output(plate.width, plate.height);
    std::fill(output.pixels.begin(), output.pixels.end(), 0xDEADBEEFu);  // every byte must be written
    instance.Update2(time, plate.pixels, matte != nullptr ? matte->pixels.data() : nullptr, output.pixels);
    return output;
}

BgraFrame Keyed(const Frei0rPlugin& plugin, const Setting& setting, const BgraFrame& plate, const BgraFrame& matte) {
    const Frei0rInstance instance(plugin, plate.width, plate.height);
    instance.SetMethod(setting.word);
    instance.SetReverse(setting.reverse ? 1.0 : 0.0);
    return Keyed(instance, plate, &matte);
}

// Frames of many sizes, frei0r's multiples of 8 and others (MLT passes any size), with every
// 8-bit value in every channel of the larger ones.
TEST(Frei0rRender, KeyedFramesEqualZqhostsForBothMethodsPlainAndReversed) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    struct Size {
        std::int32_t width;
        std::int32_t height;
    };
    for (const Size size : {Size{64, 48}, Size{1, 1}, Size{7, 3}, Size{33, 17}, Size{256, 2}}) {
        const BgraFrame plate = zqtest::NoiseFrame(size.width, size.height, 11);
        const BgraFrame matte = zqtest::NoiseFrame(size.width, size.height, 12);
        for (const Setting& setting : kSettings) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " + Describe(setting));
            const BgraFrame expected =
                zqtest::KeyedByZqhost(zqtest::ModulePath(), plate, matte, setting.method, setting.reverse);
            EXPECT_EQ(zqtest::FirstDifference(Keyed(plugin, setting, plate, matte), expected), "");
        }
    }
}

// The effect's rules, seen without a second host: the colours are the plate's, and the alpha is
// the plate's times the matte's factor, for mattes whose factor is exactly 0 or 1.
TEST(Frei0rRender, ColoursAreThePlatesAndAlphaFollowsTheMattesFactor) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const BgraFrame plate = zqtest::NoiseFrame(32, 16, 5);
    struct Case {
        Setting setting;
        std::uint8_t matteGrey;
        std::uint8_t matteAlpha;
        bool keepsAlpha;  // the factor is 1: the plate's alpha; otherwise 0
    };
    const Case cases[] = {
        {kSettings[0], 128, 255, true}, {kSettings[0], 128, 0, false},   {kSettings[1], 128, 255, false},
        {kSettings[1], 128, 0, true},   {kSettings[2], 255, 255, true},  {kSettings[2], 0, 255, false},
        {kSettings[2], 255, 0, false},  {kSettings[3], 255, 255, false}, {kSettings[3], 0, 255, true},
        {kSettings[3], 255, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.setting) + ", matte grey " + std::to_string(c.matteGrey) + " alpha " +
                     std::to_string(c.matteAlpha));
        const BgraFrame matte = zqtest::UniformFrame(32, 16, c.matteGrey, c.matteGrey, c.matteGrey, c.matteAlpha);
        const BgraFrame keyed = Keyed(plugin, c.setting, plate, matte);
        BgraFrame expected = plate;
        for (std::size_t p = 0; p < expected.pixels.size(); ++p) {
            if (!c.keepsAlpha) expected.bytes()[p * 4 + 3] = 0;
        }
        EXPECT_EQ(zqtest::FirstDifference(keyed, expected), "");
    }
}

TEST(Frei0rRender, WithoutAMatteThePlatePassesUnchanged) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const BgraFrame plate = zqtest::NoiseFrame(24, 8, 3);
    const Frei0rInstance instance(plugin, 24, 8);
    instance.SetMethod("luma");
    EXPECT_EQ(zqtest::FirstDifference(Keyed(instance, plate, nullptr), plate), "");

    // A host that calls the one-input update on a mixer gets the plate too.
    BgraFrame output(24, 8);
    plugin.update(instance.get(), 0.0, plate.pixels.data(), output.pixels.data());
    EXPECT_EQ(zqtest::FirstDifference(output, plate), "");
}

TEST(Frei0rRender, NoPlateOrNoOutputDoesNothing) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const BgraFrame frame = zqtest::NoiseFrame(8, 8, 4);
    BgraFrame output = zqtest::UniformFrame(8, 8, 1, 2, 3, 4);
    const BgraFrame untouched = output;
    const Frei0rInstance instance(plugin, 8, 8);
    plugin.update2(instance.get(), 0.0, nullptr, frame.pixels.data(), nullptr, output.pixels.data());
    plugin.update2(instance.get(), 0.0, frame.pixels.data(), frame.pixels.data(), nullptr, nullptr);
    plugin.update2(nullptr, 0.0, frame.pixels.data(), frame.pixels.data(), nullptr, output.pixels.data());
    EXPECT_EQ(zqtest::FirstDifference(output, untouched), "");
}

// Settings changed between frames apply from the next frame on, in the same instance.
TEST(Frei0rRender, SettingsChangedBetweenFramesApplyToTheNextFrame) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const BgraFrame plate = zqtest::NoiseFrame(40, 10, 21);
    const BgraFrame matte = zqtest::NoiseFrame(40, 10, 22);
    const Frei0rInstance instance(plugin, 40, 10);
    double time = 0.0;
    for (const Setting& setting : {kSettings[3], kSettings[0], kSettings[2], kSettings[1]}) {
        SCOPED_TRACE(Describe(setting));
        instance.SetMethod(setting.word);
        instance.SetReverse(setting.reverse ? 1.0 : 0.0);
        const BgraFrame expected =
            zqtest::KeyedByZqhost(zqtest::ModulePath(), plate, matte, setting.method, setting.reverse);
        EXPECT_EQ(zqtest::FirstDifference(Keyed(instance, plate, &matte, time), expected), "");
        time += 0.04;
    }
}

}  // namespace
