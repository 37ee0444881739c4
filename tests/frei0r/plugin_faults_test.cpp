// What the frei0r plug-in does when the effect cannot key a frame. Without a keyer or a module
// where it should be, or with a module path from the environment that is refused, it makes no
// instance and says why in one line on standard error, once, so that the host fails the frames
// instead of being handed the plate as if it had been keyed. With a module that then fails (a render
// error, a failed setup, a file that is no module) the output is the plate, never what a failed
// render left, and each instance says why in one line on standard error, once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/frei0r_plugin.h"
#include "tools/frei0r/keyer_loader.h"
#include "tools/frei0r/module_location.h"

namespace {

namespace fs = std::filesystem;
using zqtest::BgraFrame;
using zqtest::Frei0rInstance;
using zqtest::Frei0rPlugin;
using zqtest::ScopedEnvironment;
using zqtest::TempFolder;

constexpr std::int32_t kWidth = 16;
constexpr std::int32_t kHeight = 8;

BgraFrame KeyFrame(const Frei0rInstance& instance, const BgraFrame& plate, double time) {
    const BgraFrame matte = zqtest::NoiseFrame(kWidth, kHeight, 2);
    BgraFrame output = zqtest::UniformFrame(kWidth, kHeight, 9, 9, 9, 9);
    instance.Update2(time, plate.pixels, matte.pixels.data(), output.pixels);
    return output;
}

std::size_t LineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void ExpectOneLineMentioning(const std::string& reported, std::initializer_list<const char*> words) {
    EXPECT_EQ(LineCount(reported), 1u) << reported;
    EXPECT_EQ(reported.rfind("zadir_ozere_zod: ", 0), 0u) << reported;
    for (const char* word : words) EXPECT_NE(reported.find(word), std::string::npos) << word << " in " << reported;
}

// The fixture module writes 0x5A everywhere at time 0 and fails at later times after scribbling
// 0xEE over the output: frames after a fault key again, the faulty ones come out as the plate,
// and only the first fault is reported.
TEST(Frei0rFaults, ARenderErrorLeavesThePlateAndIsReportedOnce) {
    const ScopedEnvironment module(zqfrei0r::kModuleVariable, zqtest::BuiltFile("frei0r_fixture_render_fails.zqx"));
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const Frei0rInstance instance(plugin, kWidth, kHeight);
    const BgraFrame plate = zqtest::NoiseFrame(kWidth, kHeight, 1);
    const BgraFrame rendered = zqtest::UniformFrame(kWidth, kHeight, 0x5A, 0x5A, 0x5A, 0x5A);

    testing::internal::CaptureStderr();
    const BgraFrame first = KeyFrame(instance, plate, 0.0);
    const BgraFrame second = KeyFrame(instance, plate, 0.04);
    const BgraFrame third = KeyFrame(instance, plate, 0.08);
    const BgraFrame fourth = KeyFrame(instance, plate, 0.0);
    const std::string reported = testing::internal::GetCapturedStderr();

    EXPECT_EQ(zqtest::FirstDifference(first, rendered), "");
    EXPECT_EQ(zqtest::FirstDifference(second, plate), "");
    EXPECT_EQ(zqtest::FirstDifference(third, plate), "");
    EXPECT_EQ(zqtest::FirstDifference(fourth, rendered), "");
    ExpectOneLineMentioning(reported, {"returned error 4", "fixture render fault", "as the plate"});
}

TEST(Frei0rFaults, EachInstanceReportsItsOwnFirstFault) {
    const ScopedEnvironment module(zqfrei0r::kModuleVariable, zqtest::BuiltFile("frei0r_fixture_render_fails.zqx"));
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const BgraFrame plate = zqtest::NoiseFrame(kWidth, kHeight, 1);
    testing::internal::CaptureStderr();
    {
        const Frei0rInstance a(plugin, kWidth, kHeight);
        const Frei0rInstance b(plugin, kWidth, kHeight);
        for (const double time : {1.0, 2.0}) {
            KeyFrame(a, plate, time);
            KeyFrame(b, plate, time);
        }
    }
    EXPECT_EQ(LineCount(testing::internal::GetCapturedStderr()), 2u);
}

TEST(Frei0rFaults, AFailedSetupLeavesThePlateAndIsReportedOnce) {
    const ScopedEnvironment module(zqfrei0r::kModuleVariable, zqtest::BuiltFile("frei0r_fixture_refuses_setup.zqx"));
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const Frei0rInstance instance(plugin, kWidth, kHeight);
    const BgraFrame plate = zqtest::NoiseFrame(kWidth, kHeight, 3);
    testing::internal::CaptureStderr();
    const BgraFrame first = KeyFrame(instance, plate, 0.0);
    const BgraFrame second = KeyFrame(instance, plate, 0.0);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zqtest::FirstDifference(first, plate), "");
    EXPECT_EQ(zqtest::FirstDifference(second, plate), "");
    ExpectOneLineMentioning(reported, {"global setup returned error 7", "fixture refuses setup"});
}

