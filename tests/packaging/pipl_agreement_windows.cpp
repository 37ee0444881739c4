// Windows, under Wine in the tests: the property list as the host reads it (LoadLibraryEx as a
// data file, FindResource, LoadResource) against what the loaded module does at run time. The
// "eVER" and "eGLO" data must equal, byte for byte, the version and flags global setup reports,
// and the "8664" text must resolve through GetProcAddress to the address exported at ordinal 1.
//
//   packaging_pipl_agreement MODULE        exit code 0 when every check holds
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/effect_main.h"
#include "ostrel/host.h"
#include "ostrel/module.h"
#include "resources/property_list.h"
#include "tools/zqhost/info_property_list.h"

namespace {

int failures = 0;

void Check(bool holds, const std::string& what) {
    std::printf("%s  %s\n", holds ? "ok  " : "FAIL", what.c_str());
    if (!holds) ++failures;
}

std::vector<std::uint8_t> ReadPropertyListResource(const char* path) {
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return {};
    std::vector<std::uint8_t> bytes;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(zq::pipl::kResourceId), "PIPL");
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data != nullptr) {
        const auto* first = static_cast<const std::uint8_t*>(data);
        bytes.assign(first, first + SizeofResource(module, found));
    }
    FreeLibrary(module);
    return bytes;
}

std::vector<std::uint8_t> DataOf(const zqhost::DecodedPropertyList& list, const char* key) {
    for (const zqhost::DecodedProperty& property : list.properties) {
        if (property.key == key) return property.data;
    }
    return {};
}

std::vector<std::uint8_t> BytesAt(const void* record, std::size_t offset) {
    const auto* bytes = static_cast<const std::uint8_t*>(record) + offset;
    return {bytes, bytes + 4};
}

void CheckGlobalSetup(const char* path, const zqhost::DecodedPropertyList& list) {
    ostrel::Module module(path);
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    Check(host.Call(module.entry(), zq::kCmdGlobalSetup, instance, nullptr) == 0, "global setup returns 0");
    // The response's flags word starts clear, so it holds the effect's flags alone afterwards.
    Check(DataOf(list, "eVER") == BytesAt(&instance.response, 0), "\"eVER\" equals the version global setup reports");
    Check(DataOf(list, "eGLO") == BytesAt(&instance.response, 96), "\"eGLO\" equals the flags global setup reports");
    Check(host.Call(module.entry(), zq::kCmdGlobalTeardown, instance, nullptr) == 0, "global teardown returns 0");
}

void CheckEntryPoint(const char* path, const std::string& name) {
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    Check(module != nullptr, "the module loads");
    if (module == nullptr) return;
    const FARPROC byName = GetProcAddress(module, name.c_str());
    const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(1));
    Check(byName != nullptr, "\"8664\" names an export: " + name);
    Check(byName == byOrdinal, "the export by that name is the one at ordinal 1");
    FreeLibrary(module);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: packaging_pipl_agreement MODULE\n", stderr);
        return 2;
    }
    const std::vector<std::uint8_t> bytes = ReadPropertyListResource(argv[1]);
    Check(bytes.size() == zq::pipl::kPropertyListSize, "the PIPL resource 16000 holds 374 bytes");
    const zqhost::DecodedPropertyList list = zqhost::DecodePropertyList(bytes);
    Check(list.error.empty() && list.properties.size() == 11, "the property list reads as eleven properties");
    Check(bytes.size() == zq::pipl::kPropertyListSize &&
              std::memcmp(bytes.data(), zq::pipl::kPropertyList.data(), bytes.size()) == 0,
          "the resource holds the bytes the table compiles to");
    const auto name = zqhost::EntryPointName(list);
    Check(name.has_value(), "the list names an entry point");
    try {
        CheckGlobalSetup(argv[1], list);
        if (name) CheckEntryPoint(argv[1], *name);
    } catch (const std::exception& error) {
        Check(false, std::string("the module could be driven: ") + error.what());
    }
    std::printf("%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
