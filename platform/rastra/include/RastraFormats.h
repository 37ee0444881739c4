// The one table of the eleven pixel formats, and Rastra's lookups between pixel-format codes and
// renderer format numbers. Every other list of the formats is derived from this table: Rastra's
// codecs and converters, the effect's declared formats, the host stand-in's pixel sizes and
// zqhost's format names. The table is constant data only; the effect may include this header for
// it, and calls none of the functions declared at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Rastra.h"

// The renderer format number of the working format (four floats V, U, Y, A, BT.601).
constexpr RastraPixelFormat kRastraWorkingFormat = 2309;
// A renderer format number that no format has; RA_Convert does nothing for it.
constexpr RastraPixelFormat kRastraUnknownFormat = -1;

namespace rastra {

// The order of the four channels in memory.
enum class ChannelOrder : std::uint8_t {
    Vuya,  // V U Y A
    Bgra,  // B G R A
    Argb,  // A R G B
};

// How each channel is stored: 32-bit float, or unsigned integers of 16 or 8 bits.
enum class Depth : std::uint8_t { Float32, Unsigned16, Unsigned8 };

// What a channel's stored values mean.
enum class Range : std::uint8_t {
    // Floats carry values as they are, unclamped.
    AsStored,
    // Integers span 0..1 with 0 and their largest level (255 or 65535); for YUV, U and V are
    // centred on the middle level (128 or 32768 is 0.0, range -0.5..0.5).
    Full,
};

// The YUV matrix of a YUV format; None for the RGB formats.
enum class Matrix : std::uint8_t { None, Bt601, Bt709 };

// One pixel format: four channels, packed, straight (not premultiplied) alpha.
struct FormatInfo {
    const char* name;    // the code's four letters, as text
    std::uint32_t code;  // the same four ASCII letters in memory order: "VUya" is 0x61795556
    RastraPixelFormat rendererFormat;
    ChannelOrder order;
    Depth depth;
    Range range;
    Matrix matrix;
    std::int32_t bytesPerPixel;
};

// The pixel-format code whose four bytes, in memory order, are `letters`.
constexpr std::uint32_t FourCharacterCode(const char (&letters)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

// A row of the table: the code is spelt once, as its letters.
constexpr FormatInfo Format(const char (&letters)[5], RastraPixelFormat rendererFormat, ChannelOrder order, Depth depth,
                            Range range, Matrix matrix, std::int32_t bytesPerPixel) {
    return FormatInfo{letters, FourCharacterCode(letters), rendererFormat, order, depth, range, matrix, bytesPerPixel};
}

// The rows are in the order in which a host lists the formats and the effect declares them, the
// working format first; that order is part of the effect's interface. The renderer format
// numbers are Rastra's own; only 2309, the working format's, is fixed.
inline constexpr std::array<FormatInfo, 11> kFormats{{
    Format("VUya", 2309, ChannelOrder::Vuya, Depth::Float32, Range::AsStored, Matrix::Bt601, 16),
    Format("vUYa", 2313, ChannelOrder::Vuya, Depth::Unsigned8, Range::Full, Matrix::Bt709, 4),
    Format("BGra", 2320, ChannelOrder::Bgra, Depth::Float32, Range::AsStored, Matrix::None, 16),
    Format("ARgb", 2330, ChannelOrder::Argb, Depth::Float32, Range::AsStored, Matrix::None, 16),
    Format("Vuya", 2311, ChannelOrder::Vuya, Depth::Unsigned16, Range::Full, Matrix::Bt601, 8),
    Format("Bgra", 2321, ChannelOrder::Bgra, Depth::Unsigned16, Range::Full, Matrix::None, 8),
    Format("Argb", 2331, ChannelOrder::Argb, Depth::Unsigned16, Range::Full, Matrix::None, 8),
    Format("vuya", 2312, ChannelOrder::Vuya, Depth::Unsigned8, Range::Full, Matrix::Bt601, 4),
    Format("VUYA", 2310, ChannelOrder::Vuya, Depth::Float32, Range::AsStored, Matrix::Bt709, 16),
    Format("argb", 2332, ChannelOrder::Argb, Depth::Unsigned8, Range::Full, Matrix::None, 4),
    Format("bgra", 2322, ChannelOrder::Bgra, Depth::Unsigned8, Range::Full, Matrix::None, 4),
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

// The index in kFormats of a pixel-format code (case matters), or kFormats.size() for a code no
// format has. Indices, not addresses, so that the tables' checks stay constant expressions also
// in sanitizer builds, where comparing an address with null is not one.
constexpr std::size_t FormatIndexOf(std::uint32_t code) {
    std::size_t index = 0;
    while (index < kFormats.size() && kFormats[index].code != code) ++index;
    return index;
}

// The row of a pixel-format code (case matters), or null for a code no format has.
constexpr const FormatInfo* FindFormat(std::uint32_t code) {
    const std::size_t index = FormatIndexOf(code);
    return index < kFormats.size() ? &kFormats[index] : nullptr;
}

// Every row's columns agree with one another: its size and range follow from its depth, and an
// RGB format has no matrix.
constexpr bool FormatRowsAgree() {
    for (std::size_t index = 0; index < kFormats.size(); ++index) {
        const FormatInfo& format = kFormats[index];
        const bool isFloat = format.depth == Depth::Float32;
        const bool isRgb = format.order != ChannelOrder::Vuya;
        if (static_cast<std::size_t>(format.bytesPerPixel) != BytesPerPixel(format.depth) ||
            format.range != (isFloat ? Range::AsStored : Range::Full) || isRgb != (format.matrix == Matrix::None) ||
            FormatIndexOf(format.code) != index) {
            return false;
        }
    }
    return true;
}
static_assert(FormatRowsAgree());

}  // namespace rastra

extern "C" {
// The renderer format of a pixel-format code, or kRastraUnknownFormat.
RASTRA_API RastraPixelFormat RA_RendererFormatOfCode(std::uint32_t code);
// The pixel-format code of a renderer format, or 0.
RASTRA_API std::uint32_t RA_CodeOfRendererFormat(RastraPixelFormat format);
}
