#include "tools/zqhost/image_files/movies/own_planes.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tools/zqhost/image_files/row_loops.h"

namespace zqhost::movies {

namespace {

const zq::PixelFormatCode kFloat709 = zq::MakePixelFormatCode("VUYA");
const zq::PixelFormatCode kEightBit709 = zq::MakePixelFormatCode("vUYa");
const zq::PixelFormatCode kFloat601 = zq::MakePixelFormatCode("VUya");
const zq::PixelFormatCode kEightBit601 = zq::MakePixelFormatCode("vuya");

bool IsFloatFormat(zq::PixelFormatCode format) { return format == kFloat709 || format == kFloat601; }
bool IsHostYuvFormat(zq::PixelFormatCode format) {
    return IsFloatFormat(format) || format == kEightBit709 || format == kEightBit601;
}

// How stored levels map to the host's: a value is (level - offset) * scale.
struct Levels {
    float lumaOffset;
    float lumaScale;
    float chromaOffset;
    float chromaScale;
    float alphaScale;
};

Levels LevelsOf(int depth, int alphaDepth, bool fullRange) {
    const float steps = static_cast<float>(1 << (depth - 8));
    const float largest = static_cast<float>((1 << depth) - 1);
    const float alphaLargest = static_cast<float>((1 << alphaDepth) - 1);
    if (fullRange) {
        return {0.0f, 1.0f / largest, static_cast<float>(1 << (depth - 1)), 1.0f / largest, 1.0f / alphaLargest};
    }
    return {16.0f * steps, 1.0f / (219.0f * steps), 128.0f * steps, 1.0f / (224.0f * steps), 1.0f / alphaLargest};
}

// One row of the planes, `chromaShift` the horizontal subsampling of U and V.
template <typename Sample>
struct PlaneRow {
    const Sample* luma;
    const Sample* u;
    const Sample* v;
    const Sample* alpha;
    int chromaShift;
};

// A host 8-bit level of `value` (0..1, or -0.5..0.5 centred on 128 for chroma): rounded, clamped.
inline std::uint8_t EightBitLevel(float value, float centre) {
    float level = value * 255.0f + centre;
    level = level > 0.0f ? level : 0.0f;
    level = level < 255.0f ? level : 255.0f;
    return static_cast<std::uint8_t>(level + 0.5f);
}

// `value` as the host format of `Out` stores it: a float as it is, an 8-bit level as EightBitLevel.
template <typename Out>
inline Out Stored(float value, float centre) {
    if constexpr (std::is_same_v<Out, float>) {
        return value;
    } else {
        return EightBitLevel(value, centre);
    }
}

// One row into the host format of `Out` (float or 8-bit). Rows of full chroma (4:4:4) index it by
// the pixel alone, which the compiler vectorises. The planes are read through pointers of their
// own, which the compiler knows do not overlap the row.
template <bool kSubsampled, typename Sample, typename Out>
ZQHOST_ROW_LOOP void HostRow(const PlaneRow<Sample>& in, const Levels& levels, int width, Out* __restrict out) {
    const Sample* __restrict luma = in.luma;
    const Sample* __restrict u = in.u;
    const Sample* __restrict v = in.v;
    const Sample* __restrict alpha = in.alpha;
    const int shift = in.chromaShift;
    const Levels l = levels;
    for (int x = 0; x < width; ++x) {
        const int c = kSubsampled ? x >> shift : x;
        out[4 * x + 0] = Stored<Out>((static_cast<float>(v[c]) - l.chromaOffset) * l.chromaScale, 128.0f);
        out[4 * x + 1] = Stored<Out>((static_cast<float>(u[c]) - l.chromaOffset) * l.chromaScale, 128.0f);
        out[4 * x + 2] = Stored<Out>((static_cast<float>(luma[x]) - l.lumaOffset) * l.lumaScale, 0.0f);
        out[4 * x + 3] = Stored<Out>(static_cast<float>(alpha[x]) * l.alphaScale, 0.0f);
    }
}

template <typename Sample>
void FillRows(const AVFrame& frame, const AVPixFmtDescriptor& descriptor, const Levels& levels, bool floatTarget,
              const HostRows& target) {
    const int width = frame.width;
    const bool hasAlpha = descriptor.nb_components > 3;
    // An opaque row stands in for a missing alpha plane.
    std::vector<Sample> opaque(hasAlpha ? 0 : static_cast<std::size_t>(width),
                               static_cast<Sample>((1u << descriptor.comp[0].depth) - 1));
    for (int y = 0; y < frame.height; ++y) {
        const int chromaY = y >> descriptor.log2_chroma_h;
        const auto planeRow = [&](int plane, int row) {
            return reinterpret_cast<const Sample*>(frame.data[plane] +
                                                   static_cast<std::ptrdiff_t>(frame.linesize[plane]) * row);
        };
        const PlaneRow<Sample> in{planeRow(0, y), planeRow(1, chromaY), planeRow(2, chromaY),
                                  hasAlpha ? planeRow(3, y) : opaque.data(), descriptor.log2_chroma_w};
        std::uint8_t* out = target.first + target.rowBytes * y;
        const bool subsampled = in.chromaShift != 0;
        if (floatTarget) {
            const auto row = subsampled ? HostRow<true, Sample, float> : HostRow<false, Sample, float>;
            row(in, levels, width, reinterpret_cast<float*>(out));
        } else {
            const auto row = subsampled ? HostRow<true, Sample, std::uint8_t> : HostRow<false, Sample, std::uint8_t>;
            row(in, levels, width, out);
        }
    }
}

// A keyed alpha of the host's as a level of 0 to `largest`: a float rounded to the nearest level
// and clamped, an 8-bit level scaled.
inline float AlphaLevel(float alpha, float largest) {
    float level = alpha * largest;
    level = level > 0.0f ? level : 0.0f;
    level = level < largest ? level : largest;
    return level + 0.5f;
}
inline std::uint32_t AlphaLevel(std::uint8_t alpha, std::uint32_t largest) { return (alpha * largest + 127) / 255; }

// One row of keyed alpha, the fourth sample of every pixel of `in` (float or 8-bit), into `width`
// levels of the frame's alpha plane.
template <typename In, typename Largest, typename Level>
ZQHOST_ROW_LOOP void AlphaRow(const In* __restrict in, int width, Largest largest, Level* __restrict out) {
    for (int x = 0; x < width; ++x) out[x] = static_cast<Level>(AlphaLevel(in[4 * x + 3], largest));
}

template <typename In, typename Level>
void StoreAlphaRows(const HostRows& keyed, std::uint32_t largest, AVFrame& frame) {
    using Largest = std::conditional_t<std::is_same_v<In, float>, float, std::uint32_t>;
    for (int y = 0; y < frame.height; ++y) {
        const auto* in = reinterpret_cast<const In*>(keyed.first + keyed.rowBytes * y);
        auto* out = reinterpret_cast<Level*>(frame.data[3] + static_cast<std::ptrdiff_t>(frame.linesize[3]) * y);
        AlphaRow(in, frame.width, static_cast<Largest>(largest), out);
    }
}

}  // namespace

std::optional<zq::PixelFormatCode> HostFormatOf(AVPixelFormat layout, const YuvDetails& yuv) {
    if (!IsSeparatePlanesYuv(layout)) return std::nullopt;
    const bool deep = DepthOf(layout) > 8;
    if (yuv.matrix == SWS_CS_ITU709) return deep ? kFloat709 : kEightBit709;
    if (yuv.matrix == SWS_CS_ITU601) return deep ? kFloat601 : kEightBit601;
    return std::nullopt;
}

void FillHostRows(const AVFrame& frame, const YuvDetails& yuv, zq::PixelFormatCode format, const HostRows& target) {
    const auto layout = static_cast<AVPixelFormat>(frame.format);
    if (!IsSeparatePlanesYuv(layout) || !IsHostYuvFormat(format)) {
        throw FileError(std::string("cannot hand ") +
                        (av_get_pix_fmt_name(layout) ? av_get_pix_fmt_name(layout) : "?") +
                        " frames over in their own planes");
    }
    const AVPixFmtDescriptor& descriptor = *av_pix_fmt_desc_get(layout);
    const int depth = descriptor.comp[0].depth;
    const int alphaDepth = descriptor.nb_components > 3 ? descriptor.comp[3].depth : depth;
    const Levels levels = LevelsOf(depth, alphaDepth, yuv.fullRange);
    if (depth > 8) {
        FillRows<std::uint16_t>(frame, descriptor, levels, IsFloatFormat(format), target);
    } else {
        FillRows<std::uint8_t>(frame, descriptor, levels, IsFloatFormat(format), target);
    }
}

void StoreKeyedAlpha(const HostRows& keyed, zq::PixelFormatCode format, AVFrame& frame) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (descriptor == nullptr || descriptor->nb_components < 4 || frame.data[3] == nullptr ||
        !IsHostYuvFormat(format)) {
        throw FileError("cannot store keyed alpha in the frame");
    }
    const int depth = descriptor->comp[3].depth;
    const std::uint32_t largest = (1u << depth) - 1;
    if (IsFloatFormat(format)) {
        const auto rows = depth > 8 ? StoreAlphaRows<float, std::uint16_t> : StoreAlphaRows<float, std::uint8_t>;
        rows(keyed, largest, frame);
    } else {
        const auto rows =
            depth > 8 ? StoreAlphaRows<std::uint8_t, std::uint16_t> : StoreAlphaRows<std::uint8_t, std::uint8_t>;
        rows(keyed, largest, frame);
    }
}

}  // namespace zqhost::movies
