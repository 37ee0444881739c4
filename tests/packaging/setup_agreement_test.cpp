// Three values stand both in the property list the module carries and in what the module does at
// run time: the version and the flags global setup reports, and the name of its one export. The
// list is read from the built module as zqhost reads it before loading a module (on Windows the
// "PIPL" resource of a data-file load; on Linux the ".zqpipl" section), and the run-time values
// come from a real global setup through the host stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "host/effect_main.h"
#include "ostrel/host.h"
#include "ostrel/module.h"
#include "resources/property_list.h"
#include "tools/zqhost/module_files/elf_file.h"
#include "tools/zqhost/module_files/module_file.h"
#include "tools/zqhost/module_files/property_list.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

#if defined(_WIN32)

// The export by `name` resolves, and it is the one at ordinal 1.
void ExpectExported(const std::string& name) {
    HMODULE module = LoadLibraryExA(ZQ_MODULE_PATH, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    const FARPROC byName = GetProcAddress(module, name.c_str());
    EXPECT_NE(byName, nullptr);
    EXPECT_EQ(byName, GetProcAddress(module, MAKEINTRESOURCEA(1)));
    FreeLibrary(module);
}

#else

Bytes ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The export by `name` resolves, and it is the only symbol the module defines for others.
void ExpectExported(const std::string& name) {
    EXPECT_EQ(zqhost::ReadElf(ReadFile(ZQ_MODULE_PATH)).definedDynamicSymbols, std::vector<std::string>{name});
    void* module = dlopen(ZQ_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_NE(dlsym(module, name.c_str()), nullptr);
    dlclose(module);
}

#endif

Bytes CarriedPropertyList() {
    std::string problem;
    const auto bytes = zqhost::ReadPropertyList(ZQ_MODULE_PATH, problem);
    EXPECT_TRUE(bytes.has_value()) << problem;
    return bytes ? *bytes : Bytes{};
}

Bytes DataOf(const zqhost::DecodedPropertyList& list, const std::string& key) {
    for (const zqhost::DecodedProperty& property : list.properties) {
        if (property.key == key) return property.data;
    }
    ADD_FAILURE() << "no property " << key;
    return {};
}

Bytes BytesAt(const void* record, std::size_t offset, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(record) + offset;
    return {bytes, bytes + size};
}

TEST(PropertyListAgreesWithRunTime, ModuleCarriesTheCompiledList) {
    const Bytes carried = CarriedPropertyList();
    EXPECT_EQ(carried, Bytes(zq::pipl::kPropertyList.begin(), zq::pipl::kPropertyList.end()));
}

TEST(PropertyListAgreesWithRunTime, VersionAndFlagsEqualWhatGlobalSetupReports) {
    const zqhost::DecodedPropertyList list = zqhost::DecodePropertyList(CarriedPropertyList());
    ASSERT_EQ(list.error, "");

    ostrel::Module module(ZQ_MODULE_PATH);
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    ASSERT_EQ(host.Call(module.entry(), zq::kCmdGlobalSetup, instance, nullptr), 0);

    // The host hands global setup a response whose flags word is clear, so after a setup with
    // every suite present the word holds the effect's flags alone.
    EXPECT_EQ(DataOf(list, "eVER"), BytesAt(&instance.response, 0, 4));
    EXPECT_EQ(DataOf(list, "eGLO"), BytesAt(&instance.response, 96, 4));

    EXPECT_EQ(host.Call(module.entry(), zq::kCmdGlobalTeardown, instance, nullptr), 0);
}

TEST(PropertyListAgreesWithRunTime, EntryPointNameIsTheModulesOneExport) {
    const auto name = zqhost::EntryPointName(zqhost::DecodePropertyList(CarriedPropertyList()));
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "EffectMain");
    ExpectExported(*name);
}

}  // namespace
