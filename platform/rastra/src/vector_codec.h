// Reads and writes a block of four (F4) or eight (F8) consecutive pixels of a row in format
// kFormats[kIndex], as one PixelLanes<Lane>: channel slot s of pixel j in lane j of c[s]. The
// channels are decoded and encoded by the same lane templates as PixelCodec's single pixels,
// so a block gives the bits of its pixels one by one.
//
// The loads and stores are plain GCC vector code (memcpy of whole vectors, __builtin_shuffle);
// inlined into a row loop built for SSE2 or AVX2 they become that instruction set's moves and
// shuffles. Only pixel data moves through the shuffles: every bit pattern survives them.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "lanes.h"
#include "pixel_codec.h"

namespace rastra {

// Calls f(std::integral_constant<std::size_t, k>{}) for k = 0..3, unrolled at compile time.
template <typename F>
[[gnu::always_inline]] inline void ForEachChannel(F f) {
    [&]<std::size_t... k>(std::index_sequence<k...>) { (f(std::integral_constant<std::size_t, k>{}), ...); }
    (std::make_index_sequence<4>{});
}

// ---- raw vectors ---------------------------------------------------------------------------------

template <typename Vector>
[[gnu::always_inline]] inline Vector LoadVector(const unsigned char* at) {
    Vector vector;
    std::memcpy(&vector, at, sizeof vector);
    return vector;
}

template <typename Vector>
[[gnu::always_inline]] inline void StoreVector(unsigned char* at, const Vector& vector) {
    std::memcpy(at, &vector, sizeof vector);
}

// ---- 16-byte pixels (four floats) -----------------------------------------------------------------

// Four pixels p0..p3 (one per F4) to four channels (one per F4), and back: a 4 x 4 transpose.
[[gnu::always_inline]] inline void Transpose(const F4& a, const F4& b, const F4& c, const F4& d, F4 (&out)[4]) {
    const F4 low01 = __builtin_shuffle(a, b, I4{0, 4, 1, 5});   // a0 b0 a1 b1
    const F4 high01 = __builtin_shuffle(a, b, I4{2, 6, 3, 7});  // a2 b2 a3 b3
    const F4 low23 = __builtin_shuffle(c, d, I4{0, 4, 1, 5});
    const F4 high23 = __builtin_shuffle(c, d, I4{2, 6, 3, 7});
    out[0] = __builtin_shuffle(low01, low23, I4{0, 1, 4, 5});
    out[1] = __builtin_shuffle(low01, low23, I4{2, 3, 6, 7});
    out[2] = __builtin_shuffle(high01, high23, I4{0, 1, 4, 5});
    out[3] = __builtin_shuffle(high01, high23, I4{2, 3, 6, 7});
}

// The same in each 128-bit half of four F8: half h of out[k] is word k of half h of a, b, c, d.
[[gnu::always_inline]] inline void Transpose(const F8& a, const F8& b, const F8& c, const F8& d, F8 (&out)[4]) {
    const F8 low01 = __builtin_shuffle(a, b, I8{0, 8, 1, 9, 4, 12, 5, 13});
    const F8 high01 = __builtin_shuffle(a, b, I8{2, 10, 3, 11, 6, 14, 7, 15});
    const F8 low23 = __builtin_shuffle(c, d, I8{0, 8, 1, 9, 4, 12, 5, 13});
    const F8 high23 = __builtin_shuffle(c, d, I8{2, 10, 3, 11, 6, 14, 7, 15});
    out[0] = __builtin_shuffle(low01, low23, I8{0, 1, 8, 9, 4, 5, 12, 13});
    out[1] = __builtin_shuffle(low01, low23, I8{2, 3, 10, 11, 6, 7, 14, 15});
    out[2] = __builtin_shuffle(high01, high23, I8{0, 1, 8, 9, 4, 5, 12, 13});
    out[3] = __builtin_shuffle(high01, high23, I8{2, 3, 10, 11, 6, 7, 14, 15});
}

// The low halves of two F8 side by side, and their high halves.
[[gnu::always_inline]] inline F8 LowHalves(const F8& a, const F8& b) {
    return __builtin_shuffle(a, b, I8{0, 1, 2, 3, 8, 9, 10, 11});
}
[[gnu::always_inline]] inline F8 HighHalves(const F8& a, const F8& b) {
    return __builtin_shuffle(a, b, I8{4, 5, 6, 7, 12, 13, 14, 15});
}

// The four float channels, in memory order, of the block of pixels at `at`.
template <typename Lane>
[[gnu::always_inline]] inline void LoadFloatPixels(const unsigned char* at, Lane (&channels)[4]) {
    if constexpr (kLanePixels<Lane> == 4) {
        Transpose(LoadVector<F4>(at), LoadVector<F4>(at + 16), LoadVector<F4>(at + 32), LoadVector<F4>(at + 48),
                  channels);
    } else {
        // Pixels 0-1, 2-3, 4-5, 6-7 regrouped as 0|4, 1|5, 2|6, 3|7, so that the transpose in each
        // half leaves pixels 0-3 in the low half of every channel and 4-7 in the high half.
        const F8 p01 = LoadVector<F8>(at), p23 = LoadVector<F8>(at + 32), p45 = LoadVector<F8>(at + 64),
                 p67 = LoadVector<F8>(at + 96);
        Transpose(LowHalves(p01, p45), HighHalves(p01, p45), LowHalves(p23, p67), HighHalves(p23, p67), channels);
    }
}

template <typename Lane>
[[gnu::always_inline]] inline void StoreFloatPixels(const Lane (&channels)[4], unsigned char* at) {
    Lane pixels[4];
    Transpose(channels[0], channels[1], channels[2], channels[3], pixels);
    if constexpr (kLanePixels<Lane> == 4) {
        StoreVector(at, pixels[0]);
        StoreVector(at + 16, pixels[1]);
        StoreVector(at + 32, pixels[2]);
        StoreVector(at + 48, pixels[3]);
    } else {
        // pixels[j] holds pixel j in its low half and pixel j + 4 in its high half.
        StoreVector(at, LowHalves(pixels[0], pixels[1]));
        StoreVector(at + 32, LowHalves(pixels[2], pixels[3]));
        StoreVector(at + 64, HighHalves(pixels[0], pixels[1]));
        StoreVector(at + 96, HighHalves(pixels[2], pixels[3]));
    }
}

// ---- 8-byte pixels (four 16-bit channels) ---------------------------------------------------------

// Each pixel is two 32-bit words: channels 0 | 1 << 16 and channels 2 | 3 << 16.
template <typename Lane>
[[gnu::always_inline]] inline void LoadWordPairs(const unsigned char* at, IntLane<Lane>& first, IntLane<Lane>& second) {
    using Int = IntLane<Lane>;
    const Int a = LoadVector<Int>(at);
    const Int b = LoadVector<Int>(at + sizeof(Int));
    if constexpr (kLanePixels<Lane> == 4) {
        first = __builtin_shuffle(a, b, I4{0, 2, 4, 6});
        second = __builtin_shuffle(a, b, I4{1, 3, 5, 7});
    } else {
        first = __builtin_shuffle(a, b, I8{0, 2, 4, 6, 8, 10, 12, 14});
        second = __builtin_shuffle(a, b, I8{1, 3, 5, 7, 9, 11, 13, 15});
    }
}

template <typename Lane>
[[gnu::always_inline]] inline void StoreWordPairs(const IntLane<Lane>& first, const IntLane<Lane>& second,
                                                  unsigned char* at) {
    using Int = IntLane<Lane>;
    if constexpr (kLanePixels<Lane> == 4) {
        StoreVector(at, Int{__builtin_shuffle(first, second, I4{0, 4, 1, 5})});
        StoreVector(at + sizeof(Int), Int{__builtin_shuffle(first, second, I4{2, 6, 3, 7})});
    } else {
        StoreVector(at, Int{__builtin_shuffle(first, second, I8{0, 8, 1, 9, 2, 10, 3, 11})});
        StoreVector(at + sizeof(Int), Int{__builtin_shuffle(first, second, I8{4, 12, 5, 13, 6, 14, 7, 15})});
    }
}

// ---- blocks of pixels of one format ---------------------------------------------------------------

template <std::size_t kIndex, typename Lane>
struct BlockCodec {
    using Codec = PixelCodec<kIndex>;
    using Int = IntLane<Lane>;
    static constexpr std::size_t kPixels = kLanePixels<Lane>;
    static constexpr Depth kDepth = Codec::kInfo.depth;
    static constexpr std::array<std::size_t, 4> kSlots = Codec::kSlots;