// Files that are no effect module: an ELF library without EffectMain, and bytes that are no
// library at all. The loader's complaint is passed on.
TEST(Frei0rFaults, AFileThatIsNoModuleLeavesThePlate) {
    const TempFolder folder;
    fs::copy_file(zqtest::BuiltFile("libKinetra.so"), folder / "no_entry.zqx");
    {
        std::FILE* file = std::fopen((folder / "garbage.zqx").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("not a library", file);
        std::fclose(file);
    }
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const BgraFrame plate = zqtest::NoiseFrame(kWidth, kHeight, 4);
    for (const char* name : {"no_entry.zqx", "garbage.zqx"}) {
        SCOPED_TRACE(name);
        const ScopedEnvironment module(zqfrei0r::kModuleVariable, folder / name);
        const Frei0rInstance instance(plugin, kWidth, kHeight);
        testing::internal::CaptureStderr();
        const BgraFrame keyed = KeyFrame(instance, plate, 0.0);
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(zqtest::FirstDifference(keyed, plate), "");
        ExpectOneLineMentioning(reported, {name, "as the plate"});
    }
}

// Values of ZADIR_OZERE_ZOD_MODULE that are refused before anything is loaded: no instance is
// made. Shell syntax and format directives are only characters of a path here.
TEST(Frei0rFaults, RefusedModuleOverridesMakeNoInstance) {
    const TempFolder folder;
    const std::string library = folder / "module.so";
    fs::copy_file(zqtest::ModulePath(), library);
    struct Case {
        std::string value;
        const char* reason;
    };
    const Case cases[] = {
        {"", "is empty"},
        {"ZQFilterZadirOzereZod.zqx", "is not an absolute path"},
        {"./ZQFilterZadirOzereZod.zqx", "is not an absolute path"},
        {"/no/such/folder/ZQFilterZadirOzereZod.zqx", "cannot be resolved"},
        {"/tmp/$(touch zq-frei0r-pwned)/x.zqx", "cannot be resolved"},
        {"/%s%s%n%x.zqx", "cannot be resolved"},
        {folder.path(), "does not name a regular file"},
        {library, "does not name a .zqx effect module"},
        {"/" + std::string(5000, 'a') + ".zqx", "is too long for a path"},
    };
    const Frei0rPlugin plugin(zqtest::PluginPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 80));
        const ScopedEnvironment module(zqfrei0r::kModuleVariable, c.value);
        testing::internal::CaptureStderr();
        const Frei0rInstance first(plugin, kWidth, kHeight);
        const Frei0rInstance second(plugin, kWidth, kHeight);
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(second.get(), nullptr);
        ExpectOneLineMentioning(reported, {zqfrei0r::kModuleVariable, c.reason, "nothing is keyed"});
    }
    EXPECT_FALSE(fs::exists("zq-frei0r-pwned"));
}

TEST(Frei0rFaults, OverridesResolveToTheCanonicalPathOfTheModule) {
    const TempFolder folder;
    fs::create_symlink(zqtest::ModulePath(), folder / "linked.zqx");
    const zqfrei0r::ModuleLocation viaLink = zqfrei0r::ModuleFromOverride(folder / "linked.zqx");
    EXPECT_EQ(viaLink.error, "");
    EXPECT_EQ(viaLink.path, fs::canonical(zqtest::ModulePath()).string());
    const zqfrei0r::ModuleLocation viaDots =
        zqfrei0r::ModuleFromOverride(fs::path(zqtest::ModulePath()).parent_path().string() + "/../bin/./" +
                                     fs::path(zqtest::ModulePath()).filename().string());
    EXPECT_EQ(viaDots.path, viaLink.path);
}

// Control characters in a refused value are not sent to the terminal.
TEST(Frei0rFaults, RefusedValuesAreShownWithoutControlCharacters) {
    const zqfrei0r::ModuleLocation refused = zqfrei0r::ModuleFromOverride("x\x1b[2J\ny.zqx");
    EXPECT_EQ(refused.path, "");
    EXPECT_EQ(refused.error, std::string(zqfrei0r::kModuleVariable) + "=\"x?[2J?y.zqx\" is not an absolute path");
}

