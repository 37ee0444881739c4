/*
 * Builds the bytes a correct render should leave in the output, so that a real render can be
 * compared with them. ReferenceKey takes each input row and its centred matte row into
 * working-format floats, replaces the alpha through KeyedAlpha and converts the row back, while
 * ReferenceCopy models the host's plain copy. Both write over an ExpectedImage that already holds
 * the output's earlier bytes, so whatever they leave alone is expected unchanged. No state is kept
 * between calls.
 */
#include "tools/zqhost/validate/reference.h"

#include <algorithm>
#include <cstring>

#include "Kinetra.h"
#include "Solvane.h"
#include "ostrel/image.h"

namespace zqhost::validate {

// A method of 1 or less, zero and negatives included, gives an alpha kernel, and a reverse other
// than 0 counts as reversed: (2, 0) gives Luma, (1, -1) gives AlphaReversed.
Kernel KernelFor(std::int32_t method, std::int32_t reverse) {
    const bool luma = method > 1;
    const bool reversed = reverse != 0;
    if (luma) return reversed ? Kernel::LumaReversed : Kernel::Luma;
    return reversed ? Kernel::AlphaReversed : Kernel::Alpha;
}

std::string_view KernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::Alpha:
            return "matte alpha";
        case Kernel::AlphaReversed:
            return "matte alpha reversed";
        case Kernel::Luma:
            return "matte luma";
        case Kernel::LumaReversed:
            return "matte luma reversed";
    }
    return "unknown";
}

float ClampUnit(float value) {
    // Both comparisons are false for a NaN, and 0.0f > -0.0f is false too, so those values reach
    // the last return with their bits intact.
    if (0.0f > value) return 0.0f;
    if (value > 1.0f) return 1.0f;
    return value;
}

float KeyedAlpha(Kernel kernel, const WorkingPixel& matte, float alpha) {
    switch (kernel) {
        case Kernel::Alpha:
            return matte.a * alpha;
        case Kernel::AlphaReversed: {
            const float t = 1.0f - matte.a;
            return t * alpha;
        }
        case Kernel::Luma: {
            // Only the luma is clamped, not the matte alpha: y 1.5, a 0.5 and alpha 0.5 give t =
            // 0.5 and a result of 0.25.
            const float t = ClampUnit(matte.y) * matte.a;
            return t * alpha;
        }
        case Kernel::LumaReversed: {
            const float t = ClampUnit(matte.y) * matte.a;
            const float u = 1.0f - t;
            return u * alpha;
        }
    }
    return alpha;
}

std::int32_t CentringOffset(std::int32_t outer, std::int32_t inner) {
    // The subtraction is done in 64 bits so that extreme sizes cannot overflow. Outer 5 and inner
    // 8 give -3 / 2 = -1, where a right shift would give -2.
    return static_cast<std::int32_t>((std::int64_t{outer} - inner) / 2);
}

bool SameChannelValue(std::uint32_t actual, std::uint32_t expected, int channelBytes, bool copiedChannel) {
    if (actual == expected) return true;
    // Integer channels and copied channels must match bit for bit; only a computed float channel
    // goes on to the NaN test. An infinity has a zero mantissa and so does not pass as a NaN.
    if (channelBytes != 4 || copiedChannel) return false;
    auto isNan = [](std::uint32_t word) { return (word & 0x7F800000u) == 0x7F800000u && (word & 0x007FFFFFu) != 0; };
    return isNan(actual) && isNan(expected);
}

RastraPixelFormat RendererFormatOf(zq::PixelFormatCode code) {
    return KN::BEToRAPixelFormat(SV::SDKToBEPixelFormat(code));
}

