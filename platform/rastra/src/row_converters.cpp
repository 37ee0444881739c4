#include "row_converters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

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
        PixelCodec<kDst>::Store(TransformPixel<kFrom, kTo>(PixelCodec<kSrc>::Load(src, i)), dst, i);
    }
}

template <std::size_t kIndex>
void CopyRow(const unsigned char* src, unsigned char* dst, std::size_t width) {
    std::memmove(dst, src, width * PixelCodec<kIndex>::kPixelBytes);
}

// ---- stages of the staged converter --------------------------------------------------------------

template <std::size_t kIndex>
void DecodeSpan(const unsigned char* row, std::size_t first, std::size_t count, Pixel* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = PixelCodec<kIndex>::Load(row, first + i);
    }
}

template <std::size_t kIndex>
void EncodeSpan(const Pixel* pixels, std::size_t first, std::size_t count, unsigned char* row) {
    for (std::size_t i = 0; i < count; ++i) {
        PixelCodec<kIndex>::Store(pixels[i], row, first + i);
    }
}

template <Matrix kFrom, Matrix kTo>
void TransformSpan(Pixel* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        pixels[i] = TransformPixel<kFrom, kTo>(pixels[i]);
    }
}

// ---- tables, one entry per format or per pair of matrices ----------------------------------------

template <std::size_t... kIndex>
constexpr auto MakeFormatTables(std::index_sequence<kIndex...>) {
    struct Tables {
        std::array<RowConverter::DecodeFn, kFormatCount> decode;
        std::array<RowConverter::EncodeFn, kFormatCount> encode;
        std::array<RowConverter::DirectFn, kFormatCount> copy;
        std::array<RowConverter::DirectFn, kFormatCount> toWorking;
        std::array<RowConverter::DirectFn, kFormatCount> fromWorking;
    };
    return Tables{
        {&DecodeSpan<kIndex>...},
        {&EncodeSpan<kIndex>...},
        {&CopyRow<kIndex>...},
        {&ConvertRowDirect<kIndex, kWorkingFormatIndex>...},
        {&ConvertRowDirect<kWorkingFormatIndex, kIndex>...},
    };
}

constexpr auto kFormatTables = MakeFormatTables(std::make_index_sequence<kFormatCount>{});

static_assert(static_cast<std::size_t>(Matrix::None) == 0 && static_cast<std::size_t>(Matrix::Bt601) == 1 &&
              static_cast<std::size_t>(Matrix::Bt709) == 2);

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

RowConverter RowConverter::Staged(std::size_t srcIndex, std::size_t dstIndex) {
    RowConverter converter;
    converter.decode_ = kFormatTables.decode[srcIndex];
    converter.transform_ = kTransforms[static_cast<std::size_t>(kFormats[srcIndex].matrix)]
                                      [static_cast<std::size_t>(kFormats[dstIndex].matrix)];
    converter.encode_ = kFormatTables.encode[dstIndex];
    return converter;
}

RowConverter RowConverter::Fastest(std::size_t srcIndex, std::size_t dstIndex) {
    RowConverter converter = Staged(srcIndex, dstIndex);
    if (srcIndex == dstIndex) {
        converter.direct_ = kFormatTables.copy[srcIndex];
    } else if (dstIndex == kWorkingFormatIndex) {
        converter.direct_ = kFormatTables.toWorking[srcIndex];
    } else if (srcIndex == kWorkingFormatIndex) {
        converter.direct_ = kFormatTables.fromWorking[dstIndex];
    }
    return converter;
}

void RowConverter::operator()(const unsigned char* src, unsigned char* dst, std::size_t width) const {
    if (direct_ != nullptr) {
        direct_(src, dst, width);
        return;
    }
    Pixel span[kSpanPixels];
    for (std::size_t first = 0; first < width; first += kSpanPixels) {
        const std::size_t count = std::min(kSpanPixels, width - first);
        decode_(src, first, count, span);
        if (transform_ != nullptr) {
            transform_(span, count);
        }
        encode_(span, first, count, dst);
    }
}

}  // namespace rastra
