// An image whose rows lie far apart in a reserved stretch of address space, with only the rows'
// own pages usable: rows 1 GiB apart give row offsets beyond the signed 32-bit range while using
// a few kilobytes of memory, and any access between the rows faults.
#pragma once

#include <cstdint>

#include "host/host_records.h"
#include "tools/zqhost/validate/reference.h"

namespace zqhost::validate {

class SparseImage {
public:
    // Rows `rowStep` bytes apart (downwards: row 0 at the highest address, negative row bytes).
    SparseImage(zq::PixelFormatCode format, std::int32_t width, std::int32_t rows, std::int64_t rowStep,
                bool downwards);
    ~SparseImage();
    SparseImage(const SparseImage&) = delete;
    SparseImage& operator=(const SparseImage&) = delete;

    // False when the address space could not be reserved.
    bool ok() const { return base_ != nullptr; }
    // Fills every row's pixels from `seed`.
    void FillRows(std::uint64_t seed);
    // The ImageBuffer a host passes for it, with the host's format field set.
    zq::ImageBuffer buffer() const;
    ImageView view() const;

private:
    std::uint8_t* Row(std::int32_t y) const;

    zq::PixelFormatCode format_;
    std::int32_t width_;
    std::int32_t rows_;
    std::int64_t rowStep_;
    bool downwards_;
    std::size_t rowLength_;
    std::size_t reserved_ = 0;
    std::uint8_t* base_ = nullptr;
};

}  // namespace zqhost::validate
