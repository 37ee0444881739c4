// What the frei0r plug-in declares to its host: its identity, colour model and parameters, with
// the labels the effect module itself declares.
#include <gtest/gtest.h>

#include <string>

#include "host/effect_main.h"
#include "ostrel/host.h"
#include "ostrel/module.h"
#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/frei0r_plugin.h"
#include "tools/frei0r/keyer_entry_points.h"

namespace {

using zqtest::Frei0rPlugin;

// Queries the plug-in's description of itself without constructing an instance or rendering a
// frame. Each test loads the plug-in anew and asks at once, with no call to init, so the answers
// must be there right after loading. The checks run from the identity through the parameter
// records and indices outside them to a comparison with the labels the effect module declares
// under ostrel's host, and end with symbols that must stay hidden.
TEST(Frei0rDeclarations, PluginInfoNamesAMixerOfBgraFramesWithTwoParameters) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    f0r_plugin_info_t info{};
    plugin.getPluginInfo(&info);
    EXPECT_STREQ(info.name, "Zadir Ozere Zod");
    EXPECT_STREQ(info.author, "Zadir Ozere Zod Project");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_MIXER2);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_BGRA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    EXPECT_EQ(info.major_version, 1);
    EXPECT_EQ(info.minor_version, 0);
    EXPECT_EQ(info.num_params, 2);
    // Stops the test here, since building a std::string from null below is undefined.
    ASSERT_NE(info.explanation, nullptr);
    EXPECT_NE(std::string(info.explanation).find("matte"), std::string::npos);
}

TEST(Frei0rDeclarations, ParametersAreMethodAsStringAndReverseAsBool) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    struct Expected {
        int index;
        const char* name;
        int type;
    };
    // The order matters as well as the names: Frei0rInstance sets and reads method at index 0 and
    // reverse at index 1.
    for (const Expected& expected : {Expected{0, "method", F0R_PARAM_STRING}, Expected{1, "reverse", F0R_PARAM_BOOL}}) {
        SCOPED_TRACE(expected.name);
        f0r_param_info_t info{};
        plugin.getParamInfo(&info, expected.index);
        EXPECT_STREQ(info.name, expected.name);
        EXPECT_EQ(info.type, expected.type);
        EXPECT_NE(info.explanation, nullptr);
    }
}

TEST(Frei0rDeclarations, IndicesOutsideTheParametersLeaveTheInfoAlone) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    // -1 and 2 lie just outside the valid indices 0 and 1.
    for (const int index : {-1, 2, 1000}) {
        f0r_param_info_t info{"untouched", 99, "untouched"};
        plugin.getParamInfo(&info, index);
        EXPECT_STREQ(info.name, "untouched") << index;
        EXPECT_EQ(info.type, 99) << index;
    }
    plugin.getParamInfo(nullptr, 0);  // a host passing no record gets nothing, not a crash
}

// The explanations carry the labels the module's parameter setup declares, so a user of either
// host reads the same words.
TEST(Frei0rDeclarations, ExplanationsCarryTheLabelsTheModuleDeclares) {
    const ostrel::Module module(zqtest::ModulePath());
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    zq::ImageBuffer noImage{};
    // Global setup runs before parameter setup, and the declarations are read before teardown.
    ASSERT_EQ(host.Call(module.entry(), zq::kCmdGlobalSetup, instance, &noImage), 0);
    ASSERT_EQ(host.Call(module.entry(), zq::kCmdParamSetup, instance, &noImage), 0);
    const std::vector<zq::ParamRecord> declared = host.DeclaredParams();
    const std::vector<std::string> choices = host.DeclaredChoices();
    host.Call(module.entry(), zq::kCmdGlobalTeardown, instance, &noImage);
    // Three records for two frei0r parameters: record 0 is passed over, so frei0r index 0 matches
    // record 1 and index 1 matches record 2.
    ASSERT_EQ(declared.size(), 3u);
    ASSERT_EQ(choices.size(), 1u);
    const std::string methodLabel = declared[1].name;
    const std::string reverseLabel = declared[2].name;
    // Both choices come in one text split by a bar: "A|B" has it at 1, giving "A" from substr(0,
    // 1) and "B" from substr(2). Without a bar, npos + 1 wraps to 0 and both become the whole
    // text.
    const std::string firstChoice = choices[0].substr(0, choices[0].find('|'));
    const std::string secondChoice = choices[0].substr(choices[0].find('|') + 1);

    const Frei0rPlugin plugin(zqtest::PluginPath());
    f0r_param_info_t method{};
    f0r_param_info_t reverse{};
    plugin.getParamInfo(&method, 0);
    plugin.getParamInfo(&reverse, 1);
    const std::string methodText = method.explanation;
    // rfind from position 0 can match only at the start, so the text must begin with the label;
    // more may follow, unlike the reverse text, which must equal its label.
    EXPECT_EQ(methodText.rfind(methodLabel, 0), 0u) << methodText;
    EXPECT_NE(methodText.find("alpha (" + firstChoice + ")"), std::string::npos) << methodText;
    EXPECT_NE(methodText.find("luma (" + secondChoice + ")"), std::string::npos) << methodText;
    EXPECT_EQ(std::string(reverse.explanation), reverseLabel);
}

// Only the frei0r functions leave the plug-in, and only its table of entry points leaves the
// keyer: neither the module's entry point nor anything of the host stand-in linked into it, and
// no frei0r name that would make a host scanning the build's folder take the keyer for a plug-in.
TEST(Frei0rDeclarations, ExportsNothingButTheFrei0rFunctions) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    void* keyer = dlopen(zqtest::BuiltFile(zqfrei0r::kKeyerFileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(keyer, nullptr) << dlerror();
    const char* hidden[] = {"EffectMain", "_ZN6ostrel4HostC1Ev", "_ZN6ostrel12RunWithStackERKSt8functionIFvvEEm",
                            "_ZN8zqfrei0r15MatteTransition6CreateEjjNSt7__cxx1112basic_stringIcSt11char_"
                            "traitsIcESaIcEEE"};
    for (const char* name : hidden) {
        EXPECT_EQ(dlsym(plugin.handle(), name), nullptr) << name;
        EXPECT_EQ(dlsym(keyer, name), nullptr) << name;
    }
    for (const char* name : {"f0r_init", "f0r_get_plugin_info", "f0r_construct", "f0r_update2"}) {
        EXPECT_EQ(dlsym(keyer, name), nullptr) << name;
    }
    EXPECT_EQ(dlsym(plugin.handle(), zqfrei0r::kKeyerEntryName), nullptr);
    EXPECT_NE(dlsym(keyer, zqfrei0r::kKeyerEntryName), nullptr);
    dlclose(keyer);
}

}  // namespace
