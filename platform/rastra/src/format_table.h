// Rastra's lookups in the table of pixel formats (kFormats, in RastraFormats.h) by index, from which
// the per-format codecs and the converter tables are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Rastra.h"
#include "RastraFormats.h"

namespace rastra {

// The index in kFormats of a renderer format number, or nothing for a number no format has.
constexpr std::optional<std::size_t> FormatIndexOfRendererFormat(RastraPixelFormat rendererFormat) {
    for (std::size_t i = 0; i < kFormatCount; ++i) {
        if (kFormats[i].rendererFormat == rendererFormat) {
            return i;
        }
    }
    return std::nullopt;
}

// The index in kFormats of a pixel-format code, or nothing for a code no format has.
constexpr std::optional<std::size_t> FormatIndexOfCode(std::uint32_t code) {
    const std::size_t index = FormatIndexOf(code);
    if (index == kFormats.size()) {
        return std::nullopt;
    }
    return index;
}

// Codes and numbers are unique, and no format uses the number that stands for "unknown".
constexpr bool FormatTableIsConsistent() {
    for (std::size_t i = 0; i < kFormatCount; ++i) {
        const FormatInfo& format = kFormats[i];
        if (format.rendererFormat == kRastraUnknownFormat || FormatIndexOfRendererFormat(format.rendererFormat) != i ||
            FormatIndexOfCode(format.code) != i) {
            return false;
        }
    }
    return true;
}
static_assert(FormatTableIsConsistent());

}  // namespace rastra
