// The readers behind `zqhost info`. They read files that may be anyone's, so besides decoding our
// own module correctly they must describe a malformed list or file and never read outside it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "resources/property_list.h"
#include "tools/zqhost/module_files/elf_file.h"
#include "tools/zqhost/module_files/pe_headers.h"
#include "tools/zqhost/module_files/property_list.h"

namespace {

using zqhost::DecodePropertyList;
using zqhost::DecodedPropertyList;

// Returns a fresh copy, so a test can damage its bytes without affecting the list other tests
// compare with.
std::vector<std::uint8_t> OurList() { return {zq::pipl::kPropertyList.begin(), zq::pipl::kPropertyList.end()}; }

// Writes the lowest byte first, whatever the host's byte order: 12 becomes 0C 00 00 00. The vector
// is not grown, so all four bytes from `at` must already exist.
void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutLe16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Binary mode keeps line-ending translation from changing the bytes. A file that cannot be opened
// gives an empty vector.
std::vector<std::uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- the property list decoder -----------------------------------------------------------------

TEST(PropertyListDecoder, DecodesOurListPropertyByProperty) {
    const DecodedPropertyList list = DecodePropertyList(OurList());
    ASSERT_EQ(list.error, "");
    EXPECT_EQ(list.version, 1);
    EXPECT_EQ(list.reserved, 0u);
    EXPECT_EQ(list.count, 11u);
    EXPECT_EQ(list.end, 374u);
    struct Row {
        std::size_t offset;
        const char* key;
        std::size_t fill;
        const char* value;
    };
    // The offsets follow from the layout: a 10-byte list header, then for each property a 16-byte
    // header, its data and fill up to a multiple of four. The name has 60 characters, which with
    // its length byte and padding take 64 bytes, so the next property starts at 30 + 16 + 64 =
    // 110. The number at 270 has two data bytes and two of fill, which puts its successor at 290.
    const Row rows[] = {
        {10, "kind", 0, "code \"eFKT\""},
        {30, "name", 0, "\"$$$/Tessaline/ZQFilters/ZQZadirOzereZod/Name=Zadir Ozere Zod\""},
        {110, "catg", 0, "\"$$$/Tessaline/FiltersAndEffects/Category/Keying=Keying\""},
        {182, "8664", 0, "\"EffectMain\""},
        {210, "ePVR", 0, "0x00000002 (2)"},
        {230, "eSVR", 0, "0x0000000D (13)"},
        {250, "eVER", 0, "0x00080000 (524288)"},
        {270, "eINF", 2, "0x0000 (0)"},
        {290, "eGLO", 0, "0x00008040 (32832)"},
        {310, "eMNA", 0, "\"VOLK Legacy Key Track Matte\""},
        {354, "zqFL", 0, "0x00000008 (8)"},
    };
    // Stops the test on a mismatch, because the loop indexes the properties by row.
    ASSERT_EQ(list.properties.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const zqhost::DecodedProperty& p = list.properties[i];
        SCOPED_TRACE(rows[i].key);
        EXPECT_EQ(p.offset, rows[i].offset);
        EXPECT_EQ(p.vendor, "7KTW");
        EXPECT_EQ(p.key, rows[i].key);
        EXPECT_EQ(p.id, 0u);
        EXPECT_EQ(p.fillBytes, rows[i].fill);
        EXPECT_TRUE(p.fillIsZero);
        EXPECT_EQ(p.value, rows[i].value);
        EXPECT_EQ(p.problem, "");
    }
    EXPECT_EQ(zqhost::EntryPointName(list), std::optional<std::string>("EffectMain"));
}

// Every prefix of the list is a list cut short: described as malformed, never read past its end
// (the sanitizer builds run this too).
TEST(PropertyListDecoder, EveryTruncationIsReportedAndNothingBeyondItIsRead) {
    const std::vector<std::uint8_t> whole = OurList();
    for (std::size_t size = 0; size < whole.size(); ++size) {
        // A copy of exactly `size` bytes, so reading past it is an error the sanitizers see.
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        const DecodedPropertyList list = DecodePropertyList(cut);
        EXPECT_NE(list.error, "") << "cut to " << size << " bytes";
        EXPECT_LE(list.end, size);
        // Even the longest cut, 373 bytes, takes a byte from the last property, so that one must
        // not be counted as decoded.
        EXPECT_LT(list.properties.size(), 11u);
    }
}

// One way to damage a good list and the complaint expected for it. The damage is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct MalformedCase {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&);
    const char* errorContains;  // in the list's error, or "" when the list itself stays whole
    std::size_t property;       // the property (0-based) whose problem is checked, when no error
    const char* problemContains;
};

