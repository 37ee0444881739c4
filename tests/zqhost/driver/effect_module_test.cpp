// zqhost finds a module's entry point as the host does: through the "8664" property of the
// module's property list, read before the module is loaded.
#include <gtest/gtest.h>

#include <string>

#include "tools/zqhost/driver/effect_module.h"

namespace {

// Reduces a load to one string the failure table can search: the ModuleError's text, or "loaded"
// when nothing was thrown. Since "loaded" holds no quoted path, a module that loads unexpectedly
// fails the checks in the case loop. Other exception types are not caught here and fail the test
// themselves.
std::string LoadFailure(const std::string& path) {
    try {
        zqhost::LoadEffectModule(path);
    } catch (const ostrel::ModuleError& error) {
        return error.what();
    }
    return "loaded";
}

TEST(ZqhostEffectModule, TheEntryPointIsTheOneThePropertyListNames) {
    const ostrel::Module effect = zqhost::LoadEffectModule(ZQ_MODULE_PATH);
    EXPECT_EQ(reinterpret_cast<void*>(effect.entry()), effect.ExportByName("EffectMain"));
#if defined(ZQ_RENAMED_ENTRY_MODULE_PATH)
    const ostrel::Module renamed = zqhost::LoadEffectModule(ZQ_RENAMED_ENTRY_MODULE_PATH);
    // Checked first because two failed lookups would both be null, and the comparison below would
    // then pass.
    ASSERT_NE(renamed.entry(), nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(renamed.entry()), renamed.ExportByName("KeyMain"));
#endif
}

TEST(ZqhostEffectModule, FailuresNameTheModuleAndWhatIsWrong) {
    struct Case {
        const char* name;
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {"missing file", std::string(ZQ_SOURCE_DIR) + "/no-such-module.zqx", "cannot load module"},
        {"not a module", std::string(ZQ_SOURCE_DIR) + "/README.md", "cannot load module"},
        {"library without a property list", ZQ_RASTRA_LIBRARY_PATH, "the module carries no property list"},
        {"module without the entry point its list names", ZQ_NO_ENTRY_MODULE_PATH, "does not export EffectMain"},
#if defined(ZQ_UNPLAIN_ENTRY_MODULE_PATH)
        {"list naming an entry point no module exports", ZQ_UNPLAIN_ENTRY_MODULE_PATH,
         R"(names the entry point "Key\x1B[2J", not a plain name)"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = LoadFailure(c.path);
        // The path must stand between single quotes, so a message giving only the file name does
        // not match.
        EXPECT_NE(message.find("'" + c.path + "'"), std::string::npos) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        // The expected text above is a raw string, so its \x1B is four printable characters, while
        // this looks for the single escape byte.
        EXPECT_EQ(message.find('\x1b'), std::string::npos) << "a module's bytes written out raw";
    }
}

}  // namespace
