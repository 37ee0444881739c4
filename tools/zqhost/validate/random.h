// The battery's random numbers: SplitMix64, chosen because its output depends on the seed alone,
// the same on every platform and standard library, so a seed printed on one machine replays on
// any other.
#pragma once

#include <cstdint>

namespace zqhost::validate {

class SplitMix {
public:
    explicit SplitMix(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A value in [0, bound); bound > 0.
    std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }

    // A value in [low, high].
    std::int32_t Between(std::int32_t low, std::int32_t high) {
        return static_cast<std::int32_t>(low + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(
                                                   static_cast<std::int64_t>(high) - low + 1))));
    }

private:
    std::uint64_t state_;
};

}  // namespace zqhost::validate
