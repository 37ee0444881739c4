// The pixel loop of the keying kernels, one row at a time, in three builds of the same
// arithmetic: plain scalar code, SSE2 (every x86-64 processor) and AVX2, chosen at run time by
// asking the processor on each kernel call.
//
// Every path gives the scalar formula's bits: the factor and the products lane by lane in the
// scalar order (factor x alpha, no fused multiply-add), and V, U and Y moved as raw words, never
// through arithmetic. The vector paths key 4 or 8 pixels at a time and the rest of a row with the
// scalar loop.
#pragma once

#include <cstdint>

#include "render/working_pixel.h"

namespace zq {

// Which factor the row keyer applies (the four kernels).
enum class KeyFormula { Alpha, AlphaReversed, Luma, LumaReversed };

// The instruction sets a row keyer can be built for.
enum class RowPath { Scalar, Sse2, Avx2 };

inline constexpr RowPath kAllRowPaths[] = {RowPath::Scalar, RowPath::Sse2, RowPath::Avx2};

// Keys `width` pixels: output[x] is input[x] with alpha KeyedAlpha(matte[x], input[x].a). The
// input row may be the output row itself; otherwise the rows must not overlap. When `streaming`
// is set (vector paths only) the output is written past the caches, for rows that nothing reads
// again soon.
using RowKeyer = void (*)(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output,
                          std::int32_t width);

// True when this processor (and its operating system) runs `path`.
bool RowPathAvailable(RowPath path);

// The fastest path this processor runs.
RowPath FastestRowPath();

// The row keyer of `formula` built for `path`; `streaming` picks the variant whose stores bypass
// the caches (the scalar path has none and ignores it). `path` must be available.
RowKeyer RowKeyerFor(KeyFormula formula, RowPath path, bool streaming = false);

}  // namespace zq
