// Reads a fuzz input as a stream of choices. Past the end every read gives 0, so every input,
// however short, decodes to a complete case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zqfuzz {

class FuzzBytes {
public:
    FuzzBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }

    std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | static_cast<std::uint32_t>(U16()) << 16; }

    std::uint64_t U64() { return static_cast<std::uint64_t>(U32()) | static_cast<std::uint64_t>(U32()) << 32; }

    // A value in [0, count); count > 0.
    std::uint32_t Below(std::uint32_t count) { return Byte() % count; }

    bool Bit() { return (Byte() & 1) != 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace zqfuzz