    template <std::size_t kChannel>
    static constexpr bool kChroma = Codec::template kChroma<kChannel>;

    // The integer channel levels, in memory order, of the block at pixel i.
    [[gnu::always_inline]] static void LoadLevels(const unsigned char* row, std::size_t i, Int (&levels)[4]) {
        const unsigned char* at = row + i * Codec::kPixelBytes;
        if constexpr (kDepth == Depth::Unsigned8) {
            const Int words = LoadVector<Int>(at);
            levels[0] = words & 0xFF;
            levels[1] = (words >> 8) & 0xFF;
            levels[2] = (words >> 16) & 0xFF;
            levels[3] = (words >> 24) & 0xFF;
        } else {
            Int first, second;
            LoadWordPairs<Lane>(at, first, second);
            levels[0] = first & 0xFFFF;
            levels[1] = (first >> 16) & 0xFFFF;
            levels[2] = second & 0xFFFF;
            levels[3] = (second >> 16) & 0xFFFF;
        }
    }

    [[gnu::always_inline]] static void StoreLevels(const Int (&levels)[4], unsigned char* row, std::size_t i) {
        unsigned char* at = row + i * Codec::kPixelBytes;
        if constexpr (kDepth == Depth::Unsigned8) {
            StoreVector(at, Int{levels[0] | levels[1] << 8 | levels[2] << 16 | levels[3] << 24});
        } else {
            StoreWordPairs<Lane>(levels[0] | levels[1] << 16, levels[2] | levels[3] << 16, at);
        }
    }

