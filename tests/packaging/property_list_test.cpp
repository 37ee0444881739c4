// The property list's bytes, walked the way a host walks them and compared with the values it
// must carry, both as compiled from the table and as the built Linux module carries them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "resources/property_list.h"
#include "tools/zqhost/module_files/elf_file.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// Puts four bytes together with the lowest first, on a machine of either byte order: 40 80 00 00
// gives 0x8040. The caller must make sure that at + 3 lies inside the span.
std::uint32_t Le32(Bytes bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// Takes exactly size bytes, so zeros inside a property's data are kept and compared too.
std::string Text(Bytes bytes, std::size_t at, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes.data() + at), size);
}

// One property as a host meets it: where its head starts, the key as stored (reversed), the
// length field and the data bytes exactly.
struct ExpectedProperty {
    // Each offset is the one before plus 16 bytes of head plus the stored data: 10 + 16 + 4 = 30,
    // then 30 + 16 + 64 = 110.
    std::size_t offset;
    const char* storedKey;
    std::uint32_t length;
    std::string data;
};

const std::vector<ExpectedProperty>& Expected() {
    using namespace std::string_literals;
    // The s suffix keeps zero bytes that a plain literal would lose when turned into a string. The
    // name, category and match name begin with a length byte: 0x3C is 60 characters, and 1 + 60 +
    // 3 zeros make the 64 of the length field.
    static const std::vector<ExpectedProperty> expected = {
        {10, "dnik", 4, "TKFe"s},
        {30, "eman", 64, "\x3C"s + "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/Name=Zadir Ozere Zod" + "\0\0\0"s},
        {110, "gtac", 56, "\x36"s + "$$$/Tessaline/FiltersAndEffects/Category/Keying=Keying" + "\0"s},
        {182, "4668", 12, "EffectMain\0\0"s},
        {210, "RVPe", 4, "\x02\0\0\0"s},
        {230, "RVSe", 4, "\x0D\0\0\0"s},
        {250, "REVe", 4, "\0\0\x08\0"s},
        {270, "FNIe", 2, "\0\0"s},
        {290, "OLGe", 4, "\x40\x80\0\0"s},
        {310, "ANMe", 28, "\x1B"s + "VOLK Legacy Key Track Matte"},
        {354, "LFqz", 4, "\x08\0\0\0"s},
    };
    return expected;
}

// The fill is the gap between the end of a property's data and the next head; the length field
// doesn't count it.
struct WalkedProperty {
    std::size_t offset;
    std::size_t length;
    std::size_t fill;
};

