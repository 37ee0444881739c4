// The Linux module's dynamic symbol table defines EffectMain and nothing else, as `nm -D
// --defined-only` would list it; read here straight from the ELF file.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace host_test {
namespace {

// Lists the symbols a 64-bit ELF file defines for dynamic linking and compares them with the
// exports expected of it. DefinedDynamicSymbols loads the whole file into memory, walks the
// section headers and takes records through At and names through NameAt. Both throw when an offset
// leads outside its bounds, so a damaged file fails the test with a message instead of giving a
// short list.
struct DynamicSymbol {
    std::string name;
    unsigned binding;
    unsigned type;
};

// Copies the record out because an offset in the file need not be aligned for its type. The room
// left is found by subtraction, so a huge offset cannot wrap around: in a file of 100 bytes a
// 64-byte record fits at 36, while 40 leaves 60 bytes and throws.
template <typename Record>
Record At(const std::vector<char>& file, std::uint64_t offset) {
    Record record{};
    if (offset > file.size() || file.size() - offset < sizeof record) {
        throw std::runtime_error("ELF record at " + std::to_string(offset) + " lies past the end of the file");
    }
    std::memcpy(&record, file.data() + offset, sizeof record);
    return record;
}

std::string NameAt(const std::vector<char>& file, const Elf64_Shdr& strings, std::uint32_t offset) {
    if (offset >= strings.sh_size || strings.sh_offset + strings.sh_size > file.size()) {
        throw std::runtime_error("symbol name outside its string table");
    }
    const char* start = file.data() + strings.sh_offset + offset;
    // strnlen stops at the end of the table, so a last name without a terminator is not read past
    // it.
    return std::string(start, strnlen(start, strings.sh_size - offset));
}

// The defined symbols of the dynamic symbol table (SHT_DYNSYM), the null symbol left out.
std::vector<DynamicSymbol> DefinedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened gives an empty vector, and At throws here before the magic
    // bytes are looked at.
    const auto header = At<Elf64_Ehdr>(file, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error(path + " is not a 64-bit ELF file");
    }
    std::vector<DynamicSymbol> symbols;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto section = At<Elf64_Shdr>(file, header.e_shoff + std::uint64_t{i} * header.e_shentsize);
        if (section.sh_type != SHT_DYNSYM) continue;
        // For a symbol table, sh_link is the index of the section that holds its names.
        const auto strings = At<Elf64_Shdr>(file, header.e_shoff + std::uint64_t{section.sh_link} * header.e_shentsize);
        // Entry 0 is the null symbol. A table of 72 bytes has three 24-byte entries, of which 1
        // and 2 are visited; an empty table gives no pass at all.
        for (std::uint64_t s = 1; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
            const auto symbol = At<Elf64_Sym>(file, section.sh_offset + s * sizeof(Elf64_Sym));
            // An undefined section index marks a symbol the file imports rather than defines.
            if (symbol.st_shndx == SHN_UNDEF) continue;
            symbols.push_back(
                {NameAt(file, strings, symbol.st_name), ELF64_ST_BIND(symbol.st_info), ELF64_ST_TYPE(symbol.st_info)});
        }
    }
    return symbols;
}

TEST(HostModuleExports, TheDynamicSymbolTableDefinesEffectMainAndNothingElse) {
    const std::vector<DynamicSymbol> symbols = DefinedDynamicSymbols(ZQ_MODULE_PATH);
    std::string names;
    for (const DynamicSymbol& symbol : symbols) names += symbol.name + " ";
    // This has to be an ASSERT: the checks below read symbols[0]. The names are joined beforehand
    // so that a failure shows what else was exported.
    ASSERT_EQ(symbols.size(), 1u) << "defined: " << names;
    EXPECT_EQ(symbols[0].name, "EffectMain");
    EXPECT_EQ(symbols[0].binding, static_cast<unsigned>(STB_GLOBAL));
    EXPECT_EQ(symbols[0].type, static_cast<unsigned>(STT_FUNC));
}

// The reader itself: a library with many exports shows them, so an empty answer above cannot
// come from a reader that finds nothing.
TEST(HostModuleExports, TheReaderSeesTheExportsOfALibraryThatHasMany) {
    const std::vector<DynamicSymbol> symbols = DefinedDynamicSymbols(RASTRA_LIBRARY_PATH);
    std::vector<std::string> names;
    for (const DynamicSymbol& symbol : symbols) names.push_back(symbol.name);
    // Only the presence of these three is required; the library may export others.
    for (const char* expected : {"RA_Convert", "RA_AllocateTransientMemoryBlock", "RA_FreeTransientMemoryBlock"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
}

}  // namespace
}  // namespace host_test