// A copy of the plug-in looks for its keyer in its own folder (the build tree's layout) and then
// in the installed tree's private folder beside it. Without a keyer in either, it makes no
// instance and names both paths, once; a keyer without the module beside it names the module's
// path; with both in either folder (here the keyer, the module and the imaging libraries they load
// linked into it), it keys.
TEST(Frei0rFaults, ThePluginLooksForItsKeyerBesideItselfThenInTheInstalledFolder) {
    struct Layout {
        const char* name;
        const char* pluginFolder;  // under the case's folder
        const char* keyerFolder;
    };
    const Layout layouts[] = {
        {"build tree", "bin", "bin"},
        {"installed tree", "lib/frei0r-1", "lib/zadir-ozere-zod"},
    };
    const BgraFrame plate = zqtest::NoiseFrame(kWidth, kHeight, 6);
    const BgraFrame matte = zqtest::NoiseFrame(kWidth, kHeight, 2);
    const BgraFrame expected =
        zqtest::KeyedByZqhost(zqtest::ModulePath(), plate, matte, zqhost::KeyMethod::Alpha, false);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const TempFolder folder;
        const fs::path plugins = fs::path(folder.path()) / layout.pluginFolder;
        const fs::path keyers = fs::path(folder.path()) / layout.keyerFolder;
        fs::create_directories(plugins);
        fs::create_directories(keyers);
        // A plug-in stays loaded once it has looked for its keyer, so each stage has a copy of
        // its own, in the same folder.
        auto copy = [&](const char* name) {
            const std::string path = (plugins / name).string();
            fs::copy_file(zqtest::PluginPath(), path);
            return path;
        };
        {
            const std::string alone = copy("zadir_ozere_zod.so");
            testing::internal::CaptureStderr();
            for (int load = 0; load < 2; ++load) {  // closed and opened again, as melt does
                const Frei0rPlugin plugin(alone);
                const Frei0rInstance first(plugin, kWidth, kHeight);
                const Frei0rInstance second(plugin, kWidth, kHeight);
                EXPECT_EQ(first.get(), nullptr);
                EXPECT_EQ(second.get(), nullptr);
            }
            const std::string reported = testing::internal::GetCapturedStderr();
            const std::vector<std::string> tried = zqfrei0r::KeyerCandidates(plugins.string());
            ExpectOneLineMentioning(reported, {tried[0].c_str(), tried[1].c_str(), "nothing is keyed"});
            const std::string keyer = (keyers / zqfrei0r::kKeyerFileName).string();
            EXPECT_NE(std::find(tried.begin(), tried.end(), keyer), tried.end()) << keyer;
        }
        // The keyer alone, a copy of its own so that it looks beside itself here.
        fs::copy_file(zqtest::BuiltFile(zqfrei0r::kKeyerFileName), keyers / zqfrei0r::kKeyerFileName);
        {
            const Frei0rPlugin plugin(copy("zadir_ozere_zod-2.so"));
            testing::internal::CaptureStderr();
            const Frei0rInstance instance(plugin, kWidth, kHeight);
            const std::string reported = testing::internal::GetCapturedStderr();
            EXPECT_EQ(instance.get(), nullptr);
            const std::string module = (keyers / "ZQFilterZadirOzereZod.zqx").string();
            ExpectOneLineMentioning(reported, {("no effect module at \"" + module + "\"").c_str()});
        }
        for (const char* name : {"ZQFilterZadirOzereZod.zqx", "libRastra.so", "libSolvane.so", "libKinetra.so"}) {
            fs::create_symlink(zqtest::BuiltFile(name), keyers / name);
        }
        const Frei0rPlugin plugin(copy("zadir_ozere_zod-3.so"));
        const Frei0rInstance instance(plugin, kWidth, kHeight);
        ASSERT_NE(instance.get(), nullptr);
        EXPECT_EQ(zqtest::FirstDifference(KeyFrame(instance, plate, 0.0), expected), "");
    }
}

// A symbolic link to the plug-in in another folder looks for the keyer from the file behind the
// link, and keys.
TEST(Frei0rFaults, ALinkToThePluginLooksFromTheFileBehindIt) {
    const TempFolder folder;
    const std::string link = folder / "zadir_ozere_zod.so";
    fs::create_symlink(zqtest::PluginPath(), link);
    const BgraFrame plate = zqtest::NoiseFrame(kWidth, kHeight, 7);
    const BgraFrame matte = zqtest::NoiseFrame(kWidth, kHeight, 2);
    const Frei0rPlugin plugin(link);
    testing::internal::CaptureStderr();
    const Frei0rInstance instance(plugin, kWidth, kHeight);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(instance.get(), nullptr);
    EXPECT_EQ(zqtest::FirstDifference(
                  KeyFrame(instance, plate, 0.0),
                  zqtest::KeyedByZqhost(zqtest::ModulePath(), plate, matte, zqhost::KeyMethod::Alpha, false)),
              "");
}

}  // namespace
