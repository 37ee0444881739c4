// Three values stand both in the property list the module carries and in what the module does at
// run time: the version and the flags global setup reports, and the name of its one export. The
// list is read from the built module's own section, as a host would find it, and the run-time
// values from a real global setup through the host stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/effect_main.h"
#include "ostrel/host.h"
#include "ostrel/module.h"
#include "resources/property_list.h"
#include "tools/zqhost/info_elf.h"
#include "tools/zqhost/info_property_list.h"

namespace {

struct CarriedList {
    std::vector<std::uint8_t> file;
    zqhost::ElfContents elf;
    zqhost::DecodedPropertyList list;
};

CarriedList ReadCarriedList() {
    CarriedList carried;
    std::ifstream in(ZQ_MODULE_PATH, std::ios::binary);
    carried.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    carried.elf = zqhost::ReadElf(carried.file);
    if (auto section = zqhost::SectionBytes(carried.elf, carried.file, zq::pipl::kElfSectionName)) {
        carried.list = zqhost::DecodePropertyList(*section);
    }
    return carried;
}

std::vector<std::uint8_t> DataOf(const zqhost::DecodedPropertyList& list, const std::string& key) {
    for (const zqhost::DecodedProperty& property : list.properties) {
        if (property.key == key) return property.data;
    }
    ADD_FAILURE() << "no property " << key;
    return {};
}

std::vector<std::uint8_t> BytesAt(const void* record, std::size_t offset, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(record) + offset;
    return {bytes, bytes + size};
}

TEST(PropertyListAgreesWithRunTime, VersionAndFlagsEqualWhatGlobalSetupReports) {
    const CarriedList carried = ReadCarriedList();
    ASSERT_TRUE(carried.list.error.empty()) << carried.list.error;

    ostrel::Module module(ZQ_MODULE_PATH);
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    ASSERT_EQ(host.Call(module.entry(), zq::kCmdGlobalSetup, instance, nullptr), 0);

    // The host hands global setup a response whose flags word is clear, so after a setup with
    // every suite present the word holds the effect's flags alone.
    EXPECT_EQ(DataOf(carried.list, "eVER"), BytesAt(&instance.response, 0, 4));
    EXPECT_EQ(DataOf(carried.list, "eGLO"), BytesAt(&instance.response, 96, 4));

    EXPECT_EQ(host.Call(module.entry(), zq::kCmdGlobalTeardown, instance, nullptr), 0);
}

TEST(PropertyListAgreesWithRunTime, EntryPointNameIsTheModulesOnlyExport) {
    const CarriedList carried = ReadCarriedList();
    const auto name = zqhost::EntryPointName(carried.list);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(carried.elf.definedDynamicSymbols, std::vector<std::string>{*name});

    void* handle = dlopen(ZQ_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, name->c_str()), nullptr);
    dlclose(handle);
}

}  // namespace
