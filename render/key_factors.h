// The factor each keying kernel multiplies the input's alpha by, from the matte pixel under it.
//
// Every step is one IEEE-754 single-precision operation, rounded before the next, in the order
// written; the build forbids contraction, so no step is ever fused into a multiply-add. The new
// alpha is always Factor(m) x a, the factor first.
//
// The formulas are written once for any `Lane`: a float, for one pixel, or a GCC vector of floats
// (F4, F8), for four or eight pixels at a time, whose operators work lane by lane with exactly the
// scalar operations. That is what keeps every row path giving the same bits.
#pragma once

#include "render/working_pixel.h"

namespace zq {

// Four and eight floats, one per pixel, for the vector row paths.
typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));

// `value` in every lane of a Lane. Inlined always, like every function here that takes or returns
// an F8: compiled out of line without AVX (as an unoptimised build does), it would return its
// 32 bytes through memory while the AVX2 row loop that calls it reads them from a register.
template <typename Lane>
[[gnu::always_inline]] constexpr Lane Splat(float value) {
    return Lane{} + value;
}
template <>
[[gnu::always_inline]] constexpr float Splat<float>(float value) {
    return value;
}

// factor x value, rounded once. x86 multiplies give the first operand's payload when both are NaN,
// and GCC, taking multiplication as commutative, may swap the operands; the products are therefore
// written as instructions, the factor always first. Each Lane has one encoding: float and F4 are
// the scalar and SSE2 paths' (legacy SSE), F8 the AVX2 path's (VEX).
template <typename Lane>
[[gnu::always_inline]] inline Lane Multiply(Lane factor, Lane value) {
    if constexpr (sizeof(Lane) == sizeof(F8)) {
        Lane product;
        asm("vmulps %2, %1, %0" : "=x"(product) : "x"(factor), "x"(value));
        return product;
    } else if constexpr (sizeof(Lane) == sizeof(F4)) {
        asm("mulps %1, %0" : "+x"(factor) : "x"(value));
        return factor;
    } else {
        asm("mulss %1, %0" : "+x"(factor) : "x"(value));
        return factor;
    }
}

// 0 below 0, 1 above 1, otherwise the value itself. Both tests are ordered comparisons, false for
// NaN, so NaN passes through unchanged; -0.0 stays -0.0; +inf gives 1 and -inf gives 0. (As x86
// instructions: max(0, v), then min(1, that), in this operand order, which return their second
// operand when either is NaN.)
template <typename Lane>
[[gnu::always_inline]] inline Lane ClampToUnit(Lane value) {
    const Lane zero = Splat<Lane>(0.0f);
    const Lane one = Splat<Lane>(1.0f);
    const Lane atLeastZero = (zero > value) ? zero : value;
    return (atLeastZero > one) ? one : atLeastZero;
}

// "Matte Alpha": the matte's alpha, unclamped.
struct MatteAlphaKey {
    template <typename Lane>
    [[gnu::always_inline]] static Lane Factor(Lane /*matteY*/, Lane matteA) {
        return matteA;
    }
};

// "Matte Alpha", reversed: one minus the matte's alpha.
struct MatteAlphaReversedKey {
    template <typename Lane>
    [[gnu::always_inline]] static Lane Factor(Lane /*matteY*/, Lane matteA) {
        return Splat<Lane>(1.0f) - matteA;
    }
};

// "Matte Luma": the matte's luma clamped to 0..1, times the matte's alpha.
struct MatteLumaKey {
    template <typename Lane>
    [[gnu::always_inline]] static Lane Factor(Lane matteY, Lane matteA) {
        return Multiply(ClampToUnit(matteY), matteA);
    }
};

// "Matte Luma", reversed: one minus the rounded product of the clamped luma and the alpha.
struct MatteLumaReversedKey {
    template <typename Lane>
    [[gnu::always_inline]] static Lane Factor(Lane matteY, Lane matteA) {
        const Lane coverage = Multiply(ClampToUnit(matteY), matteA);
        return Splat<Lane>(1.0f) - coverage;
    }
};

// The new alpha of `Key` from the matte's luma and alpha and the input's alpha, lane by lane.
template <typename Key, typename Lane>
[[gnu::always_inline]] inline Lane KeyedAlpha(Lane matteY, Lane matteA, Lane inputAlpha) {
    return Multiply(Key::template Factor<Lane>(matteY, matteA), inputAlpha);
}

template <typename Key>
inline float KeyedAlpha(const WorkingPixel& matte, float inputAlpha) {
    return KeyedAlpha<Key, float>(matte.y, matte.a, inputAlpha);
}

}  // namespace zq
