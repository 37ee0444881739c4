// The module driver in-process: setup, render and teardown through EffectMain with the real
// module, and the failures of modules that are not what they should be.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel/module.h"
#include "ostrel/stack_thread.h"
#include "tools/zqhost/commands/cli.h"
#include "tools/zqhost/driver/keyer.h"

namespace zqhost {
namespace {

// Overwrites a value that is already set, and nothing puts the old one back, so the setting lasts
// for the rest of the process.
void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

// Fills every byte, alpha included, with a repeatable pattern. As 29 is odd, any 256 consecutive
// bytes all differ. The seed shifts the whole pattern by 7 per step: byte 3 is 94 for seed 1 and
// 101 for seed 2.
Picture PictureOf(std::int32_t width, std::int32_t height, std::uint8_t seed) {
    Picture picture(width, height, SampleType::UInt8);
    for (std::size_t i = 0; i < picture.bytes.size(); ++i) {
        picture.bytes[i] = static_cast<std::uint8_t>((i * 29 + seed * 7) % 256);
    }
    return picture;
}

TEST(ZqhostKeyer, KeysThroughTheRealModuleFromSeveralInstances) {
    // A failed ASSERT inside the lambda returns from the lambda only, not from the test body.
    ostrel::RunWithStack([] {
        Keyer keyer(ZQ_MODULE_PATH);
        EXPECT_TRUE(keyer.setupWarnings().empty());
        const Picture plate = PictureOf(9, 4, 1);
        const Picture matte = PictureOf(9, 4, 2);
        ostrel::EffectInstance first = keyer.NewInstance();
        ostrel::EffectInstance second = keyer.NewInstance();
        // The first instance renders again after the second, so state leaking from one instance to
        // the other would show as wrong bytes in the third pass.
        for (ostrel::EffectInstance* instance : {&first, &second, &first}) {
            const Picture keyed = KeyPicture(keyer, *instance, plate, matte, zq::MakePixelFormatCode("bgra"),
                                             {KeyMethod::Alpha, false}, 3);
            ASSERT_EQ(keyed.width, plate.width);
            for (std::size_t i = 0; i < keyed.bytes.size(); ++i) {
                // Colour must come through untouched, since the key changes nothing but alpha.
                if (i % 4 != kAlpha) {
                    ASSERT_EQ(keyed.bytes[i], plate.bytes[i]) << i;
                    continue;
                }
                const double exact = plate.bytes[i] * (matte.bytes[i] / 255.0);
                // Allows rounding to the nearest integer, with a little slack for an exact half.
                // At byte 3 the plate holds 94 and the matte 101, so the exact value is 94 * 101 /
                // 255 = 37.23: 37 passes and 38, off by 0.77, does not.
                ASSERT_LE(std::abs(keyed.bytes[i] - exact), 0.51) << i;
            }
        }
    });
}

// zqhost keys each frame into the plate's own image. In every format, for every key, and for a
// working-format frame large enough that the effect stores its rows past the caches, that gives
// the very bytes a separate output gets; a smaller matte leaves margins the key makes clear.
TEST(ZqhostKeyer, KeyingIntoThePlatesOwnImageGivesTheBytesOfASeparateOutput) {
    struct Case {
        const char* format;
        std::int32_t width, height;
    };
    std::vector<Case> cases;
    for (const char* format :
         {"VUya", "vUYa", "BGra", "ARgb", "Vuya", "Bgra", "Argb", "vuya", "VUYA", "argb", "bgra"}) {
        cases.push_back({format, 37, 5});
    }
    // The large frame is added once, in the working format, because each case is rendered eight
    // times: four settings, two outputs.
    cases.push_back({"VUya", 1100, 1000});
    ostrel::RunWithStack([&] {
        Keyer keyer(ZQ_MODULE_PATH);
        ostrel::EffectInstance instance = keyer.NewInstance();
        for (const Case& c : cases) {
            const zq::PixelFormatCode format = *ParsePixelFormat(c.format);
            const Picture plate = PictureOf(c.width, c.height, 3);
            // The matte is 6 columns narrower and 2 rows shorter than the plate, 31 by 3 for the
            // 37 by 5 cases, which gives the margins.
            const ostrel::HostImage matte = ToHostImage(PictureOf(c.width - 6, c.height - 2, 4), format);
            for (const KeySettings settings :
                 {KeySettings{KeyMethod::Alpha, false}, KeySettings{KeyMethod::Alpha, true},
                  KeySettings{KeyMethod::Luma, false}, KeySettings{KeyMethod::Luma, true}}) {
                SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + " method " +
                             std::to_string(static_cast<int>(settings.method)) + (settings.reverse ? " reversed" : ""));
                // Built anew for every setting, because the second render below overwrites it with
                // the keyed result.
                ostrel::HostImage input = ToHostImage(plate, format);
                ostrel::HostImage matteImage = matte;
                ostrel::HostImage separate({format, c.width, c.height, 0, false});
                // The separate render has to come first: once the in-place render has run, input
                // no longer holds the plate.
                keyer.Render(instance, input, matteImage, separate, settings, 1);
                keyer.Render(instance, input, matteImage, input, settings, 1);
                for (std::int32_t y = 0; y < c.height; ++y) {
                    ASSERT_EQ(std::memcmp(input.row(y), separate.row(y), input.rowLength()), 0) << "row " << y;
                }
            }
        }
    });
}

// The constructor itself must throw, before any instance is made or frame rendered.
TEST(ZqhostKeyer, ModuleWithoutEffectMainIsRefusedByName) {
    try {
        Keyer keyer(ZQ_NO_ENTRY_MODULE_PATH);
        FAIL() << "loaded a module without EffectMain";
    } catch (const ostrel::ModuleError& error) {
        EXPECT_NE(std::string(error.what()).find("EffectMain"), std::string::npos) << error.what();
    }
}

TEST(ZqhostKeyer, RenderErrorCarriesTheCodeAndTheEffectsMessage) {
    // The failing module reads this variable at each render and fails from that time on, so 0
    // makes frame 12 fail whatever the surrounding environment had set.
    SetEnvironment("ZQ_FAIL_FROM_TIME", "0");
    ostrel::RunWithStack([] {
        Keyer keyer(ZQ_FAILING_MODULE_PATH);
        ostrel::EffectInstance instance = keyer.NewInstance();
        const Picture frame = PictureOf(2, 2, 3);
        try {
            // One picture serves as both plate and matte, since the module returns its error
            // without reading pixels. The 12 comes back in the message checked below.
            KeyPicture(keyer, instance, frame, frame, zq::kWorkingPixelFormat, {}, 12);
            FAIL() << "the render error was not reported";
        } catch (const EffectError& error) {
            EXPECT_EQ(error.code(), 1234);
            // The module's text is kept bare here, while what() puts it in quotes after the frame
            // and code.
            EXPECT_EQ(error.effectMessage(), "fake render failure");
            EXPECT_STREQ(error.what(), "the effect's render of frame 12 returned error 1234: \"fake render failure\"");
        }
    });
}

TEST(ZqhostKeyer, ResponseMessageOnlyWhenTheFlagIsSet) {
    zq::EffectResponse response{};
    // The flags are still zero from the value initialisation, so this text stands for stale bytes
    // that must not be reported.
    std::snprintf(response.message, sizeof response.message, "left over");
    EXPECT_EQ(ResponseMessage(response), "");
    response.flags = zq::kResponseFlagMessage;
    EXPECT_EQ(ResponseMessage(response), "left over");
    // Leaves no terminating NUL anywhere in the array, so a reader that searched for one without a
    // bound would run past its end. The flag set above still applies.
    std::memset(response.message, 'x', sizeof response.message);
    EXPECT_EQ(ResponseMessage(response).size(), sizeof response.message) << "an unterminated buffer stays inside";
}

}  // namespace
}  // namespace zqhost
