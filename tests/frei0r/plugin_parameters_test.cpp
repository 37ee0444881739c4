// Parameter values through the frei0r plug-in: how texts and numbers are read, defaults, values
// kept when a value cannot be read, and instance sizes the plug-in refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/frei0r_plugin.h"
#include "tools/frei0r/plugin_info.h"

namespace {

using zqfrei0r::Method;
using zqtest::Frei0rInstance;
using zqtest::Frei0rPlugin;

TEST(Frei0rParameters, MethodTextsNameAlphaOrLuma) {
    struct Case {
        const char* text;
        std::optional<Method> method;
    };
    const Case cases[] = {
        {"alpha", Method::Alpha},    {"luma", Method::Luma},         {"LUMA", Method::Luma},
        {" Alpha\t", Method::Alpha}, {"Matte Alpha", Method::Alpha}, {"matte luma", Method::Luma},
        {"", std::nullopt},          {"lum", std::nullopt},          {"lumax", std::nullopt},
        {"1", std::nullopt},         {"Matte  Luma", std::nullopt},  {"alpha luma", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zqfrei0r::ParseMethod(c.text), c.method) << '"' << c.text << '"';
    }
}

TEST(Frei0rParameters, BoolsAreTrueFromOneHalfUp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        bool set;
    };
    for (const Case c : {Case{0.0, false}, Case{0.4999, false}, Case{0.5, true}, Case{1.0, true}, Case{-1.0, false},
                         Case{7.0, true}, Case{nan, false}}) {
        EXPECT_EQ(zqfrei0r::BoolFromParam(c.value), c.set) << c.value;
    }
}

TEST(Frei0rParameters, TimeInSecondsBecomesMillisecondsWithinThe32BitRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::int32_t last = std::numeric_limits<std::int32_t>::max();
    struct Case {
        double seconds;
        std::int32_t milliseconds;
    };
    for (const Case c :
         {Case{0.0, 0}, Case{0.04, 40}, Case{1.0005, 1001}, Case{0.0004, 0}, Case{-0.04, 0}, Case{std::nan(""), 0},
          Case{-inf, 0}, Case{inf, last}, Case{2147483.647, last}, Case{3.0e6, last}}) {
        EXPECT_EQ(zqfrei0r::MillisecondsOf(c.seconds), c.milliseconds) << c.seconds;
    }
}

TEST(Frei0rParameters, NewInstancesStartWithMatteAlphaNotReversed) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const Frei0rInstance instance(plugin, 16, 8);
    ASSERT_NE(instance.get(), nullptr);
    EXPECT_EQ(instance.Method(), "alpha");
    EXPECT_EQ(instance.Reverse(), 0.0);
}

TEST(Frei0rParameters, ValuesReadBackAsTheyWereUnderstood) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const Frei0rInstance instance(plugin, 16, 8);
    instance.SetMethod("Matte Luma");
    EXPECT_EQ(instance.Method(), "luma");
    instance.SetMethod("alpha");
    EXPECT_EQ(instance.Method(), "alpha");
    for (const double value : {1.0, 0.49, 0.5, 0.0}) {
        instance.SetReverse(value);
        EXPECT_EQ(instance.Reverse(), zqfrei0r::BoolFromParam(value) ? 1.0 : 0.0) << value;
    }
}

// A text that names no method keeps the method in force, and says so once per instance however
// often the host sends it (MLT sets every parameter before every frame).
TEST(Frei0rParameters, AnUnknownMethodKeepsTheLastAndIsReportedOnce) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const Frei0rInstance instance(plugin, 16, 8);
    instance.SetMethod("luma");
    testing::internal::CaptureStderr();
    instance.SetMethod("chroma");
    instance.SetMethod("chroma");
    plugin.setParamValue(instance.get(), nullptr, 0);  // no value at all: ignored
    f0r_param_string none = nullptr;
    plugin.setParamValue(instance.get(), &none, 0);  // a null text: kept, already said
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(instance.Method(), "luma");
    EXPECT_EQ(reported, "zadir_ozere_zod: method must be \"alpha\" or \"luma\"; keeping \"luma\"\n");
}

TEST(Frei0rParameters, IndicesOutsideTheParametersChangeNothing) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const Frei0rInstance instance(plugin, 16, 8);
    double one = 1.0;
    for (const int index : {-1, 2, 99}) {
        plugin.setParamValue(instance.get(), &one, index);
        double untouched = 42.0;
        plugin.getParamValue(instance.get(), &untouched, index);
        EXPECT_EQ(untouched, 42.0) << index;
    }
    plugin.getParamValue(instance.get(), nullptr, 0);
    plugin.setParamValue(nullptr, &one, 1);
    plugin.getParamValue(nullptr, &one, 1);
    EXPECT_EQ(instance.Method(), "alpha");
    EXPECT_EQ(instance.Reverse(), 0.0);
}

// Sizes whose frames cannot be handed to the effect get no instance: a zero side, or rows of
// more than 2^31 - 1 bytes. The largest that fit are accepted (nothing is allocated up front).
TEST(Frei0rParameters, InstancesOnlyForFramesTheEffectCanBeHanded) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    struct Case {
        unsigned width;
        unsigned height;
        bool made;
    };
    const unsigned widest = 2147483647u / 4;
    for (const Case c : {Case{0, 8, false}, Case{8, 0, false}, Case{widest + 1, 8, false}, Case{8, 2147483648u, false},
                         Case{4294967295u, 4294967295u, false}, Case{widest, 1, true}, Case{1, 2147483647u, true},
                         Case{1, 1, true}, Case{1920, 1080, true}}) {
        const f0r_instance_t instance = plugin.construct(c.width, c.height);
        EXPECT_EQ(instance != nullptr, c.made) << c.width << "x" << c.height;
        if (instance != nullptr) plugin.destruct(instance);
    }
}

}  // namespace
