// The factor each keying kernel multiplies the input's alpha by, from the matte pixel under it.
//
// Every step is one IEEE-754 single-precision operation, rounded before the next, in the order
// written; the build forbids contraction, so no step is ever fused into a multiply-add. The new
// alpha is always Factor(m) x a, the factor first.
#pragma once

#include "render/working_pixel.h"

namespace zq {

// 0 below 0, 1 above 1, otherwise the value itself. Both tests are ordered comparisons, false for
// NaN, so NaN passes through unchanged; -0.0 stays -0.0; +inf gives 1 and -inf gives 0. Written so
// that the compiler can use max and min instructions with exactly these semantics.
inline float ClampToUnit(float value) {
    const float atLeastZero = (0.0f > value) ? 0.0f : value;
    return (atLeastZero > 1.0f) ? 1.0f : atLeastZero;
}

// "Matte Alpha": the matte's alpha, unclamped.
struct MatteAlphaKey {
    static float Factor(const WorkingPixel& matte) { return matte.a; }
};

// "Matte Alpha", reversed: one minus the matte's alpha.
struct MatteAlphaReversedKey {
    static float Factor(const WorkingPixel& matte) { return 1.0f - matte.a; }
};

// "Matte Luma": the matte's luma clamped to 0..1, times the matte's alpha.
struct MatteLumaKey {
    static float Factor(const WorkingPixel& matte) { return ClampToUnit(matte.y) * matte.a; }
};

// "Matte Luma", reversed: one minus the rounded product of the clamped luma and the alpha.
struct MatteLumaReversedKey {
    static float Factor(const WorkingPixel& matte) {
        const float coverage = ClampToUnit(matte.y) * matte.a;
        return 1.0f - coverage;
    }
};

template <typename Key>
inline float KeyedAlpha(const WorkingPixel& matte, float inputAlpha) {
    return Key::Factor(matte) * inputAlpha;
}

}  // namespace zq
