// OpenEXR's zip and zips blocks, coded here with libdeflate (several times as fast as the zlib
// OpenEXR 3.1 codes them with, the same format): a block is 16 scanlines (zips: 1) of the
// channels in name order, each channel's samples of a line little-endian one after another;
// coded, its bytes are split into the even-indexed then the odd-indexed ones, each byte replaced
// by its difference from the one before plus 128, and the whole deflated in a zlib stream. A
// block that would not shrink is stored as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/zqhost/image_files/reusable_bytes.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace zqhost {

// The scanlines of one zip block (16) and of one zips block (1).
inline constexpr int kZipBlockRows = 16;
inline constexpr int kZipsBlockRows = 1;

// One thread's coder of blocks, with its buffers.
class ExrZipCoder {
public:
    explicit ExrZipCoder(int level = 6);
    ~ExrZipCoder();
    ExrZipCoder(const ExrZipCoder&) = delete;
    ExrZipCoder& operator=(const ExrZipCoder&) = delete;

    // The `rawBytes` bytes of a block from its `codedBytes` in the file into `raw`: false when they
    // are not a block of that size.
    bool Decode(const std::uint8_t* coded, std::size_t codedBytes, std::uint8_t* raw, std::size_t rawBytes);
    // The block of `rawBytes` at `raw` as the file stores it, into `coded` (the raw bytes when
    // coding would not shrink them).
    void Encode(const std::uint8_t* raw, std::size_t rawBytes, ReusableBytes& coded);

private:
    libdeflate_compressor* compressor_ = nullptr;
    libdeflate_decompressor* decompressor_ = nullptr;
    int level_;
    ReusableBytes scratch_;
};

}  // namespace zqhost
