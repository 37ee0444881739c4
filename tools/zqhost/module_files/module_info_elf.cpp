// Reads a Linux module: its ELF headers, dynamic symbols and the ".zqpipl" section from the file,
// then loads it with dlopen, as a host does, only to resolve the entry point.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "resources/property_list.h"
#include "tools/zqhost/module_files/elf_file.h"
#include "tools/zqhost/module_files/module_file.h"
#include "tools/zqhost/module_files/module_info.h"

namespace zqhost {
namespace {

constexpr std::uint16_t kElfSharedObject = 3;
constexpr std::uint16_t kElfMachineX86_64 = 62;

std::string DescribeElf(const ElfContents& elf) {
    const std::string kind = elf.type == kElfSharedObject ? "ELF64 shared object" : "ELF64 file, not a shared object";
    const std::string machine = elf.machine == kElfMachineX86_64 ? " (x86-64)" : "";
    return kind + ", machine " + std::to_string(elf.machine) + machine;
}

// Returns true for a shared object, the only kind of file the loader is then asked to load.
bool ReadDeclarations(const std::vector<std::uint8_t>& file, ModuleInfo& info) {
    const ElfContents elf = ReadElf(file);
    if (!elf.error.empty()) {
        info.format = elf.error;
        info.problems.push_back(elf.error);
        return false;
    }
    info.kind = ModuleFormat::Elf;
    info.format = DescribeElf(elf);
    for (const std::string& name : elf.definedDynamicSymbols) info.exports.push_back({name, 0});
    const std::string section(zq::pipl::kElfSectionName);
    info.propertyListSource = "section " + section;
    if (auto bytes = SectionBytes(elf, file, section)) {
        info.resources.push_back({section, "", "", bytes->size()});
        info.propertyList.emplace(bytes->begin(), bytes->end());
    } else {
        info.problems.push_back(NoPropertyListSection());
    }
    return elf.type == kElfSharedObject;
}

// dlopen with RTLD_NOW | RTLD_LOCAL, as the host loads a module; the path is made absolute first
// so that a bare file name is never looked up on the library search path.
void ResolveEntryPoint(ModuleInfo& info, const std::string& name) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(info.path, error);
    void* module = dlopen(error ? info.path.c_str() : absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        info.problems.push_back("dlopen failed: " + std::string(reason != nullptr ? reason : "unknown reason"));
        return;
    }
    dlerror();
    const bool found = dlsym(module, name.c_str()) != nullptr;
    info.entryPointResolved = found;
    info.entryPointChecks.push_back(name + " through dlsym: " + (found ? "resolved" : "not found"));
    dlclose(module);
}

}  // namespace

void ReadModuleFile(const std::vector<std::uint8_t>& file, ModuleInfo& info) {
    if (ReadDeclarations(file, info)) ResolveEntryPoint(info, EntryPointToResolve(info));
}

}  // namespace zqhost
