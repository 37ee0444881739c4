// Rastra, the host's image-renderer library: row conversion between pixel formats and transient
// scratch memory. The effect imports these functions by name.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(RASTRA_BUILDING)
#define RASTRA_API __declspec(dllexport)
#else
#define RASTRA_API __declspec(dllimport)
#endif
#else
#define RASTRA_API __attribute__((visibility("default")))
#endif

// A renderer format number. The working format, four floats V, U, Y, A, is 2309.
using RastraPixelFormat = std::int32_t;

extern "C" {
// Converts width x height pixels from `src` (rows `srcRowBytes` apart, signed: negative puts
// successive rows at lower addresses) in `srcFormat` into `dst` (likewise) in `dstFormat`.
// Writes exactly width x height pixels and nothing else. Integer levels are written rounded to
// nearest and clamped; float values pass unclamped, and where no YUV matrix applies their bits
// pass unchanged. `quality` is accepted and ignored. Source and destination rows must not overlap,
// except for equal formats, which are copied as by memmove. Returns 0; or -1, having done
// nothing, for an unknown format, a negative size, or a null row address with pixels to convert.
RASTRA_API std::int32_t RA_Convert(const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat, void* dst,
                                   std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width,
                                   std::int32_t height, std::int32_t quality);
// Returns at least `size` writable bytes aligned to 64, or null when none can be had (also for a
// size of 0, and when either slot address is null). Writes into `*block` and `*blockInfo` the two
// values RA_FreeTransientMemoryBlock takes; `*block` is non-null exactly when memory was handed out,
// and both are null otherwise.
RASTRA_API void* RA_AllocateTransientMemoryBlock(std::uint64_t size, void** block, void** blockInfo);
// Frees a block obtained through RA_AllocateTransientMemoryBlock, given the two values it wrote.
// Returns 0, or -1, freeing nothing, for a null block or two values that do not belong together.
RASTRA_API std::int32_t RA_FreeTransientMemoryBlock(void* block, void* blockInfo);
}
