// The static data of effect setup, byte for byte as the host reads it: the string table's
// descriptor and entries, and the list of supported pixel formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "setup/global_setup.h"
#include "setup/string_table.h"

namespace {

// Reads the little-endian 8-byte word at byte `offset` of `record`.
std::uint64_t WordAt(const void* record, std::size_t offset) {
    // The bytes are copied out with memcpy, so the record may be of any type and alignment. The
    // caller must make sure that offset + 8 stays inside the record.
    unsigned char bytes[8];
    std::memcpy(bytes, static_cast<const unsigned char*>(record) + offset, sizeof bytes);
    std::uint64_t word = 0;
    // Starts at the highest byte, so the byte at the lowest address ends up lowest in the word: 06
    // 00 00 00 00 00 00 00 gives 6 on a host of either byte order.
    for (int i = 7; i >= 0; --i) {
        word = word << 8 | bytes[i];
    }
    return word;
}

// The address must be that of a NUL-terminated text, so the tests rule out zero with an ASSERT
// before they compare a text through it.
const char* TextAt(std::uint64_t address) { return reinterpret_cast<const char*>(address); }

TEST(StringTableDescriptor, HoldsNameCountAndFirstEntryInFourWords) {
    const zq::StringTable* table = zq::StringTableDescriptor();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(WordAt(table, 0), 0u);
    // The name is exactly "FX" and its NUL.
    EXPECT_EQ(std::memcmp(TextAt(WordAt(table, 0)), "FX", 3), 0);
    // Six entries are five with a key, at indexes 0 to 4, and the terminator at index 5, which is
    // counted too.
    EXPECT_EQ(WordAt(table, 8), 6u);
    // The tests of the entries reach them through this word, so it has to agree with the typed
    // member.
    EXPECT_EQ(WordAt(table, 16), reinterpret_cast<std::uint64_t>(table->entries));
    EXPECT_NE(WordAt(table, 16), 0u);
    EXPECT_EQ(WordAt(table, 24), 0u);
}

TEST(StringTableDescriptor, IsTheSameRecordOnEveryCall) {
    EXPECT_EQ(zq::StringTableDescriptor(), zq::StringTableDescriptor());
}

struct KeyCase {
    int index;
    const char* key;
};

// Ends with the two characters '^' and 'n', not a newline, so its length is also where the second
// line begins.
const std::string kAboutPrefix = "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/0000=ZadirOzereZod...^n";

TEST(StringTableEntries, KeyedEntriesHoldTheirKeyAndThreeZeroWords) {
    const KeyCase cases[] = {
        {1, "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrMatteLabelText=Matte:"},
        {2, "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrMethodLabelText=Composite Using:"},
        {3, "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrMethodPopupText=Matte Alpha|Matte Luma"},
        {4, "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrReverseLabelText=Reverse"},
    };
    const auto* entries = reinterpret_cast<const unsigned char*>(WordAt(zq::StringTableDescriptor(), 16));
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.index);
        // An entry is four 8-byte words, 32 bytes, so entry 3 starts at byte 96.
        const unsigned char* entry = entries + 32 * c.index;
        ASSERT_NE(WordAt(entry, 0), 0u);
        // Compared with its NUL, so nothing trails the default text.
        EXPECT_EQ(std::memcmp(TextAt(WordAt(entry, 0)), c.key, std::strlen(c.key) + 1), 0) << TextAt(WordAt(entry, 0));
        EXPECT_EQ(WordAt(entry, 8), 0u);
        EXPECT_EQ(WordAt(entry, 16), 0u);
        EXPECT_EQ(WordAt(entry, 24), 0u);
    }
}

TEST(StringTableEntries, AboutTextIsOneKeyWithASecondLineAfterTheBreak) {
    const auto* entries = reinterpret_cast<const unsigned char*>(WordAt(zq::StringTableDescriptor(), 16));
    const std::string about = TextAt(WordAt(entries, 0));
    // Strictly greater, so the second line cannot be empty.
    ASSERT_GT(about.size(), kAboutPrefix.size());
    EXPECT_EQ(about.substr(0, kAboutPrefix.size()), kAboutPrefix);
    const std::string secondLine = about.substr(kAboutPrefix.size());
    // One break only, and the second line ends the text.
    EXPECT_EQ(about.find("^n"), kAboutPrefix.size() - 2);
    EXPECT_EQ(secondLine.find("^n"), std::string::npos);
    EXPECT_EQ(secondLine.find('\n'), std::string::npos);
    // The first '=' is the one that ends the key, so no '=' stands inside the key itself.
    EXPECT_EQ(about.find('=', 0), about.find("=ZadirOzereZod"));
    EXPECT_EQ(WordAt(entries, 8), 0u);
    EXPECT_EQ(WordAt(entries, 16), 0u);
    EXPECT_EQ(WordAt(entries, 24), 0u);
}

TEST(StringTableEntries, TerminatingEntryHasNoKeyAndTwoAllOnesWords) {
    const auto* entries = reinterpret_cast<const unsigned char*>(WordAt(zq::StringTableDescriptor(), 16));
    // The terminator follows the five keyed entries, at byte 32 * 5 = 160.
    const unsigned char* terminator = entries + 32 * 5;
    EXPECT_EQ(WordAt(terminator, 0), 0u);
    EXPECT_EQ(WordAt(terminator, 8), ~std::uint64_t{0});
    EXPECT_EQ(WordAt(terminator, 16), ~std::uint64_t{0});
    EXPECT_EQ(WordAt(terminator, 24), 0u);
}

TEST(StringTableEntries, EveryKeyFollowsTheKeyForm) {
    const auto* entries = reinterpret_cast<const unsigned char*>(WordAt(zq::StringTableDescriptor(), 16));
    const std::string path = "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/";
    const char* names[] = {"0000", "kStrMatteLabelText", "kStrMethodLabelText", "kStrMethodPopupText",
                           "kStrReverseLabelText"};
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        const std::string key = TextAt(WordAt(entries + 32 * index, 0));
        // Compares the path, the name and the '=' but not the default text. For "0000" that is 40
        // + 4 + 1 = 45 characters.
        EXPECT_EQ(key.substr(0, path.size() + std::strlen(names[index]) + 1), path + names[index] + "=");
    }
}

TEST(SupportedPixelFormats, ElevenCodesInDeclarationOrder) {
    // Written as numbers, the letters read backwards: 0x61795556 lies in little-endian memory as
    // 56 55 79 61, which is "VUya".
    const std::uint32_t expected[] = {0x61795556, 0x61595576, 0x61724742, 0x62675241, 0x61797556, 0x61726742,
                                      0x62677241, 0x61797576, 0x41595556, 0x62677261, 0x61726762};
    const char* letters[] = {"VUya", "vUYa", "BGra", "ARgb", "Vuya", "Bgra", "Argb", "vuya", "VUYA", "argb", "bgra"};
    // An ASSERT, because the loop below indexes the list by the length of the expected codes.
    ASSERT_EQ(zq::SupportedPixelFormats.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(letters[i]);
        EXPECT_EQ(zq::SupportedPixelFormats[i], expected[i]);
        // The code's bytes in memory order are its letters.
        EXPECT_EQ(std::memcmp(&zq::SupportedPixelFormats[i], letters[i], 4), 0);
    }
}

}  // namespace