// Walks from offset 10: a 16-byte head, then the length raised to the next multiple of 4.
std::vector<WalkedProperty> Walk(Bytes list, std::size_t& end) {
    std::vector<WalkedProperty> walked;
    std::size_t at = 10;
    // Goes on while a whole head still fits. At 374 in a list of 374 bytes it stops.
    while (at + 16 <= list.size()) {
        const std::size_t length = Le32(list, at + 12);
        // A length of 2 becomes 4 and leaves a fill of 2; a length of 64 stays 64 and leaves none.
        const std::size_t skipped = (length + 3) / 4 * 4;
        walked.push_back({at, length, skipped - length});
        at += 16 + skipped;
    }
    // A last length that reaches past the list puts end beyond its size, so callers compare end
    // with the exact size.
    end = at;
    return walked;
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<std::uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The property list as the built Linux module carries it, in its ".zqpipl" section.
std::vector<std::uint8_t> ModuleSection() {
    const std::vector<std::uint8_t> file = ReadFile(ZQ_MODULE_PATH);
    const zqhost::ElfContents elf = zqhost::ReadElf(file);
    const auto section = zqhost::SectionBytes(elf, file, zq::pipl::kElfSectionName);
    // A missing section gives an empty list, which the size checks in the tests then report.
    if (!section) return {};
    return {section->begin(), section->end()};
}

// Runs the same tests on two sources of the list: the parameter "module" reads the built module's
// section, and any other value takes the compiled table.
class PropertyListBytes : public ::testing::TestWithParam<const char*> {
protected:
    std::vector<std::uint8_t> List() const {
        if (std::strcmp(GetParam(), "module") == 0) return ModuleSection();
        return {zq::pipl::kPropertyList.begin(), zq::pipl::kPropertyList.end()};
    }
};

TEST_P(PropertyListBytes, HeaderIsVersionOneWithElevenProperties) {
    const std::vector<std::uint8_t> list = List();
    // Comes first because the header below is taken as begin() + 10, which needs at least ten
    // bytes.
    ASSERT_EQ(list.size(), 374u);
    const std::vector<std::uint8_t> header = {1, 0, 0, 0, 0, 0, 11, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(list.begin(), list.begin() + 10), header);
}

// Finds the properties by their own length fields, then compares where each head starts. A wrong
// length would move every head after it.
TEST_P(PropertyListBytes, WalkMeetsElevenPropertiesAndEndsAt374) {
    const std::vector<std::uint8_t> list = List();
    std::size_t end = 0;
    const std::vector<WalkedProperty> walked = Walk(list, end);
    EXPECT_EQ(end, 374u);
    // Must hold before the loop, which uses the same index in the expected list.
    ASSERT_EQ(walked.size(), 11u);
    for (std::size_t i = 0; i < walked.size(); ++i) {
        EXPECT_EQ(walked[i].offset, Expected()[i].offset) << "property " << i + 1;
    }
}

TEST_P(PropertyListBytes, OnlyTheInfoPropertyHasFillBytesAndTheyAreZero) {
    const std::vector<std::uint8_t> list = List();
    std::size_t end = 0;
    for (const WalkedProperty& property : Walk(list, end)) {
        const std::string key = Text(list, property.offset + 4, 4);
        // The info property, stored as "FNIe", has a length of 2 at offset 270, so its fill is the
        // two bytes at 288 and 289. The next head then starts at 290.
        EXPECT_EQ(property.fill, key == "FNIe" ? 2u : 0u) << "key stored as " << key;
        for (std::size_t i = 0; i < property.fill; ++i) {
            EXPECT_EQ(list[property.offset + 16 + property.length + i], 0) << "fill of " << key;
        }
    }
}

// Goes straight to the expected offsets instead of walking, so a wrong length field is reported
// for its own property.
TEST_P(PropertyListBytes, EveryPropertyHasItsVendorKeyIdLengthAndData) {
    const std::vector<std::uint8_t> list = List();
    ASSERT_EQ(list.size(), 374u);
    for (const ExpectedProperty& expected : Expected()) {
        SCOPED_TRACE(expected.storedKey);
        const std::size_t at = expected.offset;
        EXPECT_EQ(Text(list, at, 4), "WTK7");
        // Keys are stored backwards: the version's "eVER" appears as "REVe".
        EXPECT_EQ(Text(list, at + 4, 4), expected.storedKey);
        EXPECT_EQ(Le32(list, at + 8), 0u);
        EXPECT_EQ(Le32(list, at + 12), expected.length);
        // Checks the expected row itself first: its data must be as long as its length field says
        // before the two are compared with the list.
        ASSERT_EQ(expected.data.size(), expected.length);
        EXPECT_EQ(Text(list, at + 16, expected.length), expected.data);
    }
}

INSTANTIATE_TEST_SUITE_P(CompiledAndCarried, PropertyListBytes, ::testing::Values("table", "module"));

// The values shared with global setup and the export come from the identity header.
TEST(PropertyListTable, SharedValuesComeFromTheIdentityHeader) {
    const auto& list = zq::pipl::kPropertyList;
    // The data starts 16 bytes after the head at 250. Its bytes 00 00 08 00 read as 0x00080000.
    EXPECT_EQ(Le32(list, 250 + 16), zq::kEffectVersion);
    EXPECT_EQ(Le32(list, 290 + 16), zq::kEffectGlobalFlags);
    // Reads up to the first zero, so it depends on the two zero bytes stored after the name's ten
    // characters.
    EXPECT_STREQ(reinterpret_cast<const char*>(list.data() + 182 + 16), zq::kEntryPointName);
}

TEST(PropertyListTable, TextLengthsCountTheLengthByteAndPaddingSoNoFillFollows) {
    for (const zq::pipl::Property& property : zq::pipl::kProperties) {
        if (property.kind != zq::pipl::DataKind::PascalText && property.kind != zq::pipl::DataKind::CText) continue;
        SCOPED_TRACE(std::string(property.key));
        EXPECT_EQ(zq::pipl::DataLength(property) % 4, 0u);
        // The name property takes 16 + 64 = 80 bytes, the distance from its head at 30 to the next
        // at 110. The entry point takes 16 + 12 = 28, from 182 to 210.
        EXPECT_EQ(zq::pipl::StoredSize(property), 16 + zq::pipl::DataLength(property));
    }
}

}  // namespace
