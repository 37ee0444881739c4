// The effect's localized string table: the labels of its three parameters, the choices of its popup
// and an about text, each a localization key that carries its English default text. Global setup
// registers the table with the host, parameter setup asks the host for each text by index, and
// global teardown gives the table back.
//
// The entries and the descriptor are static records the host reads in place through the
// descriptor's address; their layouts are a wire format like the host records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

// One entry of the table: four 8-byte words. Entries 0 to 4 hold the address of their key text and
// three zero words; the terminating entry holds no key and two words with all bits set. The three
// words after the key belong to the host.
struct StringEntry {
    const char* key;           // 0: "$$$/<path>=<default text>", NUL-terminated; null in the terminator
    std::uint64_t hostWord8;   // 8
    std::uint64_t hostWord16;  // 16
    std::uint64_t hostWord24;  // 24
};
static_assert(sizeof(StringEntry) == 32);
static_assert(offsetof(StringEntry, key) == 0);
static_assert(offsetof(StringEntry, hostWord8) == 8);
static_assert(offsetof(StringEntry, hostWord16) == 16);
static_assert(offsetof(StringEntry, hostWord24) == 24);

// The descriptor handed to RegisterStringTable.
struct StringTable {
    const char* name;          // 0: "FX"
    std::uint64_t entryCount;  // 8: the terminating entry included
    StringEntry* entries;      // 16: entry 0; the entries are contiguous
    std::uint64_t hostWord24;  // 24: 0; the host's
};
static_assert(sizeof(StringTable) == 32);
static_assert(offsetof(StringTable, name) == 0);
static_assert(offsetof(StringTable, entryCount) == 8);
static_assert(offsetof(StringTable, entries) == 16);
static_assert(offsetof(StringTable, hostWord24) == 24);

// The index of each text: the 0-based position of its entry in the table.
enum StringIndex : std::int32_t {
    kStrAboutText = 0,  // never looked up
    kStrMatteLabelText = 1,
    kStrMethodLabelText = 2,
    kStrMethodPopupText = 3,
    kStrReverseLabelText = 4,
};

// Five keyed entries and the terminating one.
constexpr std::uint64_t kStringEntryCount = 6;

// The constant RegisterStringTable is always called with.
constexpr std::int32_t kStringTableRegistrationTag = 4321;

// The descriptor's address, as registration puts it into its slot. The effect never writes or
// reads the table through it; only the host does.
StringTable* StringTableDescriptor();

}  // namespace zq
