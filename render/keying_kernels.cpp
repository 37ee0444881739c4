#include "render/keying_kernels.h"

#include <algorithm>

#include "render/key_factors.h"
#include "render/key_rows.h"
#include "render/matte_row.h"
#include "render/row_scratch.h"
#include "render/working_format.h"

namespace zq {
namespace {

struct ImageFormats {
    PixelFormatCode input;
    PixelFormatCode matte;
    PixelFormatCode output;
};

PixelFormatCode QueryFormat(const PixelFormatSuite* suite, const ImageBuffer* image) {
    PixelFormatCode code = kFallbackPixelFormat;
    if (suite != nullptr) {
        suite->queryPixelFormat(image, &code);
    }
    return code;
}

// An image the kernels can address: sizes not negative, a row of working pixels that fits a signed
// 32-bit size, and data wherever there are pixels.
bool Addressable(const ImageBuffer& image) {
    const bool hasPixels = image.width > 0 && image.height > 0;
    return image.width >= 0 && image.width <= kMaxRowWidth && image.height >= 0 &&
           (image.data != nullptr || !hasPixels);
}

// The four scratch rows of one kernel call, all at least `outputWidth` pixels long.
struct ScratchRows {
    WorkingPixel* input;            // the input row converted (or, when narrow, copied) into
    WorkingPixel* matteConversion;  // FetchMatteRow's conversion row, `matteConversionBytes` long
    WorkingPixel* staging;          // the keyed row on its way into a non-working output
    const WorkingPixel* empty;      // zero pixels, never written
    std::int32_t rowBytes;          // of input, staging and empty
    std::int32_t matteConversionBytes;
};

void ZeroFill(WorkingPixel* row, std::int32_t width) { std::fill_n(row, width, kZeroPixel); }

// How much of the input lies under the output; the rest of the output is keyed from zero pixels.
struct InputCover {
    std::int32_t rows;
    std::int32_t columns;
};

InputCover CoverOf(const ImageBuffer& input, const ImageBuffer& output) {
    return {std::min(input.height, output.height), std::min(input.width, output.width)};
}

// Output row y's input pixels as working pixels. An input at least as large as the output is
// brought in as a whole row (in place when "VUya"); a narrower one fills only its own columns of
// the input scratch row, whose other pixels stay zero; rows below the input are the empty row.
const WorkingPixel* InputRow(const ImageBuffer& input, PixelFormatCode code, const InputCover& cover,
                             const ScratchRows& rows, std::int32_t outputWidth, std::int32_t y) {
    if (y >= cover.rows) {
        return rows.empty;
    }
    const std::uint8_t* row = RowAddress(input.data, input.rowBytes, y);
    if (cover.columns == outputWidth) {
        return RowToWorking(row, input.rowBytes, rows.input, rows.rowBytes, code, outputWidth);
    }
    if (code == kWorkingPixelFormat) {
        CopyWorkingPixels(reinterpret_cast<const WorkingPixel*>(row), cover.columns, rows.input);
    } else {
        ConvertRowToWorking(row, input.rowBytes, code, rows.input, rows.rowBytes, cover.columns);
    }
    return rows.input;
}

// The row keyers' name for each kernel's formula.
template <typename Key>
constexpr KeyFormula kFormulaOf = KeyFormula::Alpha;
template <>
constexpr KeyFormula kFormulaOf<MatteAlphaReversedKey> = KeyFormula::AlphaReversed;
template <>
constexpr KeyFormula kFormulaOf<MatteLumaKey> = KeyFormula::Luma;
template <>
constexpr KeyFormula kFormulaOf<MatteLumaReversedKey> = KeyFormula::LumaReversed;

// Keyed rows written in place into an output far larger than the caches are stored past them:
// nothing reads them again during the call, and such stores spare the memory read of every line
// they replace. Smaller outputs stay in the caches for whoever reads them next.
constexpr std::int64_t kStreamingOutputBytes = std::int64_t{16} << 20;

bool StreamOutput(const ImageBuffer& output, bool inPlace) {
    const std::int64_t bytes = std::int64_t{output.width} * kWorkingPixelBytes * output.height;
    return inPlace && bytes >= kStreamingOutputBytes;
}

void KeyRows(const ImageBuffer& input, const ImageBuffer& matte, ImageBuffer& output, const ImageFormats& formats,
             const ScratchRows& rows, KeyFormula formula) {
    const std::int32_t width = output.width;
    const std::int32_t dy = CentringOffset(output.height, matte.height);
    const InputCover cover = CoverOf(input, output);
    const bool outputInPlace = formats.output == kWorkingPixelFormat;
    const RowKeyer keyRow = RowKeyerFor(formula, FastestRowPath(), StreamOutput(output, outputInPlace));
    for (std::int32_t y = 0; y < output.height; ++y) {
        const WorkingPixel* in = InputRow(input, formats.input, cover, rows, width, y);
        const WorkingPixel* under =
            FetchMatteRow(matte.data, matte.rowBytes, formats.matte, rows.empty, rows.matteConversion,
                          rows.matteConversionBytes, matte.width, matte.height, width, y - dy);
        std::uint8_t* out = RowAddress(output.data, output.rowBytes, y);
        WorkingPixel* keyed = outputInPlace ? reinterpret_cast<WorkingPixel*>(out) : rows.staging;
        keyRow(in, under, keyed, width);
        if (!outputInPlace) {
            ConvertRowFromWorking(rows.staging, rows.rowBytes, out, output.rowBytes, formats.output, width);
        }
    }
}

// One kernel call: formats, geometry, the four scratch rows (A input, B matte conversion, C
// staging, D empty, obtained in that order and given back in reverse by their destructors), the
// zero fill, then the rows. The rows' stack memory is reserved in this function's own frame.
template <typename Key>
ErrorCode KeyImage(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                   const PixelFormatSuite* suite) {
    const ImageFormats formats{QueryFormat(suite, input), QueryFormat(suite, matte), QueryFormat(suite, output)};
    if (!Addressable(*input) || !Addressable(*matte) || !Addressable(*output)) {
        return kErrBadImageGeometry;
    }
    const std::int32_t width = output->width;
    const std::int32_t rowBytes = width * kWorkingPixelBytes;
    const std::int32_t matteBytes = std::max(matte->width * kWorkingPixelBytes, rowBytes);

    void* const inputMemory = ZQ_STACK_ROW_MEMORY(rowBytes);
    const RowScratch inputRow(inputMemory, rowBytes);
    if (!inputRow.Usable(rowBytes)) {
        return kErrOutOfMemory;
    }
    void* const matteMemory = ZQ_STACK_ROW_MEMORY(matteBytes);
    const RowScratch matteRow(matteMemory, matteBytes);
    if (!matteRow.Usable(matteBytes)) {
        return kErrOutOfMemory;
    }
    void* const stagingMemory = ZQ_STACK_ROW_MEMORY(rowBytes);
    const RowScratch stagingRow(stagingMemory, rowBytes);
    if (!stagingRow.Usable(rowBytes)) {
        return kErrOutOfMemory;
    }
    void* const emptyMemory = ZQ_STACK_ROW_MEMORY(rowBytes);
    const RowScratch emptyRow(emptyMemory, rowBytes);
    if (!emptyRow.Usable(rowBytes)) {
        return kErrOutOfMemory;
    }

    const ScratchRows rows{inputRow.pixels(), matteRow.pixels(), stagingRow.pixels(),
                           emptyRow.pixels(), rowBytes,          matteBytes};
    ZeroFill(rows.input, width);
    ZeroFill(rows.matteConversion, width);
    ZeroFill(rows.staging, width);
    ZeroFill(emptyRow.pixels(), width);
    KeyRows(*input, *matte, *output, formats, rows, kFormulaOf<Key>);
    return kErrNone;
}

}  // namespace

ErrorCode KeyByMatteAlpha(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                          const PixelFormatSuite* suite) {
    return KeyImage<MatteAlphaKey>(input, matte, output, suite);
}

ErrorCode KeyByMatteAlphaReversed(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                                  const PixelFormatSuite* suite) {
    return KeyImage<MatteAlphaReversedKey>(input, matte, output, suite);
}

ErrorCode KeyByMatteLuma(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                         const PixelFormatSuite* suite) {
    return KeyImage<MatteLumaKey>(input, matte, output, suite);
}

ErrorCode KeyByMatteLumaReversed(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                                 const PixelFormatSuite* suite) {
    return KeyImage<MatteLumaReversedKey>(input, matte, output, suite);
}

}  // namespace zq
