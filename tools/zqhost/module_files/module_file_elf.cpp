// The property list of a Linux module: its ".zqpipl" section, read from the file without loading it.
#include "tools/zqhost/module_files/module_file.h"

#include "resources/property_list.h"
#include "tools/zqhost/module_files/elf_file.h"

namespace zqhost {

std::string NoPropertyListSection() {
    return "no section " + std::string(zq::pipl::kElfSectionName) + ": the module carries no property list";
}

std::optional<std::vector<std::uint8_t>> ReadPropertyList(const std::string& path, std::string& problem) {
    const auto file = ReadFileBytes(path, problem);
    if (!file) return std::nullopt;
    const ElfContents elf = ReadElf(*file);
    if (!elf.error.empty()) {
        problem = elf.error;
        return std::nullopt;
    }
    if (auto bytes = SectionBytes(elf, *file, zq::pipl::kElfSectionName)) {
        return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
    problem = NoPropertyListSection();
    return std::nullopt;
}

}  // namespace zqhost