// The count is at byte 6; a property's data length is 12 bytes after its start and its data 16
// bytes after. A count of 10 stops at 354 and leaves 20 bytes over. The length 0xFFFFFFFC at
// property 30 would, in 32-bit arithmetic, end at 42, inside the list, so a wrapped sum would be
// accepted. A length of 5 in the last property ends at 375, one past 374. A text length byte of 50
// needs 51 bytes, padded to 52, while the data length says 64.
const MalformedCase kMalformed[] = {
    {"count larger than the properties present", [](auto& b) { PutLe32(b, 6, 12); }, "property 12 of 12", 0, ""},
    {"count of 2^32 - 1", [](auto& b) { PutLe32(b, 6, 0xFFFFFFFFu); }, "property 12 of 4294967295", 0, ""},
    {"count smaller than the properties present", [](auto& b) { PutLe32(b, 6, 10); },
     "20 bytes after the last property", 0, ""},
    {"data length near 2^32 does not wrap", [](auto& b) { PutLe32(b, 30 + 12, 0xFFFFFFFCu); }, "runs past the end", 0,
     ""},
    {"last data length one past the end", [](auto& b) { PutLe32(b, 354 + 12, 5); }, "runs past the end", 0, ""},
    {"fill of a short last property cut off",
     [](auto& b) {
         // With a data length of 1 the data ends at 371 and needs three fill bytes, up to 374.
         // Cutting the list to 373 leaves two, so the data fits and only the fill is short.
         b.resize(373);
         PutLe32(b, 354 + 12, 1);
     },
     "fill after", 0, ""},
    {"number shorter than its kind", [](auto& b) { PutLe32(b, 354 + 12, 3); }, "", 10, "length 3, expected 4"},
    {"text length byte past the data", [](auto& b) { b[30 + 16] = 200; }, "", 1, "runs past the data"},
    {"text length byte disagrees with the data length", [](auto& b) { b[30 + 16] = 50; }, "", 1,
     "length 64, expected 52"},
    {"text padding not zero", [](auto& b) { b[30 + 16 + 61] = 'x'; }, "", 1, "non-zero bytes after the text"},
    {"entry-point text without NUL", [](auto& b) { std::memset(&b[182 + 16 + 10], 'x', 2); }, "", 3,
     "no terminating NUL"},
    {"number of the wrong size", [](auto& b) { PutLe32(b, 270 + 12, 4); }, "", 7, "length 4, expected 2"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedPropertyList : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPropertyList, IsDescribed) {
    std::vector<std::uint8_t> bytes = OurList();
    GetParam().damage(bytes);
    const DecodedPropertyList list = DecodePropertyList(bytes);
    // An expected list error ends the check here, as the property fields of such a case are
    // unused. Otherwise the list must decode without error and the complaint belongs to one
    // property.
    if (*GetParam().errorContains != '\0') {
        EXPECT_NE(list.error.find(GetParam().errorContains), std::string::npos) << list.error;
        return;
    }
    EXPECT_EQ(list.error, "");
    ASSERT_GT(list.properties.size(), GetParam().property);
    const std::string& problem = list.properties[GetParam().property].problem;
    EXPECT_NE(problem.find(GetParam().problemContains), std::string::npos) << problem;
}

// GoogleTest does not accept spaces or punctuation in test names, so each becomes an underscore:
// "count of 2^32 - 1" turns into count_of_2_32___1. Names must still differ after that.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedPropertyList, ::testing::ValuesIn(kMalformed), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
});

TEST(PropertyListDecoder, NonZeroFillIsNoticed) {
    std::vector<std::uint8_t> bytes = OurList();
    // The property at 270 has two data bytes after its 16-byte header, so this is the first of its
    // two fill bytes.
    bytes[270 + 16 + 2] = 0xFF;
    const DecodedPropertyList list = DecodePropertyList(bytes);
    ASSERT_EQ(list.properties.size(), 11u);
    EXPECT_FALSE(list.properties[7].fillIsZero);
}

