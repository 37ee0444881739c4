/*
 * Builds images in memory with guard bytes around their rows, so that writes outside the pixels
 * can be found afterwards. The constructor derives row length, stride and storage size from the
 * layout, and the other methods compute their addresses from those same values: leading guard,
 * then each row with its padding, then the trailing guard. A bottom-up image changes only which
 * place in memory a row number maps to and the sign of the row bytes. Callers fill or hand out the
 * pixels first and ask GuardsIntact afterwards.
 */
#include "ostrel/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "RastraFormats.h"
#include "ostrel/host.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ostrel {
namespace {

// Guard bytes before the first and after the last row in memory.
constexpr std::size_t kEdgeGuard = 64;
// Storage for an unknown format is laid out with the widest pixel, so that a reader that guesses
// any of the known sizes stays inside the image.
constexpr int kWidestPixel = std::max_element(rastra::kFormats.begin(), rastra::kFormats.end(),
                                              [](const rastra::FormatInfo& a, const rastra::FormatInfo& b) {
                                                  return a.bytesPerPixel < b.bytesPerPixel;
                                              })
                                 ->bytesPerPixel;
// Pins the widest size, so a wider format added to the table stops the build here until the
// storage rule is looked at again.
static_assert(kWidestPixel == 16);

// A negative width or height counts as zero; cast directly, -1 would become an enormous size.
std::size_t NonNegative(std::int32_t value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

// Differs from BytesPerPixel only for an unknown code, which gets 16 bytes here instead of 0.
std::size_t StoragePixelBytes(zq::PixelFormatCode code) {
    const int bytes = BytesPerPixel(code);
    return static_cast<std::size_t>(bytes != 0 ? bytes : kWidestPixel);
}

// Blocks from this size on are offered huge pages (2 MiB on x86-64).
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// That is 8 MiB; smaller blocks are left as they are.
constexpr std::size_t kHugePageAdviceFrom = 4 * kHugePageBytes;

void AdviseHugePages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kHugePageAdviceFrom) {
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // The start is rounded up and the end down, so the advice covers only whole huge pages inside
    // the block. A 9 MiB block at address 3 MiB gives the range 4 MiB to 12 MiB.
    const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHugePageBytes - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first,
                MADV_HUGEPAGE);  // advice only: its result does not matter
    }
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace

