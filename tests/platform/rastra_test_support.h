// Helpers for the imaging-library tests: the eleven formats as the tests know them, pixel
// packing, and conversion of small pixel lists through RA_Convert.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Rastra.h"
#include "RastraFormats.h"

namespace rastra_test {

constexpr std::uint32_t CodeOf(const char* letters) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

struct TestFormat {
    const char* name;
    int channelBytes;  // 4 (float), 2 or 1
    bool yuv;
};

inline constexpr TestFormat kAllFormats[] = {
    {"VUya", 4, true},  {"VUYA", 4, true},  {"Vuya", 2, true},  {"vuya", 1, true},
    {"vUYa", 1, true},  {"BGra", 4, false}, {"Bgra", 2, false}, {"bgra", 1, false},
    {"ARgb", 4, false}, {"Argb", 2, false}, {"argb", 1, false},
};

inline const TestFormat& FormatNamed(const std::string& name) {
    for (const TestFormat& format : kAllFormats) {
        if (name == format.name) {
            return format;
        }
    }
    return kAllFormats[0];
}

inline int BytesPerPixel(const std::string& name) { return 4 * FormatNamed(name).channelBytes; }

inline RastraPixelFormat RendererFormat(const std::string& name) {
    return RA_RendererFormatOfCode(CodeOf(name.c_str()));
}

inline std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }
inline float FloatOfBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Four channel values, in memory order, packed as the format stores them. Integer formats take
// the values as integers; float formats as floats.
inline std::vector<unsigned char> PackPixel(const std::string& format, const double (&channels)[4]) {
    const int channelBytes = FormatNamed(format).channelBytes;
    std::vector<unsigned char> bytes(4 * static_cast<std::size_t>(channelBytes));
    for (int c = 0; c < 4; ++c) {
        unsigned char* at = bytes.data() + c * channelBytes;
        if (channelBytes == 4) {
            const float value = static_cast<float>(channels[c]);
            std::memcpy(at, &value, 4);
        } else if (channelBytes == 2) {
            const auto value = static_cast<std::uint16_t>(channels[c]);
            std::memcpy(at, &value, 2);
        } else {
            *at = static_cast<unsigned char>(channels[c]);
        }
    }
    return bytes;
}

// Channel c of pixel i of a row in `format`, as a double (integers as their stored value).
inline double ChannelValue(const std::string& format, const unsigned char* row, std::size_t i, int c) {
    const int channelBytes = FormatNamed(format).channelBytes;
    const unsigned char* at = row + i * 4 * channelBytes + c * channelBytes;
    if (channelBytes == 4) {
        float value;
        std::memcpy(&value, at, 4);
        return value;
    }
    if (channelBytes == 2) {
        std::uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    return *at;
}

// Converts one row `src` (whole pixels of format `from`) into a new row of format `to`.
inline std::vector<unsigned char> ConvertRow(const std::string& from, const std::vector<unsigned char>& src,
                                             const std::string& to) {
    const auto width = static_cast<std::int32_t>(src.size() / static_cast<std::size_t>(BytesPerPixel(from)));
    std::vector<unsigned char> dst(static_cast<std::size_t>(width) * static_cast<std::size_t>(BytesPerPixel(to)));
    RA_Convert(src.data(), static_cast<std::int32_t>(src.size()), RendererFormat(from), dst.data(),
               static_cast<std::int32_t>(dst.size()), RendererFormat(to), width, 1, 4);
    return dst;
}

// A small deterministic generator (xorshift64*), so that failures replay exactly.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t Next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    // A float in [low, high).
    float Uniform(float low, float high) {
        const double unit = static_cast<double>(Next() >> 11) / 9007199254740992.0;
        return static_cast<float>(low + (high - low) * unit);
    }

private:
    std::uint64_t state_;
};

}  // namespace rastra_test
