// Row converters between any two formats of kFormats.
//
// The staged converter serves every pair: it decodes a span of the source row into floats, applies
// the colour transform, and encodes the span into the destination, one loop per stage. Direct
// converters fuse the three stages into one loop for the pairs the effect converts all the time
// (every format to and from the working format) and copy rows of equal formats as raw bytes. Both
// kinds give the same bits: they apply the same operations in the same order.
//
// The fused converters come in three builds of the same templates: scalar, SSE2 (every x86-64
// processor) and AVX2, which convert four or eight pixels at a time and the rest of a row one by
// one. Fastest() asks the processor, on every call, which it runs.
//
// Source and destination rows must not overlap, except for equal formats, whose copy is a memmove.
#pragma once

#include <cstddef>

#include "pixel_codec.h"

namespace rastra {

// The instruction sets a fused converter can be built for.
enum class ConvertPath { Scalar, Sse2, Avx2 };

inline constexpr ConvertPath kAllConvertPaths[] = {ConvertPath::Scalar, ConvertPath::Sse2, ConvertPath::Avx2};

// True when this processor (and its operating system) runs `path`.
bool ConvertPathAvailable(ConvertPath path);
// The fastest path this processor runs.
ConvertPath FastestConvertPath();

class RowConverter {
public:
    // The fastest converter from kFormats[srcIndex] to kFormats[dstIndex].
    static RowConverter Fastest(std::size_t srcIndex, std::size_t dstIndex);
    // The converter Fastest() gives, with its fused loop built for `path` (which must be
    // available); the same staged or copying converter where a pair has no fused loop.
    static RowConverter OnPath(std::size_t srcIndex, std::size_t dstIndex, ConvertPath path);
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
