/*
 * Turns the raw bytes of a property list into records with readable values. DecodePropertyList
 * reads the header and calls DecodeOne for one property after another, each call returning where
 * the next begins; DecodeValue then picks the form of the data by key or, failing that, by size.
 * Damage has two levels: a property that does not fit ends the walk through the list's `error`,
 * while data of the wrong form only fills that property's `problem` and the walk goes on.
 * EntryPointName and Int32Property search the finished list and pass over properties with a
 * problem.
 */
#include "tools/zqhost/module_files/property_list.h"

#include <cstdio>
#include <string_view>

#include "resources/property_list.h"

namespace zqhost {
namespace {

using Bytes = std::span<const std::uint8_t>;
using zq::pipl::DataKind;

// Does no bounds check, so callers compare sizes first. `width` may be at most 4, since the result
// has 32 bits.
std::uint32_t ReadLittleEndian(Bytes bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

// True for an empty span, so a property that needs no fill counts as having zero fill.
bool AllZero(Bytes bytes) {
    for (std::uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

std::string HexDump(Bytes bytes) {
    constexpr std::size_t kShown = 32;
    std::string out;
    char text[4];
    for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(bytes[i]));
        if (!out.empty()) out += ' ';
        out += text;
    }
    // Data of 40 bytes shows its first 32 and then the dots.
    if (bytes.size() > kShown) out += " ...";
    return out.empty() ? "(no data)" : out;
}

std::string Quoted(Bytes text) {
    std::string quoted = "\"";
    quoted += EscapeText(text, true);
    quoted += '"';
    return quoted;
}

std::string NumberValue(Bytes data) {
    // Two hex digits per byte keep the width of the field visible: the bytes 0A 00 give "0x000A
    // (10)". Callers pass 2 or 4 bytes.
    const int digits = static_cast<int>(data.size() * 2);
    const std::uint32_t value = ReadLittleEndian(data, 0, data.size());
    return Hex(value, digits) + " (" + std::to_string(value) + ")";
}

std::string FixedSizeProblem(Bytes data, std::size_t expected) {
    if (data.size() == expected) return {};
    return "length " + std::to_string(data.size()) + ", expected " + std::to_string(expected);
}

// A length byte, the characters, zero bytes up to a multiple of 4, all counted in the length.
void DecodePascalText(DecodedProperty& property) {
    const Bytes data = property.data;
    if (data.empty()) {
        property.problem = "no length byte";
        return;
    }
    const std::size_t characters = data[0];
    // The length byte itself takes one place: a value of 8 needs 9 bytes, so it fails in 8 bytes
    // of data. This must come before the subspan below, which requires the characters to be there.
    if (characters + 1 > data.size()) {
        property.problem = "length byte " + std::to_string(characters) + " runs past the data";
        property.value = HexDump(data);
        return;
    }
    property.value = Quoted(data.subspan(1, characters));
    // Five characters and the length byte make 6, so the data must be 8 bytes with two zeros at
    // the end. The value is already set, so text with bad padding is still shown.
    const std::size_t expected = zq::pipl::RoundUpTo4(1 + characters);
    if (data.size() != expected) {
        property.problem = "length " + std::to_string(data.size()) + ", expected " + std::to_string(expected);
    } else if (!AllZero(data.subspan(1 + characters))) {
        property.problem = "non-zero bytes after the text";
    }
}

// The characters, a NUL, zero bytes up to a multiple of 4, all counted in the length.
void DecodeCText(DecodedProperty& property) {
    const Bytes data = property.data;
    std::size_t characters = 0;
    while (characters < data.size() && data[characters] != 0) ++characters;
    property.value = Quoted(data.first(characters));
    // Also the outcome for empty data, where both sides are 0.
    if (characters == data.size()) {
        property.problem = "no terminating NUL";
    } else if (data.size() % 4 != 0) {
        // Only the multiple of 4 is required, not the shortest one: "Main" and its NUL fit in 8
        // bytes, but 12 bytes pass too if the rest are zero.
        property.problem = "length " + std::to_string(data.size()) + " is not a multiple of 4";
    } else if (!AllZero(data.subspan(characters))) {
        property.problem = "non-zero bytes after the NUL";
    }
}

void DecodeKnownKind(DecodedProperty& property, DataKind kind) {
    const Bytes data = property.data;
    switch (kind) {
        case DataKind::Code:
            property.problem = FixedSizeProblem(data, 4);
            // The size must be checked first, because ReadCode reads 4 bytes unconditionally. Data
            // of another size is dumped as hex instead.
            property.value = property.problem.empty() ? "code \"" + ReadCode(data, 0) + "\"" : HexDump(data);
            return;
        case DataKind::Int32:
        case DataKind::Int16:
            property.problem = FixedSizeProblem(data, kind == DataKind::Int32 ? 4 : 2);
            property.value = property.problem.empty() ? NumberValue(data) : HexDump(data);
            return;
        case DataKind::PascalText:
            DecodePascalText(property);
            return;
        case DataKind::CText:
            DecodeCText(property);
            return;
    }
}

// Known keys are read as the effect's own table declares them; others by their size alone.
void DecodeValue(DecodedProperty& property) {
    if (const zq::pipl::Property* known = zq::pipl::FindProperty(property.key)) {
        DecodeKnownKind(property, known->kind);
    } else if (property.data.size() == 4 || property.data.size() == 2) {
        // No `problem` is set for an unknown key, whatever its size, so such a property counts as
        // well-formed in later lookups.
        property.value = NumberValue(property.data);
    } else {
        property.value = HexDump(property.data);
    }
}

std::string Offset(std::size_t at) { return "offset " + std::to_string(at); }

// Reads the property at `at` into `out`; returns the offset of the next one, or 0 with `error` set.
std::size_t DecodeOne(Bytes bytes, std::size_t at, DecodedProperty& out, std::string& error) {
    // `at` is at most `size` here: the walk starts at the header's end, after the size check, and
    // each returned offset has passed the checks below. That keeps `size - at` from wrapping.
    const std::size_t size = bytes.size();
    if (size - at < zq::pipl::kPropertyHeadSize) {
        error = "property head at " + Offset(at) + " runs past the end (" + std::to_string(size) + " bytes)";
        // Zero is free to mean failure because a successful call returns an offset past the head
        // it has just read.
        return 0;
    }
    out.offset = at;
    out.vendor = ReadCode(bytes, at);
    out.key = ReadCode(bytes, at + 4);
    out.id = ReadLittleEndian(bytes, at + 8, 4);
    out.length = ReadLittleEndian(bytes, at + 12, 4);
    const std::size_t dataAt = at + zq::pipl::kPropertyHeadSize;
    // Compared by subtraction: a length near 2^32 must not wrap around.
    if (out.length > size - dataAt) {
        error = "data of \"" + out.key + "\" (" + std::to_string(out.length) + " bytes at " + Offset(dataAt) +
                ") runs past the end (" + std::to_string(size) + " bytes)";
        return 0;
    }
    // The copy comes after the length check, so a huge stated length cannot cause a huge
    // allocation.
    out.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataAt),
                    bytes.begin() + static_cast<std::ptrdiff_t>(dataAt + out.length));
    // With a head at 10 and a length of 5, the data starts at 26 and ends at 31; 3 fill bytes lead
    // to the next head at 34.
    out.fillBytes = zq::pipl::RoundUpTo4(out.length) - out.length;
    const std::size_t fillAt = dataAt + out.length;
    if (out.fillBytes > size - fillAt) {
        error = "fill after \"" + out.key + "\" at " + Offset(fillAt) + " runs past the end (" + std::to_string(size) +
                " bytes)";
        return 0;
    }
    // Non-zero fill is recorded but does not stop the walk or set `problem`.
    out.fillIsZero = AllZero(bytes.subspan(fillAt, out.fillBytes));
    DecodeValue(out);
    return fillAt + out.fillBytes;
}

// The first property under `key` whose data has the form the key calls for, or null.
const DecodedProperty* FirstWellFormed(const DecodedPropertyList& list, std::string_view key) {
    // With duplicate keys, the earliest property without a problem wins, so a malformed one does
    // not hide a good one behind it. The pointer refers into `list` and lasts only as long as its
    // properties stay in place.
    for (const DecodedProperty& property : list.properties) {
        if (property.key == key && property.problem.empty()) return &property;
    }
    return nullptr;
}

}  // namespace

