// The module driver in-process: setup, render and teardown through EffectMain with the real
// module, and the failures of modules that are not what they should be.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ostrel/module.h"
#include "ostrel/stack_thread.h"
#include "tools/zqhost/keyer.h"

namespace zqhost {
namespace {

// Sets the variable for the whole process, replacing an earlier value (the 1 given to setenv).
// Nothing restores it, so tests that run later in the same process see it too.
void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

// Fills every byte from its index and the seed, so neighbouring bytes differ and two seeds give
// different pictures: seed 1 starts 7, 36, 65 and seed 2 starts 14, 43, 72.
Picture PictureOf(std::int32_t width, std::int32_t height, std::uint8_t seed) {
    Picture picture(width, height, SampleType::UInt8);
    for (std::size_t i = 0; i < picture.bytes.size(); ++i) {
        picture.bytes[i] = static_cast<std::uint8_t>((i * 29 + seed * 7) % 256);
    }
    return picture;
}

TEST(ZqhostKeyer, KeysThroughTheRealModuleFromSeveralInstances) {
    ostrel::RunWithStack([] {
        Keyer keyer(ZQ_MODULE_PATH);
        EXPECT_TRUE(keyer.setupWarnings().empty());
        const Picture plate = PictureOf(9, 4, 1);
        const Picture matte = PictureOf(9, 4, 2);
        ostrel::EffectInstance first = keyer.NewInstance();
        ostrel::EffectInstance second = keyer.NewInstance();
        // Returning to the first instance after the second has rendered would show state leaking
        // between them.
        for (ostrel::EffectInstance* instance : {&first, &second, &first}) {
            const Picture keyed = KeyPicture(keyer, *instance, plate, matte, zq::MakePixelFormatCode("bgra"),
                                             {KeyMethod::Alpha, false}, 3);
            ASSERT_EQ(keyed.width, plate.width);
            for (std::size_t i = 0; i < keyed.bytes.size(); ++i) {
                if (i % 4 != kAlpha) {
                    ASSERT_EQ(keyed.bytes[i], plate.bytes[i]) << i;
                    continue;
                }
                const double exact = plate.bytes[i] * (matte.bytes[i] / 255.0);
                // Rounding to the nearest integer is at most 0.5 off, and the extra 0.01 absorbs
                // floating-point error. Plate 94 and matte 101 give 37.23, so 37 passes and 38
                // does not.
                ASSERT_LE(std::abs(keyed.bytes[i] - exact), 0.51) << i;
            }
        }
    });
}

TEST(ZqhostKeyer, ModuleWithoutEffectMainIsRefusedByName) {
    try {
        Keyer keyer(ZQ_NO_ENTRY_MODULE_PATH);
        FAIL() << "loaded a module without EffectMain";
    } catch (const ostrel::ModuleError& error) {
        EXPECT_NE(std::string(error.what()).find("EffectMain"), std::string::npos) << error.what();
    }
}

TEST(ZqhostKeyer, RenderErrorCarriesTheCodeAndTheEffectsMessage) {
    // Set before the module is loaded, so the value is in place whenever the module reads it.
    SetEnvironment("ZQ_FAIL_FROM_TIME", "0");
    ostrel::RunWithStack([] {
        Keyer keyer(ZQ_FAILING_MODULE_PATH);
        ostrel::EffectInstance instance = keyer.NewInstance();
        const Picture frame = PictureOf(2, 2, 3);
        try {
            KeyPicture(keyer, instance, frame, frame, zq::kWorkingPixelFormat, {}, 12);
            // Leaves only the lambda, as every fatal assertion in here does.
            FAIL() << "the render error was not reported";
        } catch (const EffectError& error) {
            EXPECT_EQ(error.code(), 1234);
            EXPECT_EQ(error.effectMessage(), "fake render failure");
            EXPECT_STREQ(error.what(), "the effect's render of frame 12 returned error 1234: \"fake render failure\"");
        }
    });
}

TEST(ZqhostKeyer, ResponseMessageOnlyWhenTheFlagIsSet) {
    zq::EffectResponse response{};
    std::snprintf(response.message, sizeof response.message, "left over");
    // The buffer holds text but the flags are zero, so the text must be ignored.
    EXPECT_EQ(ResponseMessage(response), "");
    response.flags = zq::kResponseFlagMessage;
    EXPECT_EQ(ResponseMessage(response), "left over");
    // Overwrites the last byte too, leaving no NUL to stop at; the result must then be exactly as
    // long as the buffer.
    std::memset(response.message, 'x', sizeof response.message);
    EXPECT_EQ(ResponseMessage(response).size(), sizeof response.message) << "an unterminated buffer stays inside";
}

}  // namespace
}  // namespace zqhost
