// How Solvane's back-end pixel-format values wrap an SDK code: the code in the low 32 bits under a
// tag in the high 32, so that a value from elsewhere is never mistaken for one.
#pragma once

#include <cstdint>

namespace SV {
constexpr std::uint64_t kSdkCodeTag = 0x5356'0001'0000'0000ull;
constexpr std::uint64_t kSdkCodeTagMask = 0xFFFF'FFFF'0000'0000ull;
}  // namespace SV
