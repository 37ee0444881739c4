// Host-owned images for tests and tools: pixel storage in any of the eleven formats, with optional
// row padding, bottom-up rows (negative row bytes), a marker fill and guard bytes after every row
// and after the image, so that unwritten pixels and writes past the end show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/host_records.h"

namespace ostrel {

// Bytes per pixel of a pixel-format code: 16 for the float formats, 8 for 16-bit, 4 for 8-bit;
// 0 for a code the host does not know.
int BytesPerPixel(zq::PixelFormatCode code);

struct ImageLayout {
    zq::PixelFormatCode format = zq::kWorkingPixelFormat;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rowPadding = 0;  // guard bytes after each row's pixels
    bool bottomUp = false;        // rows at decreasing addresses: negative row bytes
};

// Zeroed memory straight from the system, for image storage: a vector of these holds zero bytes
// without a pass over them (its elements are default-initialised), so a frame's pages are first
// touched when its pixels are written. Blocks of several megabytes are offered huge pages where
// the system has them, which spares most of the page faults of frames hundreds of megabytes large.
void* AllocateZeroed(std::size_t bytes);
void FreeZeroed(void* block);

template <typename T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <typename U>
    explicit ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(std::size_t count) { return static_cast<T*>(AllocateZeroed(count * sizeof(T))); }
    void deallocate(T* block, std::size_t) { FreeZeroed(block); }
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    bool operator==(const ZeroedAllocator&) const { return true; }
};

class HostImage {
public:
    static constexpr std::uint8_t kGuardByte = 0xA5;

    explicit HostImage(const ImageLayout& layout);

    const ImageLayout& layout() const { return layout_; }
    std::int32_t rowBytes() const;  // signed, as the ImageBuffer carries it
    std::size_t rowLength() const;  // width x bytes per pixel
    std::uint8_t* row(std::int32_t y);
    const std::uint8_t* row(std::int32_t y) const;

    // The ImageBuffer the host passes: data, row bytes, size and the host's format field.
    zq::ImageBuffer buffer();

    // Fills every pixel byte with `pattern`, repeated (e.g. a 4-byte NaN marker); guards untouched.
    void Fill(const void* pattern, std::size_t patternBytes);
    // True when every guard byte still holds kGuardByte. `where` gets a description otherwise.
    bool GuardsIntact(std::string* where = nullptr) const;

private:
    ImageLayout layout_;
    std::size_t stride_;  // absolute distance between rows
    std::size_t leadingGuard_;
    std::vector<std::uint8_t, ZeroedAllocator<std::uint8_t>> storage_;
};

}  // namespace ostrel