namespace {

// `count` pixels of `row`, in `format`, brought into the working format at `out`.
void ToWorking(const std::uint8_t* row, std::int32_t rowBytes, zq::PixelFormatCode format, std::int32_t count,
               WorkingPixel* out) {
    if (count <= 0) return;
    // Pixels already in the working format are copied as bytes, which keeps NaN payloads and the
    // sign of zero.
    if (format == zq::kWorkingPixelFormat) {
        std::memcpy(out, row, static_cast<std::size_t>(count) * sizeof(WorkingPixel));
        return;
    }
    RA_Convert(row, rowBytes, RendererFormatOf(format), out, count * 16, kWorkingRendererFormat, count, 1, 4);
}

void FromWorking(const WorkingPixel* row, std::int32_t count, zq::PixelFormatCode format, std::uint8_t* out,
                 std::size_t outLength) {
    if (count <= 0) return;
    if (format == zq::kWorkingPixelFormat) {
        std::memcpy(out, row, static_cast<std::size_t>(count) * sizeof(WorkingPixel));
        return;
    }
    RA_Convert(row, count * 16, kWorkingRendererFormat, out, static_cast<std::int32_t>(outLength),
               RendererFormatOf(format), count, 1, 4);
}

// Output row y's input pixels: the input's own pixels where it reaches, zero pixels elsewhere.
void InputRow(const ImageView& input, std::int32_t y, std::vector<WorkingPixel>& out) {
    // The row buffer is reused from one output row to the next, so it is cleared first; otherwise
    // rows below the input would repeat its last row.
    std::fill(out.begin(), out.end(), WorkingPixel{});
    if (y < 0 || y >= input.height) return;
    const std::int32_t count = std::min<std::int32_t>(input.width, static_cast<std::int32_t>(out.size()));
    if (count > 0) ToWorking(input.Row(y), input.rowBytes, input.format, count, out.data());
}

// Output row y's matte pixels: the matte centred on the output, zero pixels where it does not reach.
void MatteRow(const ImageView& matte, std::int32_t row, std::int32_t dx, std::vector<WorkingPixel>& converted,
              std::vector<WorkingPixel>& out) {
    std::fill(out.begin(), out.end(), WorkingPixel{});
    if (row < 0 || row >= matte.height || matte.width <= 0) return;
    std::fill(converted.begin(), converted.end(), WorkingPixel{});
    ToWorking(matte.Row(row), matte.rowBytes, matte.format, matte.width, converted.data());
    const std::int32_t width = static_cast<std::int32_t>(out.size());
    // Output 8 and matte 4 give dx = 2, so x runs from 2 to 5 and takes matte pixels 0 to 3.
    // Output 4 and matte 8 give dx = -2, so x starts at 0 and takes matte pixel 2.
    for (std::int32_t x = std::max(0, dx); x < width && x - dx < matte.width; ++x) out[x] = converted[x - dx];
}

}  // namespace

void ReferenceKey(const ImageView& input, const ImageView& matte, Kernel kernel, ExpectedImage& expected) {
    // A negative width would turn into a huge vector size when cast, so it counts as zero here.
    const std::int32_t width = std::max(expected.width, 0);
    const std::int32_t dx = CentringOffset(width, matte.width);
    const std::int32_t dy = CentringOffset(expected.height, matte.height);
    std::vector<WorkingPixel> inputRow(static_cast<std::size_t>(width));
    std::vector<WorkingPixel> matteRow(static_cast<std::size_t>(width));
    std::vector<WorkingPixel> converted(static_cast<std::size_t>(std::max(matte.width, 0)));
    std::vector<WorkingPixel> keyed(static_cast<std::size_t>(width));
    for (std::int32_t y = 0; y < expected.height; ++y) {
        InputRow(input, y, inputRow);
        MatteRow(matte, y - dy, dx, converted, matteRow);
        for (std::int32_t x = 0; x < width; ++x) {
            // Colour comes from the input and only alpha is recomputed. Where the matte does not
            // reach, its zero pixel gives alpha 0 under Alpha, but 1 - 0 = 1 under AlphaReversed,
            // which keeps the input's alpha.
            keyed[x] = inputRow[x];
            keyed[x].a = KeyedAlpha(kernel, matteRow[x], inputRow[x].a);
        }
        FromWorking(keyed.data(), width, expected.format, expected.Row(y), expected.rowLength);
    }
}

void ReferenceCopy(const ImageView& input, ExpectedImage& expected) {
    const std::int32_t rows = std::min(input.height, expected.height);
    const std::int32_t count = std::min(input.width, expected.width);
    if (count <= 0 || rows <= 0) return;
    const int pixelBytes = ostrel::BytesPerPixel(expected.format);
    for (std::int32_t y = 0; y < rows; ++y) {
        // Equal formats are copied as raw bytes, so no conversion can alter a value.
        if (input.format == expected.format) {
            std::memcpy(expected.Row(y), input.Row(y), static_cast<std::size_t>(count) * pixelBytes);
        } else {
            RA_Convert(input.Row(y), input.rowBytes, RendererFormatOf(input.format), expected.Row(y),
                       static_cast<std::int32_t>(expected.rowLength), RendererFormatOf(expected.format), count, 1, 4);
        }
    }
}

}  // namespace zqhost::validate
