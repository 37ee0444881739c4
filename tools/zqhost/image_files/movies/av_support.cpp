#include "tools/zqhost/image_files/movies/av_support.h"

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
    if (status < 0) throw FileError("cannot read " + label + ": " + AvError(status));
    InputPtr format(opened);
    const int found = avformat_find_stream_info(format.get(), nullptr);
    if (found < 0) throw FileError("cannot read " + label + ": " + AvError(found));
    return format;
}

bool IsYuv(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 && descriptor->nb_components >= 3;
}

int DepthOf(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    int depth = 8;
    if (descriptor == nullptr) return depth;
    for (int i = 0; i < descriptor->nb_components; ++i) depth = std::max(depth, descriptor->comp[i].depth);
    return depth;
}

ScalerPtr ScalerPool::Take(const Key& key) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found =
            std::find_if(idle_.begin(), idle_.end(), [&](const Entry& entry) { return entry.key == key; });
        if (found != idle_.end()) {
            ScalerPtr scaler = std::move(found->scaler);
            idle_.erase(found);
            return scaler;
        }
    }
    // Accurate rounding and full chroma interpolation: the frames are keyed, not just shown. RGB to
    // RGB is a plain rearrangement, exact.
    const bool anyYuv = IsYuv(key.from) || IsYuv(key.to);
    const int flags = anyYuv ? SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP
                             : SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT;
    ScalerPtr scaler(sws_getContext(key.width, key.height, key.from, key.width, key.height, key.to, flags, nullptr,
                                    nullptr, nullptr));
    if (!scaler) {
        throw FileError(std::string("cannot convert ") + av_get_pix_fmt_name(key.from) + " frames to " +
                        av_get_pix_fmt_name(key.to));
    }
    const int* yuvCoefficients = sws_getCoefficients(key.matrix);
    const int* rgbCoefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    const bool fromYuv = IsYuv(key.from);
    const bool toYuv = IsYuv(key.to);
    sws_setColorspaceDetails(scaler.get(), fromYuv ? yuvCoefficients : rgbCoefficients, fromYuv ? key.fullRange : 1,
                             toYuv ? yuvCoefficients : rgbCoefficients, toYuv ? key.fullRange : 1, 0, 1 << 16, 1 << 16);
    return scaler;
}

void ScalerPool::Give(const Key& key, ScalerPtr scaler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back({key, std::move(scaler)});
}

void ScalerPool::Convert(int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
                         const int sourceStrides[], AVPixelFormat to, std::uint8_t* const targetPlanes[],
                         const int targetStrides[], const YuvDetails& yuv) {
    const Key key{width, height, from, to, yuv.matrix, yuv.fullRange};
    ScalerPtr scaler = Take(key);
    sws_scale(scaler.get(), sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
    Give(key, std::move(scaler));
}

}  // namespace zqhost::movies
