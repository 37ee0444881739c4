// The lane templates are always inlined into the row loops built for their instruction set, so the
// calling convention for 32-byte vectors outside AVX code, which GCC warns about for the F8
// instantiations, never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "row_converters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "vector_codec.h"

namespace rastra {
namespace {

// Pixels per span of the staged converter: 4 KiB of floats, which stay in the first-level cache.
constexpr std::size_t kSpanPixels = 256;

// ---- direct converters ---------------------------------------------------------------------------

template <std::size_t kSrc, std::size_t kDst>
void ConvertRowDirect(const unsigned char* src, unsigned char* dst, std::size_t width) {
    constexpr Matrix kFrom = kFormats[kSrc].matrix;
    constexpr Matrix kTo = kFormats[kDst].matrix;
    for (std::size_t i = 0; i < width; ++i) {
        // Each pixel is stored before the next is loaded, so no intermediate buffer is needed.
        PixelCodec<kDst>::Store(TransformPixel<kFrom, kTo>(PixelCodec<kSrc>::Load(src, i)), dst, i);
    }
}

// The fused loop over blocks of kLanePixels<Lane> pixels, and the rest of the row pixel by pixel.
template <std::size_t kSrc, std::size_t kDst, typename Lane>
[[gnu::always_inline]] inline void ConvertRowBlocks(const unsigned char* src, unsigned char* dst, std::size_t width) {
    constexpr Matrix kFrom = kFormats[kSrc].matrix;
    constexpr Matrix kTo = kFormats[kDst].matrix;
    constexpr std::size_t kBlock = kLanePixels<Lane>;
    std::size_t i = 0;
    // A row of 10 pixels with eight-pixel lanes converts pixels 0 to 7 here and leaves 8 and 9 to
    // the loop below. Comparing i + kBlock with width, rather than i with width - kBlock, keeps a
    // row shorter than one block from wrapping below zero.
    for (; i + kBlock <= width; i += kBlock) {
        BlockCodec<kDst, Lane>::Store(TransformPixel<kFrom, kTo>(BlockCodec<kSrc, Lane>::Load(src, i)), dst, i);
    }
    // Continues from the i the block loop reached. A partial block would read and write past the
    // end of the row.
    for (; i < width; ++i) {
        PixelCodec<kDst>::Store(TransformPixel<kFrom, kTo>(PixelCodec<kSrc>::Load(src, i)), dst, i);
    }
}

template <std::size_t kSrc, std::size_t kDst>
void ConvertRowSse2(const unsigned char* src, unsigned char* dst, std::size_t width) {
    ConvertRowBlocks<kSrc, kDst, F4>(src, dst, width);
}

// The target attribute covers this function alone, so the rest of the code still runs on
// processors without AVX2. Call it only where ConvertPathAvailable accepts Avx2.
template <std::size_t kSrc, std::size_t kDst>
[[gnu::target("avx2")]] void ConvertRowAvx2(const unsigned char* src, unsigned char* dst, std::size_t width) {
    ConvertRowBlocks<kSrc, kDst, F8>(src, dst, width);
}

template <std::size_t kIndex>
void CopyRow(const unsigned char* src, unsigned char* dst, std::size_t width) {
    // Copying bytes instead of decoding keeps every bit of each channel, and memmove allows source
    // and destination to be the same row.
    std::memmove(dst, src, width * PixelCodec<kIndex>::kPixelBytes);
}

// ---- stages of the staged converter --------------------------------------------------------------

template <std::size_t kIndex>
void DecodeSpan(const unsigned char* row, std::size_t first, std::size_t count, Pixel* out) {
    // The row is indexed from its own start but the span from zero: with first at 256, out[0]
    // receives pixel 256.
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = PixelCodec<kIndex>::Load(row, first + i);
    }
}

template <std::size_t kIndex>
void EncodeSpan(const Pixel* pixels, std::size_t first, std::size_t count, unsigned char* row) {
    // Mirrors DecodeSpan, so passing the same first and count puts each pixel back at the position
    // it was read from.
    for (std::size_t i = 0; i < count; ++i) {
        PixelCodec<kIndex>::Store(pixels[i], row, first + i);
    }
}

template <Matrix kFrom, Matrix kTo>
void TransformSpan(Pixel* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Works in place, which is sound because TransformPixel returns a complete new pixel
        // before the old one is overwritten.
        pixels[i] = TransformPixel<kFrom, kTo>(pixels[i]);
    }
}

// ---- tables, one entry per format or per pair of matrices ----------------------------------------

template <std::size_t... kIndex>
constexpr auto MakeFormatTables(std::index_sequence<kIndex...>) {
    // Each array is filled by expanding kIndex in ascending order, so an entry's position is its
    // index in kFormats and a new format gets its entries without edits here.
    struct Tables {
        std::array<RowConverter::DecodeFn, kFormatCount> decode;
        std::array<RowConverter::EncodeFn, kFormatCount> encode;
        std::array<RowConverter::DirectFn, kFormatCount> copy;
        // [path][format], paths in the order of ConvertPath
        std::array<std::array<RowConverter::DirectFn, kFormatCount>, 3> toWorking;
        std::array<std::array<RowConverter::DirectFn, kFormatCount>, 3> fromWorking;
    };
    // The three rows of each fused table must stay in the order scalar, SSE2, AVX2, since OnPath
    // uses the enum value as the row number. A mismatch would still compile, but could run AVX2
    // code on a processor that lacks it.
    return Tables{
        {&DecodeSpan<kIndex>...},
        {&EncodeSpan<kIndex>...},
        {&CopyRow<kIndex>...},
        {{{&ConvertRowDirect<kIndex, kWorkingFormatIndex>...},
          {&ConvertRowSse2<kIndex, kWorkingFormatIndex>...},
          {&ConvertRowAvx2<kIndex, kWorkingFormatIndex>...}}},
        {{{&ConvertRowDirect<kWorkingFormatIndex, kIndex>...},
          {&ConvertRowSse2<kWorkingFormatIndex, kIndex>...},
          {&ConvertRowAvx2<kWorkingFormatIndex, kIndex>...}}},
    };
}

