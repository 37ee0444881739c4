/*
 * Wraps libav* calls so that failures become exceptions and results are owned from the start, and
 * keeps two pools for work done frame after frame. One pool recycles the memory of frames of a
 * single format and size. The other lends converters: a conversion takes one matching its key or
 * builds it, runs it without holding the lock, and puts it back for the next caller. The format
 * tests decide whether a conversion needs one step or two.
 */
#include "tools/zqhost/image_files/movies/av_support.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>

namespace zqhost::movies {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

FramePtr NewFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

PacketPtr NewPacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    return packet;
}

InputPtr OpenInput(const std::string& name, const std::string& label) {
    AVFormatContext* opened = nullptr;
    const int status = avformat_open_input(&opened, name.c_str(), nullptr, nullptr);
    // When opening fails, libavformat has already freed the context, so ownership is taken only
    // after this check. From there on the InputPtr closes the file if reading the stream
    // information throws.
    if (status < 0) throw FileError("cannot read " + label + ": " + AvError(status));
    InputPtr format(opened);
    const int found = avformat_find_stream_info(format.get(), nullptr);
    if (found < 0) throw FileError("cannot read " + label + ": " + AvError(found));
    return format;
}

bool IsYuv(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // Grey formats, with or without alpha, have fewer than three components and so do not count as
    // YUV; neither does an unknown format, which has no descriptor.
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 && descriptor->nb_components >= 3;
}

int DepthOf(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // Starts at 8, so shallower formats such as RGB565 and formats without a descriptor also
    // report 8; a 10-bit YUV format reports 10.
    int depth = 8;
    if (descriptor == nullptr) return depth;
    for (int i = 0; i < descriptor->nb_components; ++i) depth = std::max(depth, descriptor->comp[i].depth);
    return depth;
}

FramePtr FramePool::Take(AVPixelFormat format, int width, int height) {
    // Rows aligned as av_frame_get_buffer aligns them, and room past the last row for codecs that
    // read whole vectors there.
    constexpr int kAlignment = 64;
    // Only the allocation uses the rounded height: 1080 rows reserve room for 1088, while the
    // planes are later laid out for 1080, which leaves the spare room at the end of the buffer.
    const int rows = av_image_get_buffer_size(format, width, FFALIGN(height, 32), kAlignment);
    const int size = rows < 0 ? rows : rows + 4 * kAlignment + AV_INPUT_BUFFER_PADDING_SIZE;
    if (size < 0) throw FileError(std::string("cannot make ") + av_get_pix_fmt_name(format) + " frames");
    AVBufferRef* buffer = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // One pool serves one format and size, so callers that alternate between two would rebuild
        // it each time. Replacing it is harmless to frames still in use: libavutil keeps the old
        // pool alive until its last buffer comes back.
        if (!pool_ || format != format_ || width != width_ || height != height_) {
            pool_.reset(av_buffer_pool_init(static_cast<std::size_t>(size), av_buffer_alloc));
            if (!pool_) throw std::bad_alloc();
            format_ = format;
            width_ = width;
            height_ = height;
        }
        buffer = av_buffer_pool_get(pool_.get());
    }
    if (buffer == nullptr) throw std::bad_alloc();
    FramePtr frame = NewFrame();
    // The frame now owns the buffer reference; freeing the last reference returns the memory to
    // the pool.
    frame->buf[0] = buffer;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // Must use the same alignment as the size computed above, or the planes would not fit the
    // buffer as planned.
    av_image_fill_arrays(frame->data, frame->linesize, buffer->data, format, width, height, kAlignment);
    return frame;
}

