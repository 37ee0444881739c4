// The special operand values every keying path is held to the scalar reference on: signed zeros,
// the clamp's edges, infinities, NaNs of each kind, the smallest subnormal, the largest float, and
// ordinary values whose products round.
#pragma once

#include <limits>

#include "key_reference.h"

namespace zqtest {

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline const float kQuietNaN = FromBits(0x7FC1'2345u);
inline const float kSignallingNaN = FromBits(0x7F81'2345u);
inline const float kNegativeNaN = FromBits(0xFFC5'4321u);
inline const float kSubnormal = FromBits(0x0000'0001u);
inline constexpr float kMax = std::numeric_limits<float>::max();

inline const float kSpecials[] = {0.0f,       -0.0f, 0.5f,  1.0f,      2.0f,           -0.5f,
                                  1.5f,       kInf,  -kInf, kQuietNaN, kSignallingNaN, kNegativeNaN,
                                  kSubnormal, kMax,  0.1f,  0.003f,    0.692f};

}  // namespace zqtest