TEST(PropertyListDecoder, UnknownKeysAreShownByTheirSize) {
    std::vector<std::uint8_t> bytes = OurList();
    const std::uint8_t unknownKey[4] = {'x', 'x', 'x', 'x'};
    // A property's key follows its four-byte vendor.
    std::memcpy(&bytes[354 + 4], unknownKey, 4);
    std::memcpy(&bytes[30 + 4], unknownKey, 4);
    const DecodedPropertyList list = DecodePropertyList(bytes);
    ASSERT_EQ(list.properties.size(), 11u);
    // Four bytes of data under an unknown key are still shown as a number.
    EXPECT_EQ(list.properties[10].value, "0x00000008 (8)");
    // Longer data is shown as hex bytes, cut short with dots. The first is the text's length byte,
    // 60 or 3C, followed by the three dollar signs; each byte takes three characters, hence 12.
    EXPECT_EQ(list.properties[1].value.substr(0, 12), "3C 24 24 24 ");
    EXPECT_NE(list.properties[1].value.find("..."), std::string::npos);
    EXPECT_EQ(zqhost::EntryPointName(list), std::optional<std::string>("EffectMain"));
}

TEST(PropertyListDecoder, NoEntryPointWithoutAWellFormedEntryProperty) {
    std::vector<std::uint8_t> bytes = OurList();
    // The name fills the first ten of twelve data bytes; overwriting the last two removes both
    // NULs.
    std::memset(&bytes[182 + 16 + 10], 'x', 2);
    EXPECT_EQ(zqhost::EntryPointName(DecodePropertyList(bytes)), std::nullopt);
    EXPECT_EQ(zqhost::EntryPointName(DecodePropertyList({})), std::nullopt);
}

TEST(EscapeText, KeepsPrintableAsciiAndEscapesEverythingElse) {
    // The explicit length keeps the final NUL, which a string built from the literal alone would
    // drop.
    const std::string text = std::string("a\x1B[2J\"b\\\x7F\xC3\xA9\0", 12);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(zqhost::EscapeText({bytes, text.size()}), "a\\x1B[2J\"b\\x5C\\x7F\\xC3\\xA9\\x00");
    // The second argument makes quotes escaped as well; the backslash is escaped either way, so an
    // escape in the output cannot be confused with text from the input.
    EXPECT_EQ(zqhost::EscapeText({bytes, text.size()}, true), "a\\x1B[2J\\x22b\\x5C\\x7F\\xC3\\xA9\\x00");
}

// ---- the ELF reader ------------------------------------------------------------------------------

TEST(ElfReader, ReadsTheLinuxModule) {
    const std::vector<std::uint8_t> file = ReadFile(ZQ_MODULE_PATH);
    const zqhost::ElfContents elf = zqhost::ReadElf(file);
    ASSERT_EQ(elf.error, "");
    // In the ELF standard type 3 is a shared object and machine 62 is x86-64.
    EXPECT_EQ(elf.type, 3);
    EXPECT_EQ(elf.machine, 62);
    // Comparing the whole vector means that any further exported symbol fails the test.
    EXPECT_EQ(elf.definedDynamicSymbols, std::vector<std::string>{"EffectMain"});
    const auto section = zqhost::SectionBytes(elf, file, ".zqpipl");
    ASSERT_TRUE(section.has_value());
    EXPECT_TRUE(
        std::equal(section->begin(), section->end(), zq::pipl::kPropertyList.begin(), zq::pipl::kPropertyList.end()));
    EXPECT_EQ(zqhost::SectionBytes(elf, file, ".nosuchsection"), std::nullopt);
}

