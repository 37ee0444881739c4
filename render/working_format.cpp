/*
 * Moves single rows between an image's own format and working pixels. RowToWorking hands back a
 * row that is already in the working format and sends any other through ConvertRowToWorking;
 * ConvertRowFromWorking makes the return trip. Both conversions look up the renderer format again
 * for each row.
 */
#include "render/working_format.h"

#include <emmintrin.h>

#include "Kinetra.h"
#include "Solvane.h"

namespace zq {

RastraPixelFormat RendererFormatOf(PixelFormatCode code) {
    return KN::BEToRAPixelFormat(SV::SDKToBEPixelFormat(static_cast<OsPixelFormat>(code)));
}

void ConvertRowToWorking(const void* row, std::int32_t rowBytes, PixelFormatCode code, WorkingPixel* destination,
                         std::int32_t destinationRowBytes, std::int32_t width) {
    RA_Convert(row, rowBytes, RendererFormatOf(code), destination, destinationRowBytes, kWorkingRendererFormat, width,
               1, 4);
}

void ConvertRowFromWorking(const WorkingPixel* row, std::int32_t rowBytes, void* destination,
                           std::int32_t destinationRowBytes, PixelFormatCode code, std::int32_t width) {
    RA_Convert(row, rowBytes, kWorkingRendererFormat, destination, destinationRowBytes, RendererFormatOf(code), width,
               1, 4);
}

void CopyWorkingPixels(const WorkingPixel* from, std::int32_t count, WorkingPixel* to) {
    // Integer loads and stores carry each pixel's bits unchanged, NaNs included, and their
    // unaligned forms accept rows that do not start on a 16-byte boundary.
    const auto* source = reinterpret_cast<const __m128i*>(from);
    auto* target = reinterpret_cast<__m128i*>(to);
    std::int32_t x = 0;
    // With a count of 10, two rounds here leave x at 8 and the loop below moves the last two
    // pixels.
    for (; x + 4 <= count; x += 4) {
        const __m128i p0 = _mm_loadu_si128(source + x);
        const __m128i p1 = _mm_loadu_si128(source + x + 1);
        const __m128i p2 = _mm_loadu_si128(source + x + 2);
        const __m128i p3 = _mm_loadu_si128(source + x + 3);
        _mm_storeu_si128(target + x, p0);
        _mm_storeu_si128(target + x + 1, p1);
        _mm_storeu_si128(target + x + 2, p2);
        _mm_storeu_si128(target + x + 3, p3);
    }
    for (; x < count; ++x) {
        _mm_storeu_si128(target + x, _mm_loadu_si128(source + x));
    }
}

const WorkingPixel* RowToWorking(const void* row, std::int32_t rowBytes, WorkingPixel* scratch,
                                 std::int32_t scratchBytes, PixelFormatCode code, std::int32_t width) {
    if (code == kWorkingPixelFormat) {
        // scratch is left unwritten on this path, so callers must read through the returned
        // pointer.
        return static_cast<const WorkingPixel*>(row);
    }
    ConvertRowToWorking(row, rowBytes, code, scratch, scratchBytes, width);
    return scratch;
}

}  // namespace zq
