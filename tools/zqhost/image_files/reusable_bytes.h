// Bytes reused from block to block and frame to frame: grown when too small, never filled (the
// next use writes every byte it reads), so that reusing them costs no page and a buffer larger
// than what is written holds no memory for the part untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zqhost {

class ReusableBytes {
public:
    // Makes room for `bytes` (keeping nothing) and sets the size.
    void Resize(std::size_t bytes) {
        if (bytes > capacity_) {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
            capacity_ = bytes;
        }
        size_ = bytes;
    }
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace zqhost
