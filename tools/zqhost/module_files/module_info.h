// What a module declares, as a host finds it: its format, its exports, its resources or sections,
// the property list, and on Windows the version resource and the manifest. Filled by the reader of
// the platform zqhost runs on (info_module_pe.cpp on Windows, info_module_elf.cpp on Linux), which
// never runs the module's code beyond loading it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zqhost {

struct ExportedSymbol {
    std::string name;
    std::uint32_t ordinal = 0;  // 0 where the format has none
};

// One resource (Windows) or one section that carries a declaration (Linux).
struct ResourceEntry {
    std::string type;      // "PIPL", "16 (version)", ".zqpipl"
    std::string name;      // "16000"
    std::string language;  // "0", "1033"; empty for a section
    std::uint64_t size = 0;
};

struct VersionResource {
    std::array<std::uint16_t, 4> fileVersion{};
    std::array<std::uint16_t, 4> productVersion{};
    std::uint32_t flagsMask = 0;
    std::uint32_t flags = 0;
    std::uint32_t fileOs = 0;
    std::uint32_t fileType = 0;
    std::uint32_t fileSubtype = 0;
    std::uint64_t fileDate = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;  // language, code page
    std::string stringBlock;                                            // "040904b0"
    std::vector<std::pair<std::string, std::string>> strings;
};

enum class ModuleFormat { Unknown, Elf, Pe };

struct ModuleInfo {
    std::string path;
    ModuleFormat kind = ModuleFormat::Unknown;
    std::string format;           // "PE32+ DLL, machine 0x8664 (x86-64)"
    std::string exportTableName;  // the module name in the export table (Windows)
    std::vector<ExportedSymbol> exports;
    // Lines saying how the entry point resolved through the system loader.
    std::vector<std::string> entryPointChecks;
    bool entryPointResolved = false;
    std::vector<ResourceEntry> resources;
    std::string propertyListSource;  // "resource PIPL 16000", "section .zqpipl"
    std::optional<std::vector<std::uint8_t>> propertyList;
    std::optional<VersionResource> version;
    std::optional<std::string> manifest;
    std::vector<std::string> problems;  // what could not be read, in words
    bool fileRead = false;              // the file itself could be read
};

// Reads the module at `path`, then resolves the entry point the property list names through the
// system loader.
// Failures are written into `problems`; the function itself never throws for a bad module.
ModuleInfo ReadModuleInfo(const std::string& path);

}  // namespace zqhost

namespace zqhost {

// What the platform's reader finds in the module's file (already read into `file`) and through
// the system loader: defined once for Windows and once for Linux.
void ReadModuleFile(const std::vector<std::uint8_t>& file, ModuleInfo& info);

// The name a host resolves: the one the property list's "8664" property holds, or EffectMain when
// the list is missing or gives none (said in `info.problems`).
std::string EntryPointToResolve(ModuleInfo& info);

}  // namespace zqhost
