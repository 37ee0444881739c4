// The property list through which the host finds the effect: its kind, name, category, entry
// point, versions, flags and match name. It is declared once, as a table of (key, kind of data,
// value), and laid out into its bytes at compile time. The same bytes go into the Windows module as
// the "PIPL" resource 16000 (written by pipl_writer at build time) and into the Linux module as the
// section ".zqpipl".
//
// Layout, all numbers little-endian:
//   header:   u16 1, u32 0, u32 property count                                   (10 bytes)
//   property: vendor code, key code, u32 id 0, u32 data length, data, then zero bytes up to the
//             next multiple of 4, which the length does not count
// A four-character code is stored as the 32-bit number whose big-endian reading is its text, so
// its characters appear reversed in memory: "kind" is stored as the bytes "dnik".
//
// The version, the flags and the entry-point name come from host/effect_identity.h, the header
// global setup reads too, so the resource and the module's run-time answers cannot disagree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/effect_identity.h"

namespace zq::pipl {

// How a property's value is turned into its data bytes.
enum class DataKind : std::uint8_t {
    Code,        // a four-character code, 4 bytes
    Int32,       // a 32-bit number, 4 bytes
    Int16,       // a 16-bit number, 2 bytes (followed by 2 uncounted fill bytes)
    PascalText,  // a length byte, the characters, zero bytes up to a multiple of 4, all counted
    CText,       // the characters, a NUL, zero bytes up to a multiple of 4, all counted
};

// One row of the declarative table. `number` carries Int32 and Int16 values, `text` the code or
// the characters of the other kinds.
struct Property {
    std::string_view key;
    DataKind kind;
    std::uint32_t number;
    std::string_view text;
};

constexpr std::string_view kVendor = "7KTW";
constexpr std::uint16_t kListVersion = 1;
constexpr std::uint32_t kListReserved = 0;
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kPropertyHeadSize = 16;

// The properties, in the order the host reads them.
inline constexpr std::array<Property, 11> kProperties = {{
    {"kind", DataKind::Code, 0, "eFKT"},
    {"name", DataKind::PascalText, 0, "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/Name=Zadir Ozere Zod"},
    {"catg", DataKind::PascalText, 0, "$$$/Tessaline/FiltersAndEffects/Category/Keying=Keying"},
    {"8664", DataKind::CText, 0, kEntryPointName},
    {"ePVR", DataKind::Int32, 2, {}},
    {"eSVR", DataKind::Int32, 13, {}},
    {"eVER", DataKind::Int32, kEffectVersion, {}},
    {"eINF", DataKind::Int16, 0, {}},
    {"eGLO", DataKind::Int32, kEffectGlobalFlags, {}},
    {"eMNA", DataKind::PascalText, 0, "VOLK Legacy Key Track Matte"},
    {"zqFL", DataKind::Int32, 8, {}},
}};

constexpr std::size_t RoundUpTo4(std::size_t n) { return (n + 3) / 4 * 4; }

// The number the length field holds.
constexpr std::size_t DataLength(const Property& property) {
    switch (property.kind) {
        case DataKind::Code:
        case DataKind::Int32:
            return 4;
        case DataKind::Int16:
            return 2;
        case DataKind::PascalText:
            return RoundUpTo4(1 + property.text.size());
        case DataKind::CText:
            return RoundUpTo4(property.text.size() + 1);
    }
    return 0;
}

// Head, data and fill: the distance from one property to the next.
constexpr std::size_t StoredSize(const Property& property) {
    return kPropertyHeadSize + RoundUpTo4(DataLength(property));
}

constexpr std::size_t PropertyOffset(std::size_t index) {
    std::size_t offset = kHeaderSize;
    for (std::size_t i = 0; i < index; ++i) offset += StoredSize(kProperties[i]);
    return offset;
}

constexpr std::size_t kPropertyListSize = PropertyOffset(kProperties.size());

// Where the host expects each property, and the list's size.
static_assert(PropertyOffset(0) == 10);
static_assert(PropertyOffset(1) == 30);
static_assert(PropertyOffset(2) == 110);
static_assert(PropertyOffset(3) == 182);
static_assert(PropertyOffset(4) == 210);
static_assert(PropertyOffset(5) == 230);
static_assert(PropertyOffset(6) == 250);
static_assert(PropertyOffset(7) == 270);
static_assert(PropertyOffset(8) == 290);
static_assert(PropertyOffset(9) == 310);
static_assert(PropertyOffset(10) == 354);
static_assert(kPropertyListSize == 374);

constexpr bool TablesAreWellFormed() {
    for (const Property& property : kProperties) {
        if (property.key.size() != 4) return false;
        if (property.kind == DataKind::Code && property.text.size() != 4) return false;
        if (property.kind == DataKind::PascalText && property.text.size() > 255) return false;
        if (property.kind == DataKind::Int16 && property.number > 0xFFFF) return false;
    }
    return kVendor.size() == 4;
}
static_assert(TablesAreWellFormed(), "keys and codes have four characters, texts at most 255");

using PropertyListBytes = std::array<std::uint8_t, kPropertyListSize>;

namespace detail {

constexpr std::size_t PutLittleEndian(PropertyListBytes& out, std::size_t at, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return at + width;
}

// A code is the 32-bit number whose big-endian reading is its text; stored little-endian, its
// characters come out reversed.
constexpr std::size_t PutCode(PropertyListBytes& out, std::size_t at, std::string_view code) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(code[3 - i]);
    return at + 4;
}

constexpr std::size_t PutText(PropertyListBytes& out, std::size_t at, std::string_view text) {
    for (char c : text) out[at++] = static_cast<std::uint8_t>(c);
    return at;
}

constexpr void PutData(PropertyListBytes& out, std::size_t at, const Property& property) {
    switch (property.kind) {
        case DataKind::Code:
            PutCode(out, at, property.text);
            return;
        case DataKind::Int32:
            PutLittleEndian(out, at, property.number, 4);
            return;
        case DataKind::Int16:
            PutLittleEndian(out, at, property.number, 2);
            return;
        case DataKind::PascalText:
            out[at] = static_cast<std::uint8_t>(property.text.size());
            PutText(out, at + 1, property.text);
            return;
        case DataKind::CText:
            PutText(out, at, property.text);
            return;
    }
}

}  // namespace detail

