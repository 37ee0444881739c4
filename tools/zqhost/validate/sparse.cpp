/*
 * Builds an image in a large address range that is first reserved without access, then opened only
 * where rows lie. The constructor does both steps and the destructor gives the range back; ok()
 * must be true before the pixels are used. Row() maps an image row to its address for filling and
 * for both descriptions of the image, so buffer() and view() agree on direction and layout. Those
 * two point into the range and must not outlive the SparseImage.
 */
#include "tools/zqhost/validate/sparse.h"

#include "ostrel/host.h"
#include "ostrel/image.h"
#include "tools/zqhost/validate/random.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zqhost::validate {
namespace {

#if defined(_WIN32)
std::uint8_t* Reserve(std::size_t bytes) {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}
bool MakeUsable(std::uint8_t* at, std::size_t bytes) {
    return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}
// MEM_RELEASE requires a size of 0 and frees the whole reservation.
void Unreserve(std::uint8_t* base, std::size_t) { VirtualFree(base, 0, MEM_RELEASE); }
#else
std::uint8_t* Reserve(std::size_t bytes) {
    void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(base);
}
bool MakeUsable(std::uint8_t* at, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // mprotect needs a page-aligned start, so it is rounded down and the length grows to match.
    // With 4096-byte pages, 100 bytes at offset 5000 become 1004 bytes from 4096.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(at) + bytes;
    return mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) == 0;
}
void Unreserve(std::uint8_t* base, std::size_t bytes) { munmap(base, bytes); }
#endif

}  // namespace

SparseImage::SparseImage(zq::PixelFormatCode format, std::int32_t width, std::int32_t rows, std::int64_t rowStep,
                         bool downwards)
    : format_(format),
      width_(width),
      rows_(rows),
      rowStep_(rowStep),
      downwards_(downwards),
      rowLength_(static_cast<std::size_t>(width) * static_cast<std::size_t>(ostrel::BytesPerPixel(format))) {
    // The last row needs only its own length, not a full step: 3 rows take two steps plus one row.
    // rows must be at least 1.
    reserved_ = static_cast<std::size_t>(rowStep) * static_cast<std::size_t>(rows - 1) + rowLength_;
    base_ = Reserve(reserved_);
    // One failed row releases the whole range; the null base_ then ends the loop and makes ok()
    // false.
    for (std::int32_t y = 0; base_ != nullptr && y < rows_; ++y) {
        if (!MakeUsable(Row(y), rowLength_)) {
            Unreserve(base_, reserved_);
            base_ = nullptr;
        }
    }
}

SparseImage::~SparseImage() {
    if (base_ != nullptr) Unreserve(base_, reserved_);
}

std::uint8_t* SparseImage::Row(std::int32_t y) const {
    // Downwards with 3 rows, row 0 takes slot 2 and row 2 takes slot 0.
    const std::int32_t slot = downwards_ ? rows_ - 1 - y : y;
    return base_ + static_cast<std::size_t>(rowStep_) * static_cast<std::size_t>(slot);
}

void SparseImage::FillRows(std::uint64_t seed) {
    SplitMix random(seed);
    const bool floats = ostrel::BytesPerPixel(format_) == 16;
    // Rows are filled in image order, not address order, so a seed gives the same pixels in either
    // direction.
    for (std::int32_t y = 0; y < rows_; ++y) {
        std::uint8_t* row = Row(y);
        for (std::size_t i = 0; i < rowLength_; i += floats ? 4 : 1) {
            if (floats) {
                // 24 bits fit a float exactly, so values run from 0 to just below 1; 0x800000
                // gives 0.5.
                const float value = static_cast<float>(random.Next() >> 40) * 0x1.0p-24f;
                __builtin_memcpy(row + i, &value, 4);
            } else {
                row[i] = static_cast<std::uint8_t>(random.Next() >> 56);
            }
        }
    }
}

zq::ImageBuffer SparseImage::buffer() const {
    zq::ImageBuffer image{};
    image.data = Row(0);
    // data is row 0, so a negative step walks down to the later rows.
    image.rowBytes = static_cast<std::int32_t>(downwards_ ? -rowStep_ : rowStep_);
    image.width = width_;
    image.height = rows_;
    ostrel::SetImageFormat(image, format_);
    return image;
}

ImageView SparseImage::view() const {
    const zq::ImageBuffer image = buffer();
    ImageView view;
    view.data = static_cast<const std::uint8_t*>(image.data);
    view.rowBytes = image.rowBytes;
    view.width = width_;
    view.height = rows_;
    view.format = format_;
    return view;
}

}  // namespace zqhost::validate
