// Reads a property list the way a host does: a 10-byte header (16-bit version, 32-bit reserved
// word, 32-bit property count), then one property after another, each a 16-byte head (vendor
// code, key code, id, data length) and its data, skipped by the length raised to the next multiple
// of 4. The bytes come from a module, which may be anyone's: every read is bounds-checked and a
// malformed list is described, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zqhost {

struct DecodedProperty {
    std::size_t offset = 0;  // of its head, from the start of the list
    std::string vendor;      // codes as the host reads them: "7KTW", "kind"
    std::string key;
    std::uint32_t id = 0;
    std::uint32_t length = 0;        // the data length the head states
    std::vector<std::uint8_t> data;  // exactly `length` bytes
    std::size_t fillBytes = 0;       // zero bytes after the data, outside the length
    bool fillIsZero = true;
    std::string value;    // the data in readable form
    std::string problem;  // empty when the data has the form its key calls for
};

struct DecodedPropertyList {
    std::uint16_t version = 0;
    std::uint32_t reserved = 0;
    std::uint32_t count = 0;  // as the header states it
    std::vector<DecodedProperty> properties;
    std::size_t end = 0;  // offset just past the last property read
    std::string error;    // empty when the list is well-formed from end to end
};

// Walks `bytes` from offset 10. Stops at the first property that does not fit and says why in
// `error`; bytes left after the last property are an error too.
DecodedPropertyList DecodePropertyList(std::span<const std::uint8_t> bytes);

// The entry-point name the list's "8664" property holds, as raw text, or nothing when the list
// has no such property or its text is malformed.
std::optional<std::string> EntryPointName(const DecodedPropertyList& list);

// The 32-bit number the list's `key` property holds ("eVER", "eGLO"), or nothing when the list has
// no such property or its data is not 4 bytes of the form the key calls for.
std::optional<std::uint32_t> Int32Property(const DecodedPropertyList& list, std::string_view key);

// A four-character code as the host reads it: the 32-bit little-endian number at `at`, its bytes
// from most to least significant. Characters outside printable ASCII are shown as \xNN.
std::string ReadCode(std::span<const std::uint8_t> bytes, std::size_t at);

// `text` with every byte outside printable ASCII, and the backslash, written as an escape \xNN,
// so that what a module holds can never act on the terminal it is printed to. Inside quotes the
// double quote is escaped too.
std::string EscapeText(std::span<const std::uint8_t> text, bool inQuotes = false);

// `value` as "0x" and upper-case hex digits, at least `digits` of them: how module files' words and
// flags are shown.
std::string Hex(std::uint64_t value, int digits = 1);

}  // namespace zqhost
