// Lanes: the value types the pixel arithmetic of pixel_codec.h is written for. A float (or an
// int32_t) is one pixel's channel; a GCC vector of four or eight of them is that channel of four
// or eight pixels, and its operators work lane by lane with exactly the scalar operations. One
// template thus serves the scalar loops and the vector loops, which therefore give the same bits.
//
// The vector instantiations are only ever inlined into row loops built for the matching
// instruction set (F4 and I4 for SSE2, F8 and I8 for AVX2), never called across a boundary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rastra {

typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::int32_t I8 __attribute__((vector_size(32)));

// The integer lane that goes with a float lane.
template <typename Lane>
struct IntLaneOf {
    using Type = std::int32_t;
};
template <>
struct IntLaneOf<F4> {
    using Type = I4;
};
template <>
struct IntLaneOf<F8> {
    using Type = I8;
};
template <typename Lane>
using IntLane = typename IntLaneOf<Lane>::Type;

// How many pixels a lane holds.
template <typename Lane>
inline constexpr std::size_t kLanePixels = sizeof(Lane) / sizeof(float);

// `value` in every lane.
template <typename Lane>
[[gnu::always_inline]] inline Lane Splat(float value) {
    if constexpr (kLanePixels<Lane> == 1) {
        return value;
    } else {
        return Lane{} + value;
    }
}

// Integer lanes to float, exactly for every value the codecs produce (|level| < 2^24).
template <typename Lane>
[[gnu::always_inline]] inline Lane ToFloat(IntLane<Lane> level) {
    if constexpr (kLanePixels<Lane> == 1) {
        return static_cast<float>(level);
    } else {
        return __builtin_convertvector(level, Lane);
    }
}

// Float lanes to integers, truncating toward zero (the codecs only pass whole numbers).
template <typename Lane>
[[gnu::always_inline]] inline IntLane<Lane> Truncate(Lane value) {
    if constexpr (kLanePixels<Lane> == 1) {
        return static_cast<std::int32_t>(value);
    } else {
        return __builtin_convertvector(value, IntLane<Lane>);
    }
}

}  // namespace rastra