std::string ReadCode(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The bytes are stored least significant first, so "WTK7" in the list reads as "7KTW". Four
    // bytes must exist at `at`; nothing here checks it.
    const std::uint8_t reversed[4] = {bytes[at + 3], bytes[at + 2], bytes[at + 1], bytes[at]};
    return EscapeText(reversed, true);
}

std::string EscapeText(std::span<const std::uint8_t> text, bool inQuotes) {
    std::string out;
    char escape[8];
    for (std::uint8_t c : text) {
        // The backslash is escaped as well, so a literal \x0A in the text cannot be mistaken for
        // an escaped line feed: it comes out as \x5Cx0A.
        if (c >= 0x20 && c < 0x7F && c != '\\' && !(inQuotes && c == '"')) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out;
}

std::string Hex(std::uint64_t value, int digits) {
    // Holds "0x", the 16 digits of the largest 64-bit value and the NUL; a `digits` above 21 would
    // be cut off.
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::optional<std::string> EntryPointName(const DecodedPropertyList& list) {
    const DecodedProperty* property = FirstWellFormed(list, "8664");
    if (property == nullptr) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(property->data.data());
    // The length passed is the position of the first NUL, so the padding is left out. The result
    // is a copy, independent of `list`.
    return std::string(text, std::string_view(text, property->data.size()).find('\0'));
}

std::optional<std::uint32_t> Int32Property(const DecodedPropertyList& list, std::string_view key) {
    const DecodedProperty* property = FirstWellFormed(list, key);
    // An empty `problem` is not enough: an unknown key has none at any size, and the read below
    // needs 4 bytes.
    if (property == nullptr || property->data.size() != 4) return std::nullopt;
    return ReadLittleEndian(property->data, 0, 4);
}

DecodedPropertyList DecodePropertyList(std::span<const std::uint8_t> bytes) {
    DecodedPropertyList list;
    if (bytes.size() < zq::pipl::kHeaderSize) {
        list.error = "only " + std::to_string(bytes.size()) + " bytes, less than the 10-byte header";
        return list;
    }
    list.version = static_cast<std::uint16_t>(ReadLittleEndian(bytes, 0, 2));
    list.reserved = ReadLittleEndian(bytes, 2, 4);
    list.count = ReadLittleEndian(bytes, 6, 4);
    std::size_t at = zq::pipl::kHeaderSize;
    list.end = at;
    // The stated count only limits the loop and reserves no memory. If it is too large, the walk
    // ends with an error when the bytes run out.
    for (std::uint32_t i = 0; i < list.count; ++i) {
        DecodedProperty property;
        const std::size_t next = DecodeOne(bytes, at, property, list.error);
        if (next == 0) {
            // Adds the position, counted from 1, to DecodeOne's message. The failed property is
            // not stored; those before it stay in the list, and `end` still marks where they stop.
            list.error = "property " + std::to_string(i + 1) + " of " + std::to_string(list.count) + ": " + list.error;
            return list;
        }
        list.properties.push_back(std::move(property));
        at = list.end = next;
    }
    // The properties are kept in this case too; only `error` tells that the list did not fill its
    // bytes exactly.
    if (at != bytes.size()) {
        list.error = std::to_string(bytes.size() - at) + " bytes after the last property, at " + Offset(at);
    }
    return list;
}

}  // namespace zqhost
