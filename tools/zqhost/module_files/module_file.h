// A module's file as a host reads it before loading it: its bytes, and the property list in them.
// The loader of effect modules needs only this; the rest of what a module declares is read by
// module_info.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqhost {

// The whole file, or nothing with `problem` saying why. Files above 512 MiB are refused: no module
// is that large, and a bound keeps a wrong path from exhausting memory.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path, std::string& problem);

// The bytes of the module's property list, read as the host reads them before it loads a module:
// resource "PIPL" 16000 of a data-file load on Windows, section ".zqpipl" of the file on Linux. Or
// nothing, with `problem` saying why. Defined in module_file_elf.cpp on Linux and beside
// the resource reader in module_info_pe.cpp on Windows.
std::optional<std::vector<std::uint8_t>> ReadPropertyList(const std::string& path, std::string& problem);

// What a Linux module without a property list lacks, in words.
std::string NoPropertyListSection();

}  // namespace zqhost
