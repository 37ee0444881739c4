/*
 * Exposes the C entry points that convert an image from one pixel format to another and translate
 * between format codes and renderer format numbers. A conversion first reports its raw arguments
 * to the calling thread's hook, then resolves both formats to indices in the format table, checks
 * the remaining arguments and runs one row converter over the rows from first to last. The
 * translations use the same table and return a fixed value for input it does not hold.
 */
#include <cstddef>
#include <optional>

#include "Rastra.h"
#include "RastraFormats.h"
#include "format_table.h"
#include "row_converters.h"
#include "thread_hooks.h"

namespace rastra {
namespace {

constexpr std::int32_t kConvertOk = 0;
constexpr std::int32_t kConvertRejected = -1;

void ReportConvert(const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat, void* dst,
                   std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width, std::int32_t height,
                   std::int32_t quality) {
    const RastraHooks* hooks = CurrentThreadHooks();
    if (hooks != nullptr && hooks->onConvert != nullptr) {
        hooks->onConvert(hooks->context, src, srcRowBytes, srcFormat, dst, dstRowBytes, dstFormat, width, height,
                         quality);
    }
}

// Row y of an image lies y * rowBytes from its first row; formed in 64 bits, so that any row of a
// valid image is reached whatever the sign of rowBytes.
template <typename Byte>
Byte* RowAt(Byte* first, std::int32_t rowBytes, std::int32_t y) {
    return first + static_cast<std::ptrdiff_t>(rowBytes) * static_cast<std::ptrdiff_t>(y);
}

}  // namespace
}  // namespace rastra

extern "C" std::int32_t RA_Convert(const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat, void* dst,
                                   std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width,
                                   std::int32_t height, std::int32_t quality) {
    using namespace rastra;
    // Runs before the checks, so the hook also sees calls that are then rejected or have no pixels
    // to convert.
    ReportConvert(src, srcRowBytes, srcFormat, dst, dstRowBytes, dstFormat, width, height, quality);
    const std::optional<std::size_t> srcIndex = FormatIndexOfRendererFormat(srcFormat);
    const std::optional<std::size_t> dstIndex = FormatIndexOfRendererFormat(dstFormat);
    if (!srcIndex || !dstIndex || width < 0 || height < 0) {
        return kConvertRejected;
    }
    // Comes before the null check, so an empty image succeeds even with null pointers, while an
    // unknown format or a negative size is rejected even then.
    if (width == 0 || height == 0) {
        return kConvertOk;
    }
    if (src == nullptr || dst == nullptr) {
        return kConvertRejected;
    }
    // Chosen once per image, because the choice queries the processor and is the same for every
    // row.
    const RowConverter convertRow = RowConverter::Fastest(*srcIndex, *dstIndex);
    const auto* srcFirst = static_cast<const unsigned char*>(src);
    auto* dstFirst = static_cast<unsigned char*>(dst);
    for (std::int32_t y = 0; y < height; ++y) {
        // With srcRowBytes of -16, row 2 starts 32 bytes before src, so src must point at row 0
        // and not at the lowest address.
        convertRow(RowAt(srcFirst, srcRowBytes, y), RowAt(dstFirst, dstRowBytes, y), static_cast<std::size_t>(width));
    }
    return kConvertOk;
}

extern "C" RastraPixelFormat RA_RendererFormatOfCode(std::uint32_t code) {
    const std::optional<std::size_t> index = rastra::FormatIndexOfCode(code);
    return index ? rastra::kFormats[*index].rendererFormat : kRastraUnknownFormat;
}

extern "C" std::uint32_t RA_CodeOfRendererFormat(RastraPixelFormat format) {
    const std::optional<std::size_t> index = rastra::FormatIndexOfRendererFormat(format);
    return index ? rastra::kFormats[*index].code : 0;
}