namespace {

bool IsPackedRgb(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0 &&
           (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) == 0;
}

// The planar RGB a conversion between `from` and `to` goes through, or AV_PIX_FMT_NONE for one
// step: YUV to packed RGB, and 16-bit packed RGB to YUV. (8-bit packed RGB to YUV is faster in
// one step.)
AVPixelFormat MiddleOf(AVPixelFormat from, AVPixelFormat to) {
    // The middle format takes the depth of the packed side: 10-bit YUV to BGRA64LE goes through
    // GBRAP16LE, to BGRA through GBRAP. Both carry alpha, so it survives the extra step.
    if (IsYuv(from) && IsPackedRgb(to)) return DepthOf(to) > 8 ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRAP;
    if (IsPackedRgb(from) && DepthOf(from) > 8 && IsYuv(to)) return AV_PIX_FMT_GBRAP16LE;
    return AV_PIX_FMT_NONE;
}

// A converter of `width` x `height` from `from` to `to`, YUV taken as `yuv` says.
ScalerPtr NewScaler(int width, int height, AVPixelFormat from, AVPixelFormat to, const YuvDetails& yuv) {
    // Accurate rounding and full chroma interpolation: the frames are keyed, not just shown. RGB to
    // RGB is a plain rearrangement, exact.
    const bool fromYuv = IsYuv(from);
    const bool toYuv = IsYuv(to);
    const int flags = fromYuv || toYuv
                          ? SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP
                          : SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT;
    ScalerPtr scaler(sws_getContext(width, height, from, width, height, to, flags, nullptr, nullptr, nullptr));
    if (!scaler) {
        throw FileError(std::string("cannot convert ") + av_get_pix_fmt_name(from) + " frames to " +
                        av_get_pix_fmt_name(to));
    }
    const int* yuvCoefficients = sws_getCoefficients(yuv.matrix);
    const int* rgbCoefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // The matrix and range apply to the YUV side only; an RGB side is given full range. The last
    // three values are neutral: brightness 0, then contrast and saturation of 1.0 in 16.16 fixed
    // point.
    sws_setColorspaceDetails(scaler.get(), fromYuv ? yuvCoefficients : rgbCoefficients, fromYuv ? yuv.fullRange : 1,
                             toYuv ? yuvCoefficients : rgbCoefficients, toYuv ? yuv.fullRange : 1, 0, 1 << 16, 1 << 16);
    return scaler;
}

}  // namespace

ScalerPool::Converter ScalerPool::Take(const Key& key) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found =
            std::find_if(idle_.begin(), idle_.end(), [&](const Entry& entry) { return entry.key == key; });
        if (found != idle_.end()) {
            // Removed from the idle list while in use, because a scaler context and its middle
            // frame hold working state that two threads must not share.
            Converter converter = std::move(found->converter);
            idle_.erase(found);
            return converter;
        }
    }
    // Built outside the lock, so other threads are not held up. Threads that find nothing idle
    // each build their own converter, and the list can grow to as many per key as were in use at
    // once.
    const YuvDetails yuv{key.matrix, key.fullRange};
    const AVPixelFormat middle = MiddleOf(key.from, key.to);
    Converter converter;
    // Leaves `second` and `middle` null, which is how Convert recognises a single step.
    if (middle == AV_PIX_FMT_NONE) {
        converter.first = NewScaler(key.width, key.height, key.from, key.to, yuv);
        return converter;
    }
    converter.first = NewScaler(key.width, key.height, key.from, middle, yuv);
    converter.second = NewScaler(key.width, key.height, middle, key.to, yuv);
    converter.middle = NewFrame();
    converter.middle->format = middle;
    converter.middle->width = key.width;
    converter.middle->height = key.height;
    if (av_frame_get_buffer(converter.middle.get(), 0) < 0) throw std::bad_alloc();
    return converter;
}

void ScalerPool::Give(const Key& key, Converter converter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back({key, std::move(converter)});
}

void ScalerPool::Convert(int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
                         const int sourceStrides[], AVPixelFormat to, std::uint8_t* const targetPlanes[],
                         const int targetStrides[], const YuvDetails& yuv) {
    // Matrix and range belong to the key because they are set in the scaler when it is built; a
    // converter made for BT.601 must not be handed out for BT.709.
    const Key key{width, height, from, to, yuv.matrix, yuv.fullRange};
    Converter converter = Take(key);
    if (!converter.second) {
        sws_scale(converter.first.get(), sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
    } else {
        AVFrame& middle = *converter.middle;
        // The whole frame goes through the first step before the second starts, as the second
        // reads its rows from `middle`.
        sws_scale(converter.first.get(), sourcePlanes, sourceStrides, 0, height, middle.data, middle.linesize);
        sws_scale(converter.second.get(), middle.data, middle.linesize, 0, height, targetPlanes, targetStrides);
    }
    Give(key, std::move(converter));
}

}  // namespace zqhost::movies
