// Per-pixel decoding, encoding and colour transforms for the formats of kFormats, resolved at
// compile time so that the row loops built from them hold no calls and no format switches.
//
// Between decoding and encoding a pixel is four floats in a fixed slot order: V, U, Y, A for the
// YUV formats and R, G, B, A for the RGB formats. Integer channels are scaled to 0..1 over their
// full range, and YUV chroma is centred (128 or 32768 is 0.0). Float channels are carried as the
// bits they hold: no arithmetic touches them unless a matrix applies.
//
// The channel arithmetic and the colour transforms are written for any Lane (lanes.h): one pixel
// in the scalar loops, four or eight pixels in the vector loops of vector_codec.h.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "format_table.h"
#include "lanes.h"

namespace rastra {

// The four channels of one pixel (Lane float) or of a block of pixels (a vector Lane).
template <typename Lane>
struct PixelLanes {
    Lane c[4];
};
using Pixel = PixelLanes<float>;

// Which slot each of the four channels in memory goes to.
constexpr std::array<std::size_t, 4> SlotsOfOrder(ChannelOrder order) {
    switch (order) {
        case ChannelOrder::Bgra:
            return {2, 1, 0, 3};
        case ChannelOrder::Argb:
            return {3, 0, 1, 2};
        case ChannelOrder::Vuya:
            break;
    }
    return {0, 1, 2, 3};
}

// Slots 0 and 1 of a YUV format hold V and U, which integer formats store centred.
constexpr bool IsChromaSlot(Matrix matrix, std::size_t slot) { return matrix != Matrix::None && slot < 2; }

// ---- channels ------------------------------------------------------------------------------------

// A float channel: its 32 bits are moved as they are, so NaN payloads, -0.0 and infinities survive.
struct FloatChannel {
    template <bool kChroma>
    static float Decode(const unsigned char* at) {
        float value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    template <bool kChroma>
    static void Encode(float value, unsigned char* at) {
        std::memcpy(at, &value, sizeof value);
    }
};

// An unsigned integer channel of kBits over its full range: 0..kMax is 0..1, and for chroma the
// level kMax / 2 + 1 (128 or 32768) is 0.0. Writing rounds to nearest (ties to even) and clamps
// to 0..kMax; NaN writes 0.
template <unsigned kBits>
struct IntegerChannel {
    using Stored = std::conditional_t<(kBits > 8), std::uint16_t, std::uint8_t>;
    static constexpr std::int32_t kCentre = 1 << (kBits - 1);
    static constexpr float kMax = static_cast<float>((1 << kBits) - 1);
    // Adding and subtracting 2^23 rounds any value in 0..2^23 to the nearest integer, exactly.
    static constexpr float kRoundingBias = 8388608.0f;

    template <bool kChroma, typename Lane = float>
    [[gnu::always_inline]] static Lane DecodeLevel(IntLane<Lane> stored) {
        const IntLane<Lane> level = stored - (kChroma ? kCentre : 0);
        return ToFloat<Lane>(level) / kMax;
    }
    template <bool kChroma, typename Lane = float>
    [[gnu::always_inline]] static IntLane<Lane> EncodeLevel(Lane value) {
        const Lane zero = Splat<Lane>(0.0f);
        const Lane top = Splat<Lane>(kMax);
        Lane level = value * kMax;
        if constexpr (kChroma) {
            level = level + static_cast<float>(kCentre);
        }
        level = level > zero ? level : zero;
        level = level < top ? level : top;
        level = (level + kRoundingBias) - kRoundingBias;
        return Truncate(level);
    }

    template <bool kChroma>
    static float Decode(const unsigned char* at) {
        Stored stored;
        std::memcpy(&stored, at, sizeof stored);
        return DecodeLevel<kChroma>(stored);
    }
    template <bool kChroma>
    static void Encode(float value, unsigned char* at) {
        const auto stored = static_cast<Stored>(EncodeLevel<kChroma>(value));
        std::memcpy(at, &stored, sizeof stored);
    }
};

template <Depth kDepth>
struct ChannelOf;
template <>
struct ChannelOf<Depth::Float32> {
    using Type = FloatChannel;
};
template <>
struct ChannelOf<Depth::Unsigned16> {
    using Type = IntegerChannel<16>;
};
template <>
struct ChannelOf<Depth::Unsigned8> {
    using Type = IntegerChannel<8>;
};

// ---- pixels --------------------------------------------------------------------------------------

// An 8-bit pixel is read and written as one little-endian 32-bit word, channel k in bits 8k..8k+7:
// that keeps the row loops in 32-bit lanes rather than spreading each pixel over byte lanes.
static_assert(std::endian::native == std::endian::little);

// Reads and writes pixel i of a row in format kFormats[kIndex].
template <std::size_t kIndex>
struct PixelCodec {
    static constexpr FormatInfo kInfo = kFormats[kIndex];
    static constexpr std::size_t kChannelBytes = BytesPerChannel(kInfo.depth);
    static constexpr std::size_t kPixelBytes = BytesPerPixel(kInfo.depth);
    static constexpr std::array<std::size_t, 4> kSlots = SlotsOfOrder(kInfo.order);
    static constexpr bool kPacked = kInfo.depth == Depth::Unsigned8;
    using Channel = typename ChannelOf<kInfo.depth>::Type;

    template <std::size_t kChannel>
    static constexpr bool kChroma = IsChromaSlot(kInfo.matrix, kSlots[kChannel]);

