// Rastra's table of pixel formats: for every format it converts, its pixel-format code, its
// renderer format number and how its pixels are laid out. Everything else (the lookups, the
// per-format codecs, the converter tables) is derived from this one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Rastra.h"
#include "RastraFormats.h"

namespace rastra {

// How each channel is stored: 32-bit float as it is, or unsigned integers over the full range.
enum class Depth : std::uint8_t { Float32, Unsigned16, Unsigned8 };

// The order of the four channels in memory.
enum class ChannelOrder : std::uint8_t {
    Vuya,  // V U Y A
    Bgra,  // B G R A
    Argb,  // A R G B
};

// The YUV matrix of a YUV format; None for the RGB formats.
enum class Matrix : std::uint8_t { None, Bt601, Bt709 };

struct FormatInfo {
    std::uint32_t code;  // four ASCII letters in memory order
    RastraPixelFormat rendererFormat;
    Depth depth;
    ChannelOrder order;
    Matrix matrix;
};

// The pixel-format code whose four bytes, in memory order, are `letters`.
constexpr std::uint32_t FourCharacterCode(const char (&letters)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

// The renderer format numbers are Rastra's own; only 2309, the working format, is fixed.
inline constexpr std::array<FormatInfo, 11> kFormats{{
    {FourCharacterCode("VUya"), 2309, Depth::Float32, ChannelOrder::Vuya, Matrix::Bt601},
    {FourCharacterCode("VUYA"), 2310, Depth::Float32, ChannelOrder::Vuya, Matrix::Bt709},
    {FourCharacterCode("Vuya"), 2311, Depth::Unsigned16, ChannelOrder::Vuya, Matrix::Bt601},
    {FourCharacterCode("vuya"), 2312, Depth::Unsigned8, ChannelOrder::Vuya, Matrix::Bt601},
    {FourCharacterCode("vUYa"), 2313, Depth::Unsigned8, ChannelOrder::Vuya, Matrix::Bt709},
    {FourCharacterCode("BGra"), 2320, Depth::Float32, ChannelOrder::Bgra, Matrix::None},
    {FourCharacterCode("Bgra"), 2321, Depth::Unsigned16, ChannelOrder::Bgra, Matrix::None},
    {FourCharacterCode("bgra"), 2322, Depth::Unsigned8, ChannelOrder::Bgra, Matrix::None},
    {FourCharacterCode("ARgb"), 2330, Depth::Float32, ChannelOrder::Argb, Matrix::None},
    {FourCharacterCode("Argb"), 2331, Depth::Unsigned16, ChannelOrder::Argb, Matrix::None},
    {FourCharacterCode("argb"), 2332, Depth::Unsigned8, ChannelOrder::Argb, Matrix::None},
}};

inline constexpr std::size_t kFormatCount = kFormats.size();

// The index in kFormats of the working format, four floats V, U, Y, A with the BT.601 matrix.
inline constexpr std::size_t kWorkingFormatIndex = 0;
static_assert(kFormats[kWorkingFormatIndex].rendererFormat == kRastraWorkingFormat);
static_assert(kFormats[kWorkingFormatIndex].code == 0x61795556u);

constexpr std::size_t BytesPerChannel(Depth depth) {
    return depth == Depth::Float32 ? 4 : depth == Depth::Unsigned16 ? 2 : 1;
}

constexpr std::size_t BytesPerPixel(Depth depth) { return 4 * BytesPerChannel(depth); }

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
    for (std::size_t i = 0; i < kFormatCount; ++i) {
        if (kFormats[i].code == code) {
            return i;
        }
    }
    return std::nullopt;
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
