// Reads what a Linux effect module declares from its file: the machine, the dynamic symbols it
// defines (its exports) and the bytes of a named section. Only 64-bit little-endian ELF is read.
// The file may be anyone's: every offset and size is checked against the file before use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zqhost {

struct ElfSection {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t type = 0;
};

struct ElfContents {
    std::uint16_t type = 0;     // 3: shared object
    std::uint16_t machine = 0;  // 62: x86-64
    std::vector<ElfSection> sections;
    std::vector<std::string> definedDynamicSymbols;  // global or weak, defined in the file
    std::string error;                               // empty when the file was read
};

ElfContents ReadElf(std::span<const std::uint8_t> file);

// The bytes of the section called `name`, or nothing when the file has no such section or it
// holds no bytes in the file.
std::optional<std::span<const std::uint8_t>> SectionBytes(const ElfContents& elf, std::span<const std::uint8_t> file,
                                                          std::string_view name);

}  // namespace zqhost