    static Pixel Load(const unsigned char* row, std::size_t i) {
        const unsigned char* at = row + i * kPixelBytes;
        Pixel pixel;
        if constexpr (kPacked) {
            std::uint32_t word;
            std::memcpy(&word, at, sizeof word);
            [&]<std::size_t... kChannel>(std::index_sequence<kChannel...>) {
                ((pixel.c[kSlots[kChannel]] = Channel::template DecodeLevel<kChroma<kChannel>>(
                      static_cast<std::int32_t>((word >> (8 * kChannel)) & 0xFFu))),
                 ...);
            }
            (std::make_index_sequence<4>{});
        } else {
            [&]<std::size_t... kChannel>(std::index_sequence<kChannel...>) {
                ((pixel.c[kSlots[kChannel]] =
                      Channel::template Decode<kChroma<kChannel>>(at + kChannel * kChannelBytes)),
                 ...);
            }
            (std::make_index_sequence<4>{});
        }
        return pixel;
    }

    static void Store(const Pixel& pixel, unsigned char* row, std::size_t i) {
        unsigned char* at = row + i * kPixelBytes;
        if constexpr (kPacked) {
            const std::uint32_t word = [&]<std::size_t... kChannel>(std::index_sequence<kChannel...>) {
                return ((static_cast<std::uint32_t>(
                             Channel::template EncodeLevel<kChroma<kChannel>>(pixel.c[kSlots[kChannel]]))
                         << (8 * kChannel)) |
                        ...);
            }
            (std::make_index_sequence<4>{});
            std::memcpy(at, &word, sizeof word);
        } else {
            [&]<std::size_t... kChannel>(std::index_sequence<kChannel...>) {
                (Channel::template Encode<kChroma<kChannel>>(pixel.c[kSlots[kChannel]], at + kChannel * kChannelBytes),
                 ...);
            }
            (std::make_index_sequence<4>{});
        }
    }
};

// ---- colour transforms ---------------------------------------------------------------------------

// A YUV matrix from its luma weights, forward and inverse. Both directions are derived in double
// from the same two weights and only then rounded to float, so they are inverses to within float
// rounding and every 8-bit RGB value comes back unchanged from a trip through float YUV.
struct YuvCoefficients {
    // Y = kr R + kg G + kb B; U = (B - Y) * uScale; V = (R - Y) * vScale
    float kr, kg, kb, uScale, vScale;
    // R = Y + vToR V; G = Y + uToG U + vToG V; B = Y + uToB U
    float vToR, uToG, vToG, uToB;
};

constexpr YuvCoefficients MakeYuvCoefficients(double kr, double kb) {
    const double kg = 1.0 - kr - kb;
    return {
        static_cast<float>(kr),
        static_cast<float>(kg),
        static_cast<float>(kb),
        static_cast<float>(0.5 / (1.0 - kb)),
        static_cast<float>(0.5 / (1.0 - kr)),
        static_cast<float>(2.0 * (1.0 - kr)),
        static_cast<float>(-2.0 * kb * (1.0 - kb) / kg),
        static_cast<float>(-2.0 * kr * (1.0 - kr) / kg),
        static_cast<float>(2.0 * (1.0 - kb)),
    };
}

template <Matrix kMatrix>
inline constexpr YuvCoefficients kYuvCoefficients = kMatrix == Matrix::Bt709 ? MakeYuvCoefficients(0.2126, 0.0722)
                                                                             : MakeYuvCoefficients(0.299, 0.114);

template <Matrix kMatrix, typename Lane>
[[gnu::always_inline]] inline PixelLanes<Lane> RgbToYuv(const PixelLanes<Lane>& rgb) {
    constexpr YuvCoefficients m = kYuvCoefficients<kMatrix>;
    const Lane r = rgb.c[0];
    const Lane g = rgb.c[1];
    const Lane b = rgb.c[2];
    const Lane y = (m.kr * r + m.kg * g) + m.kb * b;
    return {{(r - y) * m.vScale, (b - y) * m.uScale, y, rgb.c[3]}};
}

template <Matrix kMatrix, typename Lane>
[[gnu::always_inline]] inline PixelLanes<Lane> YuvToRgb(const PixelLanes<Lane>& yuv) {
    constexpr YuvCoefficients m = kYuvCoefficients<kMatrix>;
    const Lane v = yuv.c[0];
    const Lane u = yuv.c[1];
    const Lane y = yuv.c[2];
    return {{y + m.vToR * v, (y + m.uToG * u) + m.vToG * v, y + m.uToB * u, yuv.c[3]}};
}

// Takes a decoded pixel from the slots of a format with matrix kFrom to those of one with kTo:
// nothing when the matrices agree (rescaling happened in decoding and encoding), otherwise
// through RGB.
template <Matrix kFrom, Matrix kTo, typename Lane>
[[gnu::always_inline]] inline PixelLanes<Lane> TransformPixel(const PixelLanes<Lane>& pixel) {
    if constexpr (kFrom == kTo) {
        return pixel;
    } else if constexpr (kFrom == Matrix::None) {
        return RgbToYuv<kTo>(pixel);
    } else if constexpr (kTo == Matrix::None) {
        return YuvToRgb<kFrom>(pixel);
    } else {
        return RgbToYuv<kTo>(YuvToRgb<kFrom>(pixel));
    }
}

}  // namespace rastra
