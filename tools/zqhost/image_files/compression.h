// How an output file compresses its samples, for the formats that offer a choice: EXR, TIFF and
// PNG. A compression is written NAME or NAME:LEVEL (`zip`, `zip:9`, `dwaa:45`, `none`), with the
// names OpenImageIO gives them, so that a plate's own compression, as read, names an output's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zqhost {

struct Compression {
    std::string name;          // "zip", "piz", "lzw", "none", ...
    std::optional<int> level;  // zip's deflate level 0..9, dwaa/dwab's quality; nothing: the default

    std::string text() const;  // "zip" or "zip:9"
    bool operator==(const Compression&) const = default;
};

// "zip", "zip:9": the words only (a name, an optional level of digits), not whether a format has
// it. Nothing, with `error` set, when the text is not of that form.
std::optional<Compression> ParseCompression(std::string_view text, std::string* error);

// The compressions written to files named like `fileName`, by its extension: "openexr", "tiff",
// "png"; empty for a format with no choice.
std::string CompressionFamily(std::string_view fileName);

// Empty when files named like `fileName` can be written with `compression`; else why not, in one
// line (an unknown name, a level the name does not take, a format with no choice).
std::string CheckCompression(std::string_view fileName, const Compression& compression);

// The compression an output named `fileName` is written with: `asked` when given (already
// checked), else `plate`'s own (a name as the plate's reader reported it, empty when unknown)
// when the format has it, else the format's default. Nothing for a format with no choice.
std::optional<Compression> OutputCompression(std::string_view fileName, const std::optional<Compression>& asked,
                                             const std::string& plate);

}  // namespace zqhost