// The list's bytes. Every byte not written is zero: the NULs, the padding inside texts and the
// fill after the data.
constexpr PropertyListBytes BuildPropertyList() {
    PropertyListBytes out{};
    std::size_t at = detail::PutLittleEndian(out, 0, kListVersion, 2);
    at = detail::PutLittleEndian(out, at, kListReserved, 4);
    at = detail::PutLittleEndian(out, at, static_cast<std::uint32_t>(kProperties.size()), 4);
    for (const Property& property : kProperties) {
        at = detail::PutCode(out, at, kVendor);
        at = detail::PutCode(out, at, property.key);
        at = detail::PutLittleEndian(out, at, 0, 4);
        at = detail::PutLittleEndian(out, at, static_cast<std::uint32_t>(DataLength(property)), 4);
        detail::PutData(out, at, property);
        at += RoundUpTo4(DataLength(property));
    }
    return out;
}

inline constexpr PropertyListBytes kPropertyList = BuildPropertyList();

// The resource that carries the list in the Windows module.
constexpr std::string_view kResourceType = "PIPL";
constexpr std::uint16_t kResourceId = 16000;
// The section that carries the list in the Linux module.
constexpr std::string_view kElfSectionName = ".zqpipl";

// The table row for `key`, or null.
constexpr const Property* FindProperty(std::string_view key) {
    for (const Property& property : kProperties) {
        if (property.key == key) return &property;
    }
    return nullptr;
}

}  // namespace zq::pipl
