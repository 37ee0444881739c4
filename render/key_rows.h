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
// input row may be the output row itself; otherwise the rows must not overlap.
using RowKeyer = void (*)(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output,
                          std::int32_t width);

// True when this processor (and its operating system) runs `path`.
bool RowPathAvailable(RowPath path);

// The fastest path this processor runs.
RowPath FastestRowPath();

// The row keyer of `formula` built for `path`, which must be available. With `streaming` set, the
// vector paths store the keyed pixels past the caches (non-temporal stores, for output rows that
// nothing reads again soon), wherever the output row lies on a 16-byte boundary; the results are
// the same bits either way. The scalar path has no such stores and ignores it.
RowKeyer RowKeyerFor(KeyFormula formula, RowPath path, bool streaming = false);

}  // namespace zq