void* AllocateZeroed(std::size_t bytes) {
    // calloc may answer null for zero bytes, so one byte is asked for instead and null can only
    // mean that memory ran out.
    void* block = std::calloc(bytes != 0 ? bytes : 1, 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    AdviseHugePages(block, bytes);
    return block;
}

// The counterpart of AllocateZeroed: its blocks come from calloc and must go back through free.
void FreeZeroed(void* block) { std::free(block); }

// Zero means that the code is unknown, so callers test for it before they compute addresses.
int BytesPerPixel(zq::PixelFormatCode code) {
    const rastra::FormatInfo* format = rastra::FindFormat(code);
    return format != nullptr ? format->bytesPerPixel : 0;
}

HostImage::HostImage(const ImageLayout& layout) : layout_(layout), leadingGuard_(kEdgeGuard) {
    if (layout.rowPadding < 0) {
        throw std::invalid_argument("HostImage: negative row padding");
    }
    // A width of 10 at 4 bytes per pixel with 8 bytes of padding gives 40 + 8 = 48.
    stride_ = rowLength() + static_cast<std::size_t>(layout.rowPadding);
    // rowBytes() narrows the stride to 32 bits and may negate it; this limit keeps both results
    // exact.
    if (stride_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("HostImage: a row does not fit signed 32-bit row bytes");
    }
    // The storage comes zeroed, pixels included; only the guards are written, so the pixels'
    // pages are first touched when the pixels are.
    const std::size_t rows = NonNegative(layout.height);
    // With a stride of 48 and 5 rows this is 64 + 240 + 64 = 368 bytes.
    storage_.resize(leadingGuard_ + stride_ * rows + kEdgeGuard);
    std::memset(storage_.data(), kGuardByte, leadingGuard_);
    for (std::size_t position = 0; position < rows && stride_ > rowLength(); ++position) {
        std::memset(storage_.data() + leadingGuard_ + position * stride_ + rowLength(), kGuardByte,
                    stride_ - rowLength());
    }
    std::memset(storage_.data() + leadingGuard_ + stride_ * rows, kGuardByte, kEdgeGuard);
}

std::int32_t HostImage::rowBytes() const {
    const auto stride = static_cast<std::int32_t>(stride_);
    return layout_.bottomUp ? -stride : stride;
}

std::size_t HostImage::rowLength() const { return NonNegative(layout_.width) * StoragePixelBytes(layout_.format); }

std::uint8_t* HostImage::row(std::int32_t y) { return const_cast<std::uint8_t*>(std::as_const(*this).row(y)); }

// Row 0 is the top of the picture. In a bottom-up image of 3 rows it lies at position 2 in memory,
// and row 2 at position 0.
const std::uint8_t* HostImage::row(std::int32_t y) const {
    const std::size_t rows = NonNegative(layout_.height);
    if (y < 0 || static_cast<std::size_t>(y) >= rows) {
        throw std::out_of_range("HostImage: row outside the image");
    }
    const std::size_t position =
        layout_.bottomUp ? rows - 1 - static_cast<std::size_t>(y) : static_cast<std::size_t>(y);
    return storage_.data() + leadingGuard_ + position * stride_;
}

// Since data points at row 0 and the row bytes carry the sign, data + y * rowBytes reaches row y
// in either direction.
zq::ImageBuffer HostImage::buffer() {
    zq::ImageBuffer image{};
    // An image without rows still gets a valid address: the first byte after the leading guard.
    image.data = layout_.height > 0 ? row(0) : storage_.data() + leadingGuard_;
    image.rowBytes = rowBytes();
    image.width = layout_.width;
    image.height = layout_.height;
    SetImageFormat(image, layout_.format);
    return image;
}

// The pattern starts afresh on each row: 10 bytes of row and a 4-byte pattern end with the
// pattern's first 2 bytes. Padding keeps its guard bytes.
void HostImage::Fill(const void* pattern, std::size_t patternBytes) {
    if (pattern == nullptr || patternBytes == 0) {
        throw std::invalid_argument("HostImage::Fill: empty pattern");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(pattern);
    for (std::int32_t y = 0; y < layout_.height; ++y) {
        std::uint8_t* pixels = row(y);
        for (std::size_t i = 0; i < rowLength(); ++i) {
            pixels[i] = bytes[i % patternBytes];
        }
    }
}

// Checks in memory order and stops at the first damage. `where` may be null, and is left alone
// when everything is intact.
bool HostImage::GuardsIntact(std::string* where) const {
    // Answers `to` when nothing is spoiled, so an empty range, such as a row without padding,
    // counts as intact.
    const auto firstSpoiled = [this](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (storage_[i] != kGuardByte) {
                return i;
            }
        }
        return to;
    };
    const auto report = [where](const std::string& text) {
        if (where != nullptr) {
            *where = text;
        }
        return false;
    };
    if (firstSpoiled(0, leadingGuard_) != leadingGuard_) {
        return report("guard before the image's first row in memory");
    }
    const std::size_t rows = NonNegative(layout_.height);
    for (std::size_t position = 0; position < rows; ++position) {
        const std::size_t start = leadingGuard_ + position * stride_ + rowLength();
        const std::size_t end = leadingGuard_ + (position + 1) * stride_;
        const std::size_t spoiled = firstSpoiled(start, end);
        if (spoiled != end) {
            // Turns the position in memory back into the row number that row() takes.
            const std::size_t y = layout_.bottomUp ? rows - 1 - position : position;
            return report("padding after row " + std::to_string(y) + ", byte " + std::to_string(spoiled - start));
        }
    }
    const std::size_t tail = leadingGuard_ + rows * stride_;
    const std::size_t spoiled = firstSpoiled(tail, storage_.size());
    if (spoiled != storage_.size()) {
        return report("guard after the image's last row in memory, byte " + std::to_string(spoiled - tail));
    }
    return true;
}

}  // namespace ostrel