// Section-header fields pointed outside the file, each in turn.
TEST(ElfReader, DescribesHeadersThatPointOutsideTheFile) {
    const std::vector<std::uint8_t> module = ReadFile(ZQ_MODULE_PATH);
    std::uint64_t sectionsAt = 0;
    // Byte 40 of a 64-bit ELF header holds the file offset of the section headers.
    std::memcpy(&sectionsAt, &module[40], 8);
    struct Case {
        const char* name;
        std::size_t at;
        std::uint64_t value;
        std::size_t width;
    };
    // Bytes 58 and 62 of the ELF header hold the section header size and the index of the names
    // section. Within a 64-byte section header the data offset is at 24 and the size at 32; entry
    // 0 is the reserved null section, hence the added 64. The wrapping offset is 2^64 - 9: adding
    // one header's 64 bytes in 64-bit arithmetic gives 55, which looks like a place inside the
    // file.
    const Case cases[] = {
        {"section headers past the end", 40, module.size(), 8},
        {"section header offset that wraps", 40, ~std::uint64_t{0} - 8, 8},
        {"names section index out of range", 62, 0xFFFE, 2},
        {"section header size not 64", 58, 40, 2},
        // Section 1's offset and size, in the first real section header.
        {"section data past the end", sectionsAt + 64 + 24, module.size() + 1, 8},
        {"section size that wraps", sectionsAt + 64 + 32, ~std::uint64_t{0}, 8},
    };
    for (const Case& c : cases) {
        // Each case starts from an undamaged copy, so an error comes from that one field.
        std::vector<std::uint8_t> file = module;
        for (std::size_t i = 0; i < c.width; ++i) file[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        EXPECT_NE(zqhost::ReadElf(file).error, "") << c.name;
    }
}

TEST(ElfReader, RefusesWhatIsNotA64BitLittleEndianElfFile) {
    const std::vector<std::uint8_t> module = ReadFile(ZQ_MODULE_PATH);
    // Nothing at all, the magic number alone, and one byte less than the 64-byte header.
    for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{63}}) {
        const std::vector<std::uint8_t> cut(module.begin(), module.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(zqhost::ReadElf(cut).error, "") << size << " bytes";
    }
    std::vector<std::uint8_t> thirtyTwoBit = module;
    // Byte 4 is the ELF class, where 1 means 32-bit.
    thirtyTwoBit[4] = 1;
    EXPECT_NE(zqhost::ReadElf(thirtyTwoBit).error, "");
    // At 67 characters it is longer than the ELF header, so it has to be refused for its content
    // and not its size.
    const std::string text = "just some text, not a module at all, long enough for any header....";
    EXPECT_EQ(zqhost::ReadElf({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).error,
              "not an ELF file");
}

// ---- the PE header reader ------------------------------------------------------------------------

std::vector<std::uint8_t> MinimalPe(std::uint16_t machine, std::uint16_t characteristics, std::uint16_t magic) {
    // Just enough of a file for the fields set below: the PE header at 0x80 has a 4-byte
    // signature, a 20-byte file header and the 2-byte magic that opens the optional header.
    std::vector<std::uint8_t> file(0x80 + 26, 0);
    file[0] = 'M';
    file[1] = 'Z';
    // The DOS header stores the offset of the PE header at 0x3C.
    PutLe32(file, 0x3C, 0x80);
    // Little-endian, this is the letters P and E followed by two zero bytes.
    PutLe32(file, 0x80, 0x00004550);
    PutLe16(file, 0x84, machine);
    PutLe16(file, 0x80 + 22, characteristics);
    PutLe16(file, 0x80 + 24, magic);
    return file;
}

TEST(PeHeaderReader, ReadsMachineKindAndCharacteristics) {
    // Characteristics 0x2022 include the DLL bit 0x2000, which 0x0102 below lacks. The magic 0x20B
    // means PE32+ and 0x10B means PE32.
    const zqhost::PeHeaders dll = zqhost::ReadPeHeaders(MinimalPe(0x8664, 0x2022, 0x20B));
    EXPECT_EQ(dll.error, "");
    EXPECT_EQ(zqhost::DescribePeHeaders(dll), "PE32+ DLL, machine 0x8664 (x86-64)");
    const zqhost::PeHeaders exe = zqhost::ReadPeHeaders(MinimalPe(0x14C, 0x0102, 0x10B));
    EXPECT_EQ(zqhost::DescribePeHeaders(exe), "PE32 executable, not a DLL, machine 0x014C");
}

TEST(PeHeaderReader, DescribesFilesThatAreNotWindowsModules) {
    std::vector<std::uint8_t> farHeader = MinimalPe(0x8664, 0x2022, 0x20B);
    // Adding the 26 header bytes to this offset in 32-bit arithmetic wraps to 10, which would seem
    // to lie inside the file.
    PutLe32(farHeader, 0x3C, 0xFFFFFFF0u);
    std::vector<std::uint8_t> cutHeader = MinimalPe(0x8664, 0x2022, 0x20B);
    // Removes the second byte of the magic, the last field in the file.
    cutHeader.resize(cutHeader.size() - 1);
    std::vector<std::uint8_t> noSignature = MinimalPe(0x8664, 0x2022, 0x20B);
    noSignature[0x80] = 'X';
    const std::vector<std::uint8_t> elf = ReadFile(ZQ_MODULE_PATH);
    for (const auto& [name, file] : {std::pair{"far header", farHeader}, std::pair{"cut header", cutHeader},
                                     std::pair{"no signature", noSignature}, std::pair{"ELF file", elf},
                                     std::pair{"empty", std::vector<std::uint8_t>{}}}) {
        EXPECT_NE(zqhost::ReadPeHeaders(file).error, "") << name;
    }
}

}  // namespace
