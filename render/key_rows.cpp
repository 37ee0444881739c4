// The lane formulas of key_factors.h are always inlined into the row loops that use them, so the
// calling convention for 32-byte vectors outside AVX code, which GCC warns about for the F8
// instantiations, never comes into play. One left to the optimiser would break an unoptimised
// build, whose tests `make test` also runs.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "render/key_rows.h"

#include <immintrin.h>

#include <cstddef>

#include "render/key_factors.h"

namespace zq {
namespace {

// ---- scalar ---------------------------------------------------------------------------------------

// One pixel: its 16 bytes moved whole (so V, U and Y keep every bit), the alpha replaced.
template <typename Key>
inline void KeyPixel(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output, std::int32_t x) {
    const float alpha = KeyedAlpha<Key>(matte[x], input[x].a);
    output[x] = input[x];
    output[x].a = alpha;
}

template <typename Key>
void KeyRowScalar(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x) {
        KeyPixel<Key>(input, matte, output, x);
    }
}

// Pixels [from, from + count) of a row, count below kBlock, through the vector block `keyBlock`:
// copied whole into a block padded with zero pixels, keyed there, and the count pixels copied
// back. The ends of a row thus take the vector path's own arithmetic, never another encoding.
template <std::int32_t kBlock, typename KeyBlock>
[[gnu::always_inline]] inline void KeyPadded(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output,
                                             std::int32_t from, std::int32_t count, KeyBlock keyBlock) {
    WorkingPixel in[kBlock] = {};
    WorkingPixel under[kBlock] = {};
    WorkingPixel keyed[kBlock];
    for (std::int32_t i = 0; i < count; ++i) {
        in[i] = input[from + i];
        under[i] = matte[from + i];
    }
    keyBlock(in, under, keyed, 0);
    for (std::int32_t i = 0; i < count; ++i) {
        output[from + i] = keyed[i];
    }
}

// How many pixels from the start of `output` until it lies on a `bytes` boundary, or -1 when it
// never does (a row not even on a 16-byte boundary).
inline std::int32_t PixelsToBoundary(const WorkingPixel* output, std::uintptr_t bytes) {
    const auto address = reinterpret_cast<std::uintptr_t>(output);
    if (address % sizeof(WorkingPixel) != 0) {
        return -1;
    }
    return static_cast<std::int32_t>(((bytes - address % bytes) % bytes) / sizeof(WorkingPixel));
}

// ---- SSE2: four pixels, one per 128-bit register --------------------------------------------------

// Y and A of pixels p0..p3, one pixel per lane, moved bit for bit.
inline void GatherLumaAlpha(__m128 p0, __m128 p1, __m128 p2, __m128 p3, __m128& luma, __m128& alpha) {
    const __m128 high01 = _mm_unpackhi_ps(p0, p1);  // y0 y1 a0 a1
    const __m128 high23 = _mm_unpackhi_ps(p2, p3);  // y2 y3 a2 a3
    luma = _mm_movelh_ps(high01, high23);           // y0 y1 y2 y3
    alpha = _mm_movehl_ps(high23, high01);          // a0 a1 a2 a3
}

template <bool kStreaming>
inline void StorePixels(WorkingPixel* at, __m128 pixels) {
    if constexpr (kStreaming) {
        _mm_stream_ps(reinterpret_cast<float*>(at), pixels);
    } else {
        _mm_storeu_ps(reinterpret_cast<float*>(at), pixels);
    }
}

// Pixels x..x+3: each input pixel with lane 3 replaced by its new alpha, V, U and Y as they were.
template <typename Key, bool kStreaming>
inline void KeyFourPixels(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output, std::int32_t x) {
    const float* in = &input[x].v;
    const float* under = &matte[x].v;
    const __m128 p0 = _mm_loadu_ps(in), p1 = _mm_loadu_ps(in + 4), p2 = _mm_loadu_ps(in + 8),
                 p3 = _mm_loadu_ps(in + 12);
    __m128 luma, alpha, matteLuma, matteAlpha;
    GatherLumaAlpha(p0, p1, p2, p3, luma, alpha);
    GatherLumaAlpha(_mm_loadu_ps(under), _mm_loadu_ps(under + 4), _mm_loadu_ps(under + 8), _mm_loadu_ps(under + 12),
                    matteLuma, matteAlpha);
    const __m128 keyed = KeyedAlpha<Key, F4>(matteLuma, matteAlpha, alpha);
    const __m128 low = _mm_unpacklo_ps(luma, keyed);   // y0 n0 y1 n1
    const __m128 high = _mm_unpackhi_ps(luma, keyed);  // y2 n2 y3 n3
    StorePixels<kStreaming>(output + x, _mm_shuffle_ps(p0, low, _MM_SHUFFLE(1, 0, 1, 0)));
    StorePixels<kStreaming>(output + x + 1, _mm_shuffle_ps(p1, low, _MM_SHUFFLE(3, 2, 1, 0)));
    StorePixels<kStreaming>(output + x + 2, _mm_shuffle_ps(p2, high, _MM_SHUFFLE(1, 0, 1, 0)));
    StorePixels<kStreaming>(output + x + 3, _mm_shuffle_ps(p3, high, _MM_SHUFFLE(3, 2, 1, 0)));
}

template <typename Key, bool kStreaming>
void KeyRowSse2(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output, std::int32_t width) {
    std::int32_t x = 0;
    if constexpr (kStreaming) {
        if (PixelsToBoundary(output, 16) != 0) {
            KeyRowSse2<Key, false>(input, matte, output, width);
            return;
        }
    }
    for (; x + 4 <= width; x += 4) {
        KeyFourPixels<Key, kStreaming>(input, matte, output, x);
    }
    if (x < width) {
        KeyPadded<4>(input, matte, output, x, width - x, KeyFourPixels<Key, false>);
    }
    if constexpr (kStreaming) {
        _mm_sfence();
    }
}

// ---- AVX2: eight pixels, two per 256-bit register -------------------------------------------------

// Y and A of the pixels in q0..q3 (two each), one pixel per lane: lanes 0-3 hold pixels 0, 2, 4,
// 6 and lanes 4-7 pixels 1, 3, 5, 7, the same for every row so that input and matte pixels meet.
[[gnu::target("avx2")]] inline void GatherLumaAlpha(__m256 q0, __m256 q1, __m256 q2, __m256 q3, __m256& luma,
                                                    __m256& alpha) {
    const __m256 high01 = _mm256_unpackhi_ps(q0, q1);  // y0 y2 a0 a2 | y1 y3 a1 a3
    const __m256 high23 = _mm256_unpackhi_ps(q2, q3);  // y4 y6 a4 a6 | y5 y7 a5 a7
    luma = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
    alpha = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
}

template <bool kStreaming>
[[gnu::target("avx2")]] inline void StorePixels(WorkingPixel* at, __m256 pixels) {
    if constexpr (kStreaming) {
        _mm256_stream_ps(reinterpret_cast<float*>(at), pixels);
    } else {
        _mm256_storeu_ps(reinterpret_cast<float*>(at), pixels);
    }
}

template <typename Key, bool kStreaming>
[[gnu::target("avx2")]] inline void KeyEightPixels(const WorkingPixel* input, const WorkingPixel* matte,
                                                   WorkingPixel* output, std::int32_t x) {
    const float* in = &input[x].v;
    const float* under = &matte[x].v;
    const __m256 q0 = _mm256_loadu_ps(in), q1 = _mm256_loadu_ps(in + 8), q2 = _mm256_loadu_ps(in + 16),
                 q3 = _mm256_loadu_ps(in + 24);
    __m256 luma, alpha, matteLuma, matteAlpha;
    GatherLumaAlpha(q0, q1, q2, q3, luma, alpha);
    GatherLumaAlpha(_mm256_loadu_ps(under), _mm256_loadu_ps(under + 8), _mm256_loadu_ps(under + 16),
                    _mm256_loadu_ps(under + 24), matteLuma, matteAlpha);
    const __m256 keyed = KeyedAlpha<Key, F8>(matteLuma, matteAlpha, alpha);
    const __m256 low = _mm256_unpacklo_ps(luma, keyed);   // y0 n0 y2 n2 | y1 n1 y3 n3
    const __m256 high = _mm256_unpackhi_ps(luma, keyed);  // y4 n4 y6 n6 | y5 n5 y7 n7
    StorePixels<kStreaming>(output + x, _mm256_shuffle_ps(q0, low, _MM_SHUFFLE(1, 0, 1, 0)));
    StorePixels<kStreaming>(output + x + 2, _mm256_shuffle_ps(q1, low, _MM_SHUFFLE(3, 2, 1, 0)));
    StorePixels<kStreaming>(output + x + 4, _mm256_shuffle_ps(q2, high, _MM_SHUFFLE(1, 0, 1, 0)));
    StorePixels<kStreaming>(output + x + 6, _mm256_shuffle_ps(q3, high, _MM_SHUFFLE(3, 2, 1, 0)));
}

template <typename Key, bool kStreaming>
[[gnu::target("avx2")]] void KeyRowAvx2(const WorkingPixel* input, const WorkingPixel* matte, WorkingPixel* output,
                                        std::int32_t width) {
    std::int32_t x = 0;
    if constexpr (kStreaming) {
        const std::int32_t head = PixelsToBoundary(output, 32);
        if (head < 0) {
            KeyRowAvx2<Key, false>(input, matte, output, width);
            return;
        }
        x = head < width ? head : width;
        if (x > 0) {
            KeyPadded<8>(input, matte, output, 0, x, KeyEightPixels<Key, false>);
        }
    }
    for (; x + 8 <= width; x += 8) {
        KeyEightPixels<Key, kStreaming>(input, matte, output, x);
    }
    if (x < width) {
        KeyPadded<8>(input, matte, output, x, width - x, KeyEightPixels<Key, false>);
    }
    if constexpr (kStreaming) {
        _mm_sfence();
    }
}

// ---- the table ------------------------------------------------------------------------------------

template <typename Key>
constexpr RowKeyer kKeyers[3][2] = {
    {&KeyRowScalar<Key>, &KeyRowScalar<Key>},
    {&KeyRowSse2<Key, false>, &KeyRowSse2<Key, true>},
    {&KeyRowAvx2<Key, false>, &KeyRowAvx2<Key, true>},
};

template <typename Key>
RowKeyer KeyerOf(RowPath path, bool streaming) {
    return kKeyers<Key>[static_cast<std::size_t>(path)][streaming ? 1 : 0];
}

}  // namespace

bool RowPathAvailable(RowPath path) {
    switch (path) {
        case RowPath::Scalar:
        case RowPath::Sse2:
            return true;
        case RowPath::Avx2:
            return __builtin_cpu_supports("avx2") != 0;
    }
    return false;
}

RowPath FastestRowPath() { return RowPathAvailable(RowPath::Avx2) ? RowPath::Avx2 : RowPath::Sse2; }

RowKeyer RowKeyerFor(KeyFormula formula, RowPath path, bool streaming) {
    switch (formula) {
        case KeyFormula::Alpha:
            return KeyerOf<MatteAlphaKey>(path, streaming);
        case KeyFormula::AlphaReversed:
            return KeyerOf<MatteAlphaReversedKey>(path, streaming);
        case KeyFormula::Luma:
            return KeyerOf<MatteLumaKey>(path, streaming);
        case KeyFormula::LumaReversed:
            return KeyerOf<MatteLumaReversedKey>(path, streaming);
    }
    return KeyerOf<MatteAlphaKey>(RowPath::Scalar, false);
}

}  // namespace zq
