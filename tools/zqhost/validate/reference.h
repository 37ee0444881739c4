// The battery's own model of a keyed frame, written from the effect's documented behaviour and
// nothing of the effect's code: the four alpha formulas in single precision with every step
// rounded, the centring rule, zero pixels where an image does not reach, and the host's own
// conversion library for bringing rows into and out of the working format (the effect is required
// to use that library, so its conversions are the reference for conversions).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Rastra.h"
#include "host/host_records.h"

namespace zqhost::validate {

struct WorkingPixel {
    float v;
    float u;
    float y;
    float a;
};
static_assert(sizeof(WorkingPixel) == 16);

constexpr RastraPixelFormat kWorkingRendererFormat = 2309;

enum class Kernel { Alpha, AlphaReversed, Luma, LumaReversed };

// The kernel the render command chooses for a "Composite Using:" value and a "Reverse" value.
Kernel KernelFor(std::int32_t method, std::int32_t reverse);
std::string_view KernelName(Kernel kernel);

// 0 below 0, 1 above 1, otherwise the value itself; NaN and -0.0 pass unchanged.
float ClampUnit(float value);

// The new alpha of an input pixel with alpha `alpha` under matte pixel `matte`.
float KeyedAlpha(Kernel kernel, const WorkingPixel& matte, float alpha);

// Half the size difference, truncated toward zero: the offset of the smaller extent inside the
// larger (negative when `inner` is the larger).
std::int32_t CentringOffset(std::int32_t outer, std::int32_t inner);

// The renderer format number of a pixel-format code, asked of the host's libraries.
RastraPixelFormat RendererFormatOf(zq::PixelFormatCode code);

// An image as the render command sees it: where its rows are and the format it is taken to be in.
struct ImageView {
    const std::uint8_t* data = nullptr;
    std::int32_t rowBytes = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    zq::PixelFormatCode format = zq::kWorkingPixelFormat;

    const std::uint8_t* Row(std::int32_t y) const { return data + std::int64_t{rowBytes} * y; }
};

// The output image as the reference writes it: `height` rows of `width` pixels, each row
// `rowLength` bytes apart in `pixels`, which starts as the output's bytes before the render.
// `format` is the format the render takes the output to be in, which writes fewer bytes per pixel
// than the image holds when the render falls back to "argb".
struct ExpectedImage {
    std::vector<std::uint8_t> pixels;
    std::size_t rowLength = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    zq::PixelFormatCode format = zq::kWorkingPixelFormat;

    std::uint8_t* Row(std::int32_t y) { return pixels.data() + rowLength * static_cast<std::size_t>(y); }
    const std::uint8_t* Row(std::int32_t y) const { return pixels.data() + rowLength * static_cast<std::size_t>(y); }
};

// Whether an output channel holds the value the reference expects: the same bits, or, for a
// float channel the render computes rather than copies, a NaN where a NaN is expected (a computed
// NaN may carry either operand's payload).
bool SameChannelValue(std::uint32_t actual, std::uint32_t expected, int channelBytes, bool copiedChannel);

// Overwrites `expected` with every byte a keyed render writes. Output pixels beyond the input's
// own size are keyed from the zero pixel; matte pixels outside the matte are zero pixels.
void ReferenceKey(const ImageView& input, const ImageView& matte, Kernel kernel, ExpectedImage& expected);

// Overwrites `expected` with what the host's image copy writes: the intersection of the input
// and the output from the top-left, converted into the output's format.
void ReferenceCopy(const ImageView& input, ExpectedImage& expected);

}  // namespace zqhost::validate
