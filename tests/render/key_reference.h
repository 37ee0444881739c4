// An independent scalar reference of the four keying formulas, and the rule by which a kernel's
// alpha is compared with it bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace zqtest {

enum class Key { Alpha, AlphaReversed, Luma, LumaReversed };

inline constexpr Key kAllKeys[] = {Key::Alpha, Key::AlphaReversed, Key::Luma, Key::LumaReversed};

inline std::string KeyName(Key key) {
    switch (key) {
        case Key::Alpha:
            return "MatteAlpha";
        case Key::AlphaReversed:
            return "MatteAlphaReversed";
        case Key::Luma:
            return "MatteLuma";
        case Key::LumaReversed:
            return "MatteLumaReversed";
    }
    return "?";
}

inline std::uint32_t Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float FromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline float ReferenceClamp(float value) {
    if (std::isnan(value)) {
        return value;
    }
    if (value < 0.0f) {
        return 0.0f;
    }
    if (value > 1.0f) {
        return 1.0f;
    }
    return value;  // -0.0 stays -0.0
}

// Each step is stored through a volatile, so it is rounded to single precision before the next
// one whatever the compiler's contraction setting: the reference never fuses.
inline float ReferenceAlpha(Key key, float matteY, float matteA, float inputAlpha) {
    switch (key) {
        case Key::Alpha: {
            const volatile float alpha = matteA * inputAlpha;
            return alpha;
        }
        case Key::AlphaReversed: {
            const volatile float t = 1.0f - matteA;
            const volatile float alpha = t * inputAlpha;
            return alpha;
        }
        case Key::Luma: {
            const volatile float t = ReferenceClamp(matteY) * matteA;
            const volatile float alpha = t * inputAlpha;
            return alpha;
        }
        case Key::LumaReversed: {
            const volatile float t = ReferenceClamp(matteY) * matteA;
            const volatile float u = 1.0f - t;
            const volatile float alpha = u * inputAlpha;
            return alpha;
        }
    }
    return 0.0f;
}

inline std::uint32_t QuietBits(float nan) { return Bits(nan) | 0x0040'0000u; }

// A keyed alpha matches the reference when its bits are the same. IEEE-754 leaves open which
// payload a product of two NaNs carries, so a NaN result also matches when it is the quieted NaN
// of one of the operands.
inline bool SameKeyedAlpha(float actual, float expected, std::initializer_list<float> operands) {
    if (Bits(actual) == Bits(expected)) {
        return true;
    }
    if (!std::isnan(actual) || !std::isnan(expected)) {
        return false;
    }
    for (const float operand : operands) {
        if (std::isnan(operand) && QuietBits(operand) == Bits(actual)) {
            return true;
        }
    }
    return false;
}

}  // namespace zqtest