constexpr auto kFormatTables = MakeFormatTables(std::make_index_sequence<kFormatCount>{});

// The transform table is laid out by these values, so renumbering Matrix stops the build instead
// of silently selecting the wrong transform.
static_assert(static_cast<std::size_t>(Matrix::None) == 0 && static_cast<std::size_t>(Matrix::Bt601) == 1 &&
              static_cast<std::size_t>(Matrix::Bt709) == 2);

// Builds one row of the transform table; the column is the destination matrix, and the column
// equal to kFrom is null.
template <Matrix kFrom>
constexpr std::array<RowConverter::TransformFn, 3> MakeTransformsFrom() {
    return {kFrom == Matrix::None ? nullptr : &TransformSpan<kFrom, Matrix::None>,
            kFrom == Matrix::Bt601 ? nullptr : &TransformSpan<kFrom, Matrix::Bt601>,
            kFrom == Matrix::Bt709 ? nullptr : &TransformSpan<kFrom, Matrix::Bt709>};
}

// kTransforms[from][to], indexed by the Matrix values; null where nothing is to be done.
constexpr std::array<std::array<RowConverter::TransformFn, 3>, 3> kTransforms{
    MakeTransformsFrom<Matrix::None>(), MakeTransformsFrom<Matrix::Bt601>(), MakeTransformsFrom<Matrix::Bt709>()};

}  // namespace

// Leaves direct_ null, which is what makes the call operator take the staged route. Both indices
// must be below kFormatCount, as they are not checked here.
RowConverter RowConverter::Staged(std::size_t srcIndex, std::size_t dstIndex) {
    RowConverter converter;
    converter.decode_ = kFormatTables.decode[srcIndex];
    // A Bt601 source and a Bt709 destination select [1][2], which goes through RGB. Two RGB
    // formats select [0][0], which is null even if their channel orders differ, because the codecs
    // already map channels to slots.
    converter.transform_ = kTransforms[static_cast<std::size_t>(kFormats[srcIndex].matrix)]
                                      [static_cast<std::size_t>(kFormats[dstIndex].matrix)];
    converter.encode_ = kFormatTables.encode[dstIndex];
    return converter;
}

bool ConvertPathAvailable(ConvertPath path) {
    switch (path) {
        case ConvertPath::Scalar:
        case ConvertPath::Sse2:
            return true;
        case ConvertPath::Avx2:
            return __builtin_cpu_supports("avx2") != 0;
    }
    // Reached only for a value outside the enumeration, which counts as unavailable.
    return false;
}

ConvertPath FastestConvertPath() {
    // SSE2 needs no test of its own, being part of every x86-64 processor.
    return ConvertPathAvailable(ConvertPath::Avx2) ? ConvertPath::Avx2 : ConvertPath::Sse2;
}

RowConverter RowConverter::OnPath(std::size_t srcIndex, std::size_t dstIndex, ConvertPath path) {
    // The staged stages are filled in for every pair, so a pair that matches no branch below still
    // has a working converter.
    RowConverter converter = Staged(srcIndex, dstIndex);
    const auto fused = static_cast<std::size_t>(path);
    // Tested first so that the working format paired with itself is copied rather than sent
    // through a fused loop.
    if (srcIndex == dstIndex) {
        converter.direct_ = kFormatTables.copy[srcIndex];
    } else if (dstIndex == kWorkingFormatIndex) {
        converter.direct_ = kFormatTables.toWorking[fused][srcIndex];
    } else if (srcIndex == kWorkingFormatIndex) {
        converter.direct_ = kFormatTables.fromWorking[fused][dstIndex];
    }
    return converter;
}

RowConverter RowConverter::Fastest(std::size_t srcIndex, std::size_t dstIndex) {
    return OnPath(srcIndex, dstIndex, FastestConvertPath());
}

void RowConverter::operator()(const unsigned char* src, unsigned char* dst, std::size_t width) const {
    if (direct_ != nullptr) {
        direct_(src, dst, width);
        return;
    }
    // Left uninitialized, because decode_ writes the first count pixels before anything reads
    // them. Being local, it also leaves the converter without state that changes during a call.
    Pixel span[kSpanPixels];
    for (std::size_t first = 0; first < width; first += kSpanPixels) {
        // A width of 600 gives spans of 256, 256 and 88 pixels. The subtraction cannot wrap, since
        // the loop condition keeps first below width.
        const std::size_t count = std::min(kSpanPixels, width - first);
        decode_(src, first, count, span);
        if (transform_ != nullptr) {
            transform_(span, count);
        }
        encode_(span, first, count, dst);
    }
}

}  // namespace rastra
