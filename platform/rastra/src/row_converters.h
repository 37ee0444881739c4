// Row converters between any two formats of kFormats.
//
// The staged converter serves every pair: it decodes a span of the source row into floats, applies
// the colour transform, and encodes the span into the destination, one loop per stage. Direct
// converters fuse the three stages into one loop for the pairs the effect converts all the time
// (every format to and from the working format) and copy rows of equal formats as raw bytes. Both
// kinds give the same bits: they apply the same operations in the same order.
//
// Source and destination rows must not overlap, except for equal formats, whose copy is a memmove.
#pragma once

#include <cstddef>

#include "pixel_codec.h"

namespace rastra {

class RowConverter {
public:
    // The fastest converter from kFormats[srcIndex] to kFormats[dstIndex].
    static RowConverter Fastest(std::size_t srcIndex, std::size_t dstIndex);
    // The staged converter, for every pair; the reference the direct converters are held to.
    static RowConverter Staged(std::size_t srcIndex, std::size_t dstIndex);

    // True when this converter is a fused loop or a copy rather than the staged one.
    bool IsDirect() const { return direct_ != nullptr; }

    // Converts `width` pixels from `src` into `dst`, writing exactly width pixels.
    void operator()(const unsigned char* src, unsigned char* dst, std::size_t width) const;

    using DirectFn = void (*)(const unsigned char* src, unsigned char* dst, std::size_t width);
    using DecodeFn = void (*)(const unsigned char* row, std::size_t first, std::size_t count, Pixel* out);
    using TransformFn = void (*)(Pixel* pixels, std::size_t count);
    using EncodeFn = void (*)(const Pixel* pixels, std::size_t first, std::size_t count, unsigned char* row);

private:
    DirectFn direct_ = nullptr;
    DecodeFn decode_ = nullptr;
    TransformFn transform_ = nullptr;  // null when the matrices agree
    EncodeFn encode_ = nullptr;
};

}  // namespace rastra
