/*
 * Decides which compression an output file gets, from constant tables that tie file extensions to
 * a format's names, level ranges and default. ParseCompression checks just the form of the text,
 * and CheckCompression then holds the result against the table for the file's extension.
 * OutputCompression does not repeat that check for a requested compression, so the caller must
 * have made it first. A plate's compression needs no such check, because it is looked up in the
 * table and replaced by the default when absent.
 */
#include "tools/zqhost/image_files/compression.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <span>

namespace zqhost {

namespace {

// A mostLevel of 0 marks a name without levels, so a range has to end above 0. PNG's zip, 0 to 9,
// keeps to this although its lowest level is 0.
struct CompressionName {
    std::string_view name;
    int leastLevel = 0;  // the levels it takes; none when mostLevel is 0
    int mostLevel = 0;
};

// The views and spans point into constexpr arrays of static lifetime, so pointers to table entries
// can be handed around freely.
struct CompressionFamilyInfo {
    std::string_view family;
    std::string_view label;  // for messages
    // Written in lower case without the dot, the form LowerExtension returns.
    std::span<const std::string_view> extensions;
    std::span<const CompressionName> names;
    // Has to be one of `names`, since OutputCompression returns it without looking it up.
    std::string_view defaultName;
};

constexpr std::array<std::string_view, 1> kExrExtensions{"exr"};
constexpr std::array<std::string_view, 3> kTiffExtensions{"tif", "tiff", "tx"};
constexpr std::array<std::string_view, 1> kPngExtensions{"png"};

// OpenEXR's compressions; zip and zips take the deflate level, dwaa and dwab their quality.
constexpr std::array<CompressionName, 10> kExrNames{{
    {"none"},
    {"rle"},
    {"zips", 1, 9},
    {"zip", 1, 9},
    {"piz"},
    {"pxr24"},
    {"b44"},
    {"b44a"},
    {"dwaa", 1, 1000},
    {"dwab", 1, 1000},
}};
constexpr std::array<CompressionName, 4> kTiffNames{{{"none"}, {"zip", 1, 9}, {"lzw"}, {"packbits"}}};
// PNG always deflates: its one choice is the level, 0 storing the rows as they are.
constexpr std::array<CompressionName, 1> kPngNames{{{"zip", 0, 9}}};

constexpr std::array<CompressionFamilyInfo, 3> kFamilies{{
    {"openexr", "EXR", kExrExtensions, kExrNames, "zip"},
    {"tiff", "TIFF", kTiffExtensions, kTiffNames, "zip"},
    {"png", "PNG", kPngExtensions, kPngNames, "zip"},
}};

std::string LowerExtension(std::string_view fileName) {
    const auto slash = fileName.find_last_of('/');
    // The dot is sought after the last slash, so "shots.v2/plate" has no extension while
    // "shots.v2/plate.EXR" gives "exr".
    const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(base.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

const CompressionFamilyInfo* FamilyOf(std::string_view fileName) {
    const std::string extension = LowerExtension(fileName);
    for (const auto& family : kFamilies) {
        if (std::find(family.extensions.begin(), family.extensions.end(), extension) != family.extensions.end()) {
            return &family;
        }
    }
    return nullptr;
}

// The match is exact, so "zip" does not find "zips", and upper case finds nothing.
const CompressionName* NameIn(const CompressionFamilyInfo& family, std::string_view name) {
    for (const auto& entry : family.names) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// For TIFF this gives "none, zip[:1-9], lzw, packbits".
std::string NameList(const CompressionFamilyInfo& family) {
    std::string list;
    for (const auto& entry : family.names) {
        if (!list.empty()) list += ", ";
        list += entry.name;
        if (entry.mostLevel > 0) {
            list += "[:" + std::to_string(entry.leastLevel) + "-" + std::to_string(entry.mostLevel) + "]";
        }
    }
    return list;
}

}  // namespace

// The test is whether a level is present, not its value, so level 0 is written out as "zip:0".
std::string Compression::text() const { return level ? name + ":" + std::to_string(*level) : name; }

std::optional<Compression> ParseCompression(std::string_view text, std::string* error) {
    const auto colon = text.find(':');
    // Without a colon, find returns npos and substr takes the whole text as the name.
    const std::string_view name = text.substr(0, colon);
    const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::islower(c) || std::isdigit(c);
    });
    Compression compression{std::string(name), std::nullopt};
    if (nameOk && colon != std::string_view::npos) {
        const std::string_view digits = text.substr(colon + 1);
        int level = 0;
        // from_chars skips no spaces and reports overflow through `status`. It stops at the first
        // character that is no digit, so for "zip:9:1" `end` falls short of the text's end and the
        // level is refused. It does accept a minus sign, which is why the value is tested too.
        const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
        if (digits.empty() || status != std::errc() || end != digits.data() + digits.size() || level < 0) {
            *error = "--compression takes NAME or NAME:LEVEL (e.g. zip or zip:9), not '" + std::string(text) + "'";
            return std::nullopt;
        }
        compression.level = level;
    }
    if (!nameOk) {
        *error = "--compression takes NAME or NAME:LEVEL (e.g. zip or zip:9), not '" + std::string(text) + "'";
        return std::nullopt;
    }
    return compression;
}

std::string CompressionFamily(std::string_view fileName) {
    const auto* family = FamilyOf(fileName);
    return family ? std::string(family->family) : std::string();
}

std::string CheckCompression(std::string_view fileName, const Compression& compression) {
    const auto* family = FamilyOf(fileName);
    if (family == nullptr) {
        return "--compression: '" + std::string(fileName) +
               "' is written in a format without a choice of compression (EXR, TIFF and PNG have one)";
    }
    // The checks go from format to name to level, as each needs the table entry found before it.
    const auto* name = NameIn(*family, compression.name);
    if (name == nullptr) {
        return "--compression: " + std::string(family->label) + " has no compression '" + compression.name + "' (use " +
               NameList(*family) + ")";
    }
    if (compression.level && name->mostLevel == 0) {
        return "--compression: " + std::string(family->label) + "'s " + compression.name + " takes no level";
    }
    // "zip:0" is refused for EXR and TIFF, whose zip starts at 1, but accepted for PNG.
    if (compression.level && (*compression.level < name->leastLevel || *compression.level > name->mostLevel)) {
        return "--compression: " + std::string(family->label) + "'s " + compression.name + " takes a level from " +
               std::to_string(name->leastLevel) + " to " + std::to_string(name->mostLevel) + ", not " +
               std::to_string(*compression.level);
    }
    return {};
}

std::optional<Compression> OutputCompression(std::string_view fileName, const std::optional<Compression>& asked,
                                             const std::string& plate) {
    const auto* family = FamilyOf(fileName);
    if (family == nullptr) return std::nullopt;
    if (asked) return asked;
    // A plate's reader reports a level with some names ("zip:6"); the plate's name is kept, the
    // level left to the format's default.
    const std::string plateName = plate.substr(0, plate.find(':'));
    // A plate read as "zip:6" gives "zip" without a level. One read as "piz" keeps that name for
    // an EXR output, but falls through to "zip" for a TIFF.
    if (NameIn(*family, plateName) != nullptr) return Compression{plateName, std::nullopt};
    return Compression{std::string(family->defaultName), std::nullopt};
}

}  // namespace zqhost
