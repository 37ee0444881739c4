// PNG files put together chunk by chunk, for tests that break them in one place.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zqtest {

// A chunk as a PNG file holds it: length (`declared`), type, data and CRC.
inline std::vector<std::uint8_t> PngChunk(const std::string& type, const std::vector<std::uint8_t>& data,
                                          std::uint32_t declared) {
    std::vector<std::uint8_t> bytes(12 + data.size());
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(declared >> (24 - 8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(type[i]);
    }
    std::copy(data.begin(), data.end(), bytes.begin() + 8);
    const uLong crc = crc32(0, bytes.data() + 4, static_cast<uInt>(4 + data.size()));
    for (int i = 0; i < 4; ++i) bytes[8 + data.size() + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return bytes;
}
// A chunk whose length is its data's.
inline std::vector<std::uint8_t> PngChunk(const std::string& type, const std::vector<std::uint8_t>& data) {
    return PngChunk(type, data, static_cast<std::uint32_t>(data.size()));
}

// `parts` one after another.
inline std::vector<std::uint8_t> Joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

}  // namespace zqtest