    [[gnu::always_inline]] static PixelLanes<Lane> Load(const unsigned char* row, std::size_t i) {
        PixelLanes<Lane> pixel;
        if constexpr (kDepth == Depth::Float32) {
            Lane channels[4];
            LoadFloatPixels(row + i * Codec::kPixelBytes, channels);
            ForEachChannel([&](auto k) { pixel.c[kSlots[k]] = channels[k]; });
        } else {
            Int levels[4];
            LoadLevels(row, i, levels);
            ForEachChannel([&](auto k) {
                pixel.c[kSlots[k]] = Codec::Channel::template DecodeLevel<kChroma<k>, Lane>(levels[k]);
            });
        }
        return pixel;
    }

    [[gnu::always_inline]] static void Store(const PixelLanes<Lane>& pixel, unsigned char* row, std::size_t i) {
        if constexpr (kDepth == Depth::Float32) {
            Lane channels[4];
            ForEachChannel([&](auto k) { channels[k] = pixel.c[kSlots[k]]; });
            StoreFloatPixels(channels, row + i * Codec::kPixelBytes);
        } else {
            Int levels[4];
            ForEachChannel([&](auto k) {
                levels[k] = Codec::Channel::template EncodeLevel<kChroma<k>, Lane>(pixel.c[kSlots[k]]);
            });
            StoreLevels(levels, row, i);
        }
    }
};

}  // namespace rastra
