/*
 * Parses an ELF image held in memory into its section list and the names of its exported dynamic
 * symbols. ReadElf runs the steps in a fixed order: the file header gives the place and number of
 * section headers, ReadSections checks each section's range and names it, and ReadDynamicSymbols
 * then slices those sections without checking their ranges again. A step that fails leaves a
 * message in ElfContents::error and ends the reading. SectionBytes later finds a section by name
 * in the same file bytes.
 */
#include "tools/zqhost/module_files/elf_file.h"

#include <cstring>

namespace zqhost {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kFileHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::size_t kSymbolSize = 24;
constexpr std::uint32_t kSectionNoBits = 8;
constexpr std::uint32_t kSectionDynamicSymbols = 11;
constexpr std::uint16_t kUndefinedSection = 0;
constexpr std::uint8_t kBindGlobal = 1;
constexpr std::uint8_t kBindWeak = 2;

std::uint64_t Read(Bytes bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    // Lowest byte first: the bytes 3E 00 give 62. There is no bounds check here, so callers make
    // sure that at + width lies inside `bytes`.
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// True when [offset, offset + size) lies inside a file of `fileSize` bytes, without overflow.
bool Fits(std::uint64_t offset, std::uint64_t size, std::size_t fileSize) {
    // Subtracting avoids a sum that could wrap: offset 100 with size 2^64 - 50 would add up to 50
    // and seem to fit.
    return offset <= fileSize && size <= fileSize - offset;
}

// The NUL-terminated text at `at` inside `table`, or nothing when it is not terminated there.
std::optional<std::string> TextAt(Bytes table, std::uint64_t at) {
    if (at >= table.size()) return std::nullopt;
    const Bytes rest = table.subspan(static_cast<std::size_t>(at));
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    if (nul == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(rest.data()), static_cast<const std::uint8_t*>(nul) - rest.data());
}

bool ReadFileHeader(Bytes file, ElfContents& elf, std::uint64_t& sectionsAt, std::size_t& count,
                    std::size_t& namesIndex) {
    const std::uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    if (file.size() < kFileHeaderSize || std::memcmp(file.data(), magic, 4) != 0) {
        elf.error = "not an ELF file";
        return false;
    }
    if (file[4] != 2 || file[5] != 1) {
        elf.error = "not a 64-bit little-endian ELF file";
        return false;
    }
    elf.type = static_cast<std::uint16_t>(Read(file, 16, 2));
    elf.machine = static_cast<std::uint16_t>(Read(file, 18, 2));
    sectionsAt = Read(file, 40, 8);
    const std::uint64_t entrySize = Read(file, 58, 2);
    count = static_cast<std::size_t>(Read(file, 60, 2));
    namesIndex = static_cast<std::size_t>(Read(file, 62, 2));
    // A file without section headers is still read: its type and machine stand, and the table and
    // name index are not checked.
    if (count == 0) return true;
    if (entrySize != kSectionHeaderSize || !Fits(sectionsAt, count * kSectionHeaderSize, file.size()) ||
        namesIndex >= count) {
        elf.error = "section headers lie outside the file";
        return false;
    }
    return true;
}

bool ReadSections(Bytes file, ElfContents& elf, std::uint64_t sectionsAt, std::size_t count, std::size_t namesIndex,
                  std::vector<std::uint32_t>& links) {
    std::vector<std::uint32_t> nameOffsets;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(sectionsAt) + i * kSectionHeaderSize;
        ElfSection section;
        section.type = static_cast<std::uint32_t>(Read(file, at + 4, 4));
        section.offset = Read(file, at + 24, 8);
        section.size = Read(file, at + 32, 8);
        // A no-bits section takes no room in the file, so its range is not held against the file
        // size. Every other range must pass here, because SectionData relies on it.
        if (section.type != kSectionNoBits && !Fits(section.offset, section.size, file.size())) {
            elf.error = "section " + std::to_string(i) + " lies outside the file";
            return false;
        }
        // Names wait until all headers are read, since the section holding them may come later in
        // the table.
        nameOffsets.push_back(static_cast<std::uint32_t>(Read(file, at, 4)));
        links.push_back(static_cast<std::uint32_t>(Read(file, at + 40, 4)));
        elf.sections.push_back(section);
    }
    const ElfSection& names = elf.sections[namesIndex];
    const Bytes nameTable = names.type == kSectionNoBits ? Bytes{}
                                                         : file.subspan(static_cast<std::size_t>(names.offset),
                                                                        static_cast<std::size_t>(names.size));
    for (std::size_t i = 0; i < count; ++i) {
        // An offset outside the table or a name without its NUL gives an empty name, not an error.
        elf.sections[i].name = TextAt(nameTable, nameOffsets[i]).value_or("");
    }
    return true;
}

Bytes SectionData(Bytes file, const ElfSection& section) {
    if (section.type == kSectionNoBits) return {};
    return file.subspan(static_cast<std::size_t>(section.offset), static_cast<std::size_t>(section.size));
}

void ReadDynamicSymbols(Bytes file, ElfContents& elf, const std::vector<std::uint32_t>& links) {
    for (std::size_t i = 0; i < elf.sections.size(); ++i) {
        if (elf.sections[i].type != kSectionDynamicSymbols) continue;
        if (links[i] >= elf.sections.size()) {
            elf.error = "the dynamic symbol table names no string table";
            return;
        }
        const Bytes symbols = SectionData(file, elf.sections[i]);
        const Bytes names = SectionData(file, elf.sections[links[i]]);
        // A trailing piece shorter than an entry is ignored: 60 bytes hold the entries at 0 and
        // 24, and the last 12 are left.
        for (std::size_t at = 0; symbols.size() - at >= kSymbolSize; at += kSymbolSize) {
            // Binding is the high half of the byte: 0x12 gives 1, global.
            const std::uint8_t binding = symbols[at + 4] >> 4;
            const auto section = static_cast<std::uint16_t>(Read(symbols, at + 6, 2));
            // Undefined symbols are what the file imports, and local ones are not visible to a
            // loader.
            if (section == kUndefinedSection || (binding != kBindGlobal && binding != kBindWeak)) continue;
            elf.definedDynamicSymbols.push_back(TextAt(names, Read(symbols, at, 4)).value_or("(unnamed)"));
        }
    }
}

}  // namespace

ElfContents ReadElf(std::span<const std::uint8_t> file) {
    ElfContents elf;
    std::uint64_t sectionsAt = 0;
    std::size_t count = 0;
    std::size_t namesIndex = 0;
    if (!ReadFileHeader(file, elf, sectionsAt, count, namesIndex) || count == 0) return elf;
    std::vector<std::uint32_t> links;
    if (!ReadSections(file, elf, sectionsAt, count, namesIndex, links)) return elf;
    ReadDynamicSymbols(file, elf, links);
    return elf;
}

std::optional<std::span<const std::uint8_t>> SectionBytes(const ElfContents& elf, std::span<const std::uint8_t> file,
                                                          std::string_view name) {
    for (const ElfSection& section : elf.sections) {
        // The result is a view into `file`, valid only while those bytes live.
        if (section.name == name && section.type != kSectionNoBits) return SectionData(file, section);
    }
    return std::nullopt;
}

}  // namespace zqhost
