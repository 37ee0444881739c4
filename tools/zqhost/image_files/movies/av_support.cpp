#include "tools/zqhost/image_files/movies/av_support.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cstring>

#include "ostrel/image.h"
#include "tools/zqhost/image_files/row_loops.h"
#include "tools/zqhost/image_files/usable_cpus.h"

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

namespace {

// Keeps `declared` in `field` when `field` holds `unspecified`.
template <typename Enum>
void KeepDeclared(Enum& field, int declared, Enum unspecified) {
    if (StoredValue(field) == static_cast<int>(unspecified)) std::memcpy(&field, &declared, sizeof field);
}

// The colours a container declares for a stream (a MOV's `colr`, Matroska's colour elements), as
// stored.
struct DeclaredColours {
    int space;
    int primaries;
    int transfer;
    int range;
};

}  // namespace

void ReadStreamInfo(AVFormatContext& format, const std::string& label) {
    std::vector<DeclaredColours> declared;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVCodecParameters& stream = *format.streams[i]->codecpar;
        declared.push_back({StoredValue(stream.color_space), StoredValue(stream.color_primaries),
                            StoredValue(stream.color_trc), StoredValue(stream.color_range)});
    }
    const int found = avformat_find_stream_info(&format, nullptr);
    if (found < 0) throw FileError("cannot read " + label + ": " + AvError(found));
    // The stream information takes the decoder's view of the colours, which is "unspecified" for
    // a frame header that declares none, over the container's: the container's is kept then.
    for (unsigned i = 0; i < format.nb_streams && i < declared.size(); ++i) {
        AVCodecParameters& stream = *format.streams[i]->codecpar;
        KeepDeclared(stream.color_space, declared[i].space, AVCOL_SPC_UNSPECIFIED);
        KeepDeclared(stream.color_primaries, declared[i].primaries, AVCOL_PRI_UNSPECIFIED);
        KeepDeclared(stream.color_trc, declared[i].transfer, AVCOL_TRC_UNSPECIFIED);
        KeepDeclared(stream.color_range, declared[i].range, AVCOL_RANGE_UNSPECIFIED);
    }
}

InputPtr OpenInput(const std::string& name, const std::string& label) {
    AVFormatContext* opened = nullptr;
    const int status = avformat_open_input(&opened, name.c_str(), nullptr, nullptr);
    if (status < 0) throw FileError("cannot read " + label + ": " + AvError(status));
    InputPtr format(opened);
    ReadStreamInfo(*format, label);
    return format;
}

bool IsYuv(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // Grey formats, with or without alpha, have fewer than three components and so do not count as
    // YUV; neither does an unknown format, which has no descriptor.
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 && descriptor->nb_components >= 3;
}

namespace {

// The SWS_CS_* matrix of colour space `space` (as stored), or 0 when it names none libswscale
// knows.
int MatrixOf(int space) {
    switch (space) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return 0;
    }
}

}  // namespace

YuvDetails YuvDetailsOf(const AVFrame& frame, const AVCodecParameters& stream) {
    YuvDetails details;
    const int own = MatrixOf(StoredValue(frame.colorspace));
    const int declared = MatrixOf(StoredValue(stream.color_space));
    details.matrix = own != 0 ? own : declared != 0 ? declared : frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const bool jpegFormat = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                            format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P;
    const int ownRange = StoredValue(frame.color_range);
    const int range = ownRange != AVCOL_RANGE_UNSPECIFIED ? ownRange : StoredValue(stream.color_range);
    details.fullRange = range == AVCOL_RANGE_JPEG || jpegFormat;
    return details;
}

bool IsSeparatePlanesYuv(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    constexpr std::uint64_t kRefused = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                       AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_BE |
                                       AV_PIX_FMT_FLAG_RGB;
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 ||
        (descriptor->flags & kRefused) != 0 || descriptor->nb_components < 3) {
        return false;
    }
    for (int i = 0; i < descriptor->nb_components; ++i) {
        const AVComponentDescriptor& component = descriptor->comp[i];
        const int bytes = component.depth > 8 ? 2 : 1;
        if (component.plane != i || component.step != bytes || component.offset != 0 || component.shift != 0 ||
            component.depth > 16) {
            return false;
        }
    }
    return true;
}

AVPixelFormat WithoutAlpha(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) == 0) return format;
    std::string name = descriptor->name;
    if (name.rfind("yuva", 0) != 0) return AV_PIX_FMT_NONE;
    name.erase(3, 1);
    return av_get_pix_fmt(name.c_str());
}

void MarkInterlaced(AVFrame& frame, bool topFirst) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    frame.flags |= AV_FRAME_FLAG_INTERLACED;
    if (topFirst) frame.flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
    frame.interlaced_frame = 1;
    frame.top_field_first = topFirst ? 1 : 0;
#endif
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

CodecThreads ThreadsOf(const AVCodec& codec) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec.id);
    const bool intra = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    const bool slices = (codec.capabilities & AV_CODEC_CAP_SLICE_THREADS) != 0;
    const bool frames = (codec.capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0;
    // Frame threads wherever a codec has them. A decoder of frames coded alone (ProRes, FFV1)
    // gives one frame sooner on slice threads, but a render asks frame after frame of one decoder
    // shared by every job: on slice threads its 1080p ProRes left the encoder waiting (240 frames
    // into ProRes in 6.8 s, against 3.9 s on frame threads). prores_ks encodes twice as fast on
    // frame threads as on slice threads.
    CodecThreads threads;
    if (slices && !frames) {
        threads.type = FF_THREAD_SLICE;
        // libav would take every CPU of the affinity mask; a CPU quota it does not read.
        threads.count = std::min(16, static_cast<int>(UsableCpus()));
    } else if (frames) {
        threads.type = FF_THREAD_FRAME;
        const bool intraEncoder = intra && av_codec_is_encoder(&codec) != 0;
        const int most = intraEncoder ? kIntraEncoderThreads : kFrameThreads;
        threads.count = std::min(most, static_cast<int>(UsableCpus()));
        threads.framesHeld = threads.count;
    } else if ((codec.capabilities & AV_CODEC_CAP_OTHER_THREADS) != 0 && av_codec_is_encoder(&codec) != 0) {
        // libvpx codes a frame on one thread otherwise than on several: a count of its own, the
        // same on every machine, keeps the bytes the same.
        threads.count = kFrameThreads;
    }
    return threads;
}

void SetThreads(AVCodecContext& context, const AVCodec& codec) {
    const CodecThreads threads = ThreadsOf(codec);
    context.thread_count = threads.count;
    if (threads.type != 0) context.thread_type = threads.type;
}

void EncodeFrame(AVCodecContext& encoder, const AVFrame* frame, const std::string& label,
                 const std::function<void(PacketPtr packet)>& take) {
    int status = avcodec_send_frame(&encoder, frame);
    while (status >= 0) {
        PacketPtr packet = NewPacket();
        status = avcodec_receive_packet(&encoder, packet.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status >= 0) take(std::move(packet));
    }
    throw FileError("cannot write " + label + ": " + AvError(status));
}

std::uint64_t FrameBytes(AVPixelFormat format, int width, int height) {
    const int bytes = format == AV_PIX_FMT_NONE ? -1 : av_image_get_buffer_size(format, width, FFALIGN(height, 32), 64);
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
    return bytes < 0 ? 8 * pixels : static_cast<std::uint64_t>(bytes);
}

namespace {

// The frames a decoder of `codec` keeps to predict others from: none for codecs that code every
// frame alone, H.264's and HEVC's largest picture buffer, and a few for the rest.
int ReferenceFramesOf(AVCodecID codec) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    if (descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0) return 0;
    switch (codec) {
        case AV_CODEC_ID_H264:
        case AV_CODEC_ID_HEVC:
            return 16;
        case AV_CODEC_ID_VP9:
        case AV_CODEC_ID_AV1:
            return 8;
        default:
            return 3;
    }
}

}  // namespace

MovieMemory ReadingMemoryOf(const AVCodecParameters& stream) {
    const auto decoded = static_cast<AVPixelFormat>(stream.format);
    const std::uint64_t frame = FrameBytes(decoded, stream.width, stream.height);
    const AVCodec* decoder = avcodec_find_decoder(stream.codec_id);
    const int threadFrames = decoder != nullptr ? ThreadsOf(*decoder).framesHeld : kFrameThreads;
    MovieMemory memory;
    memory.fixed = static_cast<std::uint64_t>(threadFrames + ReferenceFramesOf(stream.codec_id)) * frame;
    // The frame in hand and one kept for another job; planar RGB between YUV and B G R A; and
    // the B G R A frame itself.
    const bool deep = decoded == AV_PIX_FMT_NONE || DepthOf(decoded) > 8;
    const AVPixelFormat packed = deep ? AV_PIX_FMT_BGRA64LE : AV_PIX_FMT_BGRA;
    const AVPixelFormat planar = deep ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRAP;
    const bool throughPlanar = decoded == AV_PIX_FMT_NONE || IsYuv(decoded);
    memory.perJob = 2 * frame + FrameBytes(packed, stream.width, stream.height) +
                    (throughPlanar ? FrameBytes(planar, stream.width, stream.height) : 0);
    return memory;
}

namespace {

// What libavcodec's own vector code asks of a buffer's start.
constexpr std::size_t kBufferAlignment = 64;

void FreeFrameBuffer(void* block, std::uint8_t*) { ostrel::FreeZeroed(block); }

}  // namespace

AVBufferRef* AllocateFrameBuffer(std::size_t size) {
    void* block = nullptr;
    try {
        block = ostrel::AllocateZeroed(size + kBufferAlignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    auto* data = reinterpret_cast<std::uint8_t*>((start + kBufferAlignment - 1) & ~(kBufferAlignment - 1));
    AVBufferRef* buffer = av_buffer_create(data, size, FreeFrameBuffer, block, 0);
    if (buffer == nullptr) ostrel::FreeZeroed(block);
    return buffer;
}

void DecoderFramePools::Attach(AVCodecContext& decoder) {
    if (decoder.codec == nullptr || (decoder.codec->capabilities & AV_CODEC_CAP_DR1) == 0) return;
    decoder.opaque = this;
    decoder.get_buffer2 = GetBuffer;
}

int DecoderFramePools::GetBuffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (decoder->codec_type != AVMEDIA_TYPE_VIDEO || descriptor == nullptr ||
        (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
        return avcodec_default_get_buffer2(decoder, frame, flags);
    }
    return static_cast<DecoderFramePools*>(decoder->opaque)->Fill(*decoder, *frame);
}

int DecoderFramePools::Fill(AVCodecContext& decoder, AVFrame& frame) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (frame.format != format_ || frame.width != width_ || frame.height != height_) {
        const int status = Renew(decoder, frame);
        if (status < 0) return status;
    }
    int plane = 0;
    for (; plane < 4 && pools_[plane]; ++plane) {
        frame.buf[plane] = av_buffer_pool_get(pools_[plane].get());
        if (frame.buf[plane] == nullptr) {
            for (int i = 0; i < plane; ++i) av_buffer_unref(&frame.buf[i]);
            return AVERROR(ENOMEM);
        }
        frame.data[plane] = frame.buf[plane]->data;
        frame.linesize[plane] = linesize_[plane];
    }
    for (; plane < AV_NUM_DATA_POINTERS; ++plane) {
        frame.data[plane] = nullptr;
        frame.linesize[plane] = 0;
    }
    frame.extended_data = frame.data;
    return 0;
}

int DecoderFramePools::Renew(AVCodecContext& decoder, const AVFrame& frame) {
    // Until the pools are whole again they serve no frame, of the old size or the new.
    format_ = AV_PIX_FMT_NONE;
    const auto format = static_cast<AVPixelFormat>(frame.format);
    int width = frame.width, height = frame.height;
    int strideAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(&decoder, &width, &height, strideAlign);
    // Rows are made longer by widening the frame, never plane by plane, so that the planes' rows
    // keep the proportions decoders assume (a 4:2:2 chroma row half a luma row).
    int linesize[4] = {};
    for (;; width += width & ~(width - 1)) {
        const int status = av_image_fill_linesizes(linesize, format, width);
        if (status < 0) return status;
        bool aligned = true;
        for (int i = 0; i < 4; ++i) aligned = aligned && (strideAlign[i] == 0 || linesize[i] % strideAlign[i] == 0);
        if (aligned) break;
    }
    const ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    std::size_t sizes[4] = {};
    const int status = av_image_fill_plane_sizes(sizes, format, height, lines);
    if (status < 0) return status;
    // Each plane with room past its last row, as libavcodec's own, for vector code that reads on.
    for (int i = 0; i < 4; ++i) {
        pools_[i].reset();
        linesize_[i] = linesize[i];
        if (sizes[i] != 0) {
            pools_[i].reset(av_buffer_pool_init(sizes[i] + 16 + kBufferAlignment - 1, AllocateFrameBuffer));
            if (!pools_[i]) return AVERROR(ENOMEM);
        }
    }
    format_ = frame.format;
    width_ = frame.width;
    height_ = frame.height;
    return 0;
}

FramePtr FramePool::Take(AVPixelFormat format, int width, int height) {
    // Rows aligned as av_frame_get_buffer aligns them, and room past the last row for codecs that
    // read whole vectors there.
    constexpr int kAlignment = 64;
    const int rows = av_image_get_buffer_size(format, width, FFALIGN(height, 32), kAlignment);
    const int size = rows < 0 ? rows : rows + 4 * kAlignment + AV_INPUT_BUFFER_PADDING_SIZE;
    if (size < 0) throw FileError(std::string("cannot make ") + av_get_pix_fmt_name(format) + " frames");
    AVBufferRef* buffer = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!pool_ || format != format_ || width != width_ || height != height_) {
            pool_.reset(av_buffer_pool_init(static_cast<std::size_t>(size), AllocateFrameBuffer));
            if (!pool_) throw std::bad_alloc();
            format_ = format;
            width_ = width;
            height_ = height;
        }
        buffer = av_buffer_pool_get(pool_.get());
    }
    if (buffer == nullptr) throw std::bad_alloc();
    FramePtr frame = NewFrame();
    frame->buf[0] = buffer;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    av_image_fill_arrays(frame->data, frame->linesize, buffer->data, format, width, height, kAlignment);
    return frame;
}

namespace {

// How one sample of a rearrangeable format is stored.
enum class Coding { Byte, Little16, Big16 };

template <Coding coding>
std::uint32_t Load(const std::uint8_t* sample) {
    if constexpr (coding == Coding::Byte) return sample[0];
    if constexpr (coding == Coding::Little16) return sample[0] | std::uint32_t{sample[1]} << 8;
    return std::uint32_t{sample[0]} << 8 | sample[1];
}

template <Coding coding>
void Store(std::uint8_t* sample, std::uint32_t value) {
    if constexpr (coding == Coding::Byte) {
        sample[0] = static_cast<std::uint8_t>(value);
    } else if constexpr (coding == Coding::Little16) {
        sample[0] = static_cast<std::uint8_t>(value);
        sample[1] = static_cast<std::uint8_t>(value >> 8);
    } else {
        sample[0] = static_cast<std::uint8_t>(value >> 8);
        sample[1] = static_cast<std::uint8_t>(value);
    }
}

// A sample of `from`'s depth at `to`'s: 8 bits widened as 255 becomes 65535, 16 bits narrowed to
// the nearest 8-bit level.
template <Coding from, Coding to>
std::uint32_t Rescaled(std::uint32_t value) {
    constexpr bool fromByte = from == Coding::Byte;
    constexpr bool toByte = to == Coding::Byte;
    if constexpr (fromByte && !toByte) return value * 257;
    if constexpr (!fromByte && toByte) return (value * 255 + 32767) / 65535;
    return value;
}

// One channel of one row: `width` samples `sourceStep` bytes apart into samples `targetStep`
// bytes apart.
using ChannelRow = void (*)(const std::uint8_t* source, int sourceStep, std::uint8_t* target, int targetStep,
                            int width);

template <Coding from, Coding to>
void MoveChannelRow(const std::uint8_t* source, int sourceStep, std::uint8_t* target, int targetStep, int width) {
    for (int x = 0; x < width; ++x) {
        Store<to>(target + static_cast<std::ptrdiff_t>(x) * targetStep,
                  Rescaled<from, to>(Load<from>(source + static_cast<std::ptrdiff_t>(x) * sourceStep)));
    }
}

template <Coding to>
void OpaqueChannelRow(const std::uint8_t*, int, std::uint8_t* target, int targetStep, int width) {
    constexpr std::uint32_t opaque = to == Coding::Byte ? 255 : 65535;
    for (int x = 0; x < width; ++x) Store<to>(target + static_cast<std::ptrdiff_t>(x) * targetStep, opaque);
}

Coding CodingOf(const AVPixFmtDescriptor& descriptor, int component) {
    if (descriptor.comp[component].depth == 8) return Coding::Byte;
    return (descriptor.flags & AV_PIX_FMT_FLAG_BE) != 0 ? Coding::Big16 : Coding::Little16;
}

template <Coding from>
ChannelRow MoverFrom(Coding to) {
    switch (to) {
        case Coding::Byte:
            return MoveChannelRow<from, Coding::Byte>;
        case Coding::Little16:
            return MoveChannelRow<from, Coding::Little16>;
        case Coding::Big16:
            break;
    }
    return MoveChannelRow<from, Coding::Big16>;
}

ChannelRow MoverOf(Coding from, Coding to) {
    switch (from) {
        case Coding::Byte:
            return MoverFrom<Coding::Byte>(to);
        case Coding::Little16:
            return MoverFrom<Coding::Little16>(to);
        case Coding::Big16:
            break;
    }
    return MoverFrom<Coding::Big16>(to);
}

ChannelRow OpaqueOf(Coding to) {
    switch (to) {
        case Coding::Byte:
            return OpaqueChannelRow<Coding::Byte>;
        case Coding::Little16:
            return OpaqueChannelRow<Coding::Little16>;
        case Coding::Big16:
            break;
    }
    return OpaqueChannelRow<Coding::Big16>;
}

// Where each of a target pixel's four samples comes from in a source pixel of one word: bit
// offsets into the source word and the target word, the samples `mask` wide. A target sample with
// no source is opaque, set by `opaque`.
template <typename Word>
struct WordShuffle {
    int from[4];
    int to[4];
    Word mask;
    Word taken[4];  // all ones for a sample that comes from the source, zero for one that does not
    Word opaque;
};

// A row of `width` whole pixels moved a word at a time: what Rearrange does channel by channel,
// for pixels of one plane whose samples are all of one coding, in both layouts.
template <typename Word>
ZQHOST_ROW_LOOP void ShuffleWordRow(const std::uint8_t* __restrict source, std::uint8_t* __restrict target, int width,
                                    const WordShuffle<Word>& shuffle) {
    const WordShuffle<Word> s = shuffle;
    for (int x = 0; x < width; ++x) {
        Word in;
        std::memcpy(&in, source + sizeof(Word) * static_cast<std::size_t>(x), sizeof(Word));
        Word out = s.opaque;
        for (int c = 0; c < 4; ++c) out |= (((in >> s.from[c]) & s.mask) & s.taken[c]) << s.to[c];
        std::memcpy(target + sizeof(Word) * static_cast<std::size_t>(x), &out, sizeof(Word));
    }
}

// True when every component of `descriptor` is in plane 0, `depth` bits of `coding`, `step`
// bytes apart.
bool IsOneWordPixel(const AVPixFmtDescriptor& descriptor, int step, Coding coding) {
    for (int i = 0; i < descriptor.nb_components; ++i) {
        const AVComponentDescriptor& component = descriptor.comp[i];
        if (component.plane != 0 || component.step != step || CodingOf(descriptor, i) != coding) return false;
    }
    return true;
}

// Rearranges whole pixels of one word (four 8-bit samples in 32 bits, four 16-bit samples of one
// byte order in 64 bits); false, with nothing written, for layouts it does not cover.
template <typename Word>
bool ShuffleWords(int width, int height, const AVPixFmtDescriptor& source, const std::uint8_t* sourcePlane,
                  int sourceStride, const AVPixFmtDescriptor& target, std::uint8_t* targetPlane, int targetStride) {
    constexpr int step = sizeof(Word);
    const Coding coding = CodingOf(source, 0);
    if ((step == 4) != (coding == Coding::Byte) || target.nb_components != 4 || source.nb_components < 3 ||
        !IsOneWordPixel(source, step, coding) || !IsOneWordPixel(target, step, coding)) {
        return false;
    }
    const int bits = step == 4 ? 8 : 16;
    WordShuffle<Word> shuffle{};
    shuffle.mask = static_cast<Word>((Word{1} << bits) - 1);
    for (int channel = 0; channel < 4; ++channel) {
        const bool present = channel < source.nb_components;
        shuffle.from[channel] = present ? source.comp[channel].offset * 8 : 0;
        shuffle.to[channel] = target.comp[channel].offset * 8;
        shuffle.taken[channel] = present ? ~Word{0} : Word{0};
        if (!present) shuffle.opaque |= static_cast<Word>(shuffle.mask << shuffle.to[channel]);
    }
    for (int y = 0; y < height; ++y) {
        ShuffleWordRow<Word>(sourcePlane + static_cast<std::ptrdiff_t>(sourceStride) * y,
                             targetPlane + static_cast<std::ptrdiff_t>(targetStride) * y, width, shuffle);
    }
    return true;
}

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

// A converter of `width` x `height` from `from` to `to`, YUV taken as `yuv` says; null when the
// two are rearranged instead.
ScalerPtr NewScaler(int width, int height, AVPixelFormat from, AVPixelFormat to, const YuvDetails& yuv) {
    if (IsRearrangeable(from) && IsRearrangeable(to)) return nullptr;
    // Accurate rounding and full chroma interpolation: the frames are keyed, not just shown.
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
    sws_setColorspaceDetails(scaler.get(), fromYuv ? yuvCoefficients : rgbCoefficients, fromYuv ? yuv.fullRange : 1,
                             toYuv ? yuvCoefficients : rgbCoefficients, toYuv ? yuv.fullRange : 1, 0, 1 << 16, 1 << 16);
    return scaler;
}

// One step of a conversion: through `scaler`, or rearranged when it is null.
void Step(SwsContext* scaler, int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
          const int sourceStrides[], AVPixelFormat to, std::uint8_t* const targetPlanes[], const int targetStrides[]) {
    if (scaler == nullptr) {
        Rearrange(width, height, from, sourcePlanes, sourceStrides, to, targetPlanes, targetStrides);
    } else {
        sws_scale(scaler, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
    }
}

}  // namespace

bool IsRearrangeable(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    constexpr std::uint64_t kRefused = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                       AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 ||
        (descriptor->flags & kRefused) != 0 || descriptor->nb_components < 3 || descriptor->log2_chroma_w != 0 ||
        descriptor->log2_chroma_h != 0) {
        return false;
    }
    const int depth = descriptor->comp[0].depth;
    if (depth != 8 && depth != 16) return false;
    for (int i = 0; i < descriptor->nb_components; ++i) {
        const AVComponentDescriptor& component = descriptor->comp[i];
        if (component.depth != depth || component.shift != 0 || component.step * 8 < depth) return false;
    }
    return true;
}

void Rearrange(int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
               const int sourceStrides[], AVPixelFormat to, std::uint8_t* const targetPlanes[],
               const int targetStrides[]) {
    if (!IsRearrangeable(from) || !IsRearrangeable(to)) {
        throw FileError(std::string("cannot rearrange ") + av_get_pix_fmt_name(from) + " frames into " +
                        av_get_pix_fmt_name(to));
    }
    const AVPixFmtDescriptor& source = *av_pix_fmt_desc_get(from);
    const AVPixFmtDescriptor& target = *av_pix_fmt_desc_get(to);
    if (ShuffleWords<std::uint32_t>(width, height, source, sourcePlanes[0], sourceStrides[0], target, targetPlanes[0],
                                    targetStrides[0]) ||
        ShuffleWords<std::uint64_t>(width, height, source, sourcePlanes[0], sourceStrides[0], target, targetPlanes[0],
                                    targetStrides[0])) {
        return;
    }
    // R, G, B and A, in that order in both descriptors.
    for (int channel = 0; channel < target.nb_components; ++channel) {
        const AVComponentDescriptor& out = target.comp[channel];
        const bool present = channel < source.nb_components;
        const AVComponentDescriptor& in = source.comp[present ? channel : 0];
        const ChannelRow row = present ? MoverOf(CodingOf(source, channel), CodingOf(target, channel))
                                       : OpaqueOf(CodingOf(target, channel));
        const std::uint8_t* sourceRow = sourcePlanes[in.plane] + in.offset;
        std::uint8_t* targetRow = targetPlanes[out.plane] + out.offset;
        for (int y = 0; y < height; ++y) {
            row(sourceRow, in.step, targetRow, out.step, width);
            sourceRow += sourceStrides[in.plane];
            targetRow += targetStrides[out.plane];
        }
    }
}

AVBufferRef* BufferPool::Take(std::size_t size) {
    AVBufferRef* buffer = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!pool_ || size != size_) {
            pool_.reset(av_buffer_pool_init(size + AV_INPUT_BUFFER_PADDING_SIZE, AllocateFrameBuffer));
            if (!pool_) throw std::bad_alloc();
            size_ = size;
        }
        buffer = av_buffer_pool_get(pool_.get());
    }
    if (buffer == nullptr) throw std::bad_alloc();
    return buffer;
}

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
    if (IsRearrangeable(from) && IsRearrangeable(to)) {
        Rearrange(width, height, from, sourcePlanes, sourceStrides, to, targetPlanes, targetStrides);
        return;
    }
    const Key key{width, height, from, to, yuv.matrix, yuv.fullRange};
    Converter converter = Take(key);
    if (!converter.middle) {
        Step(converter.first.get(), width, height, from, sourcePlanes, sourceStrides, to, targetPlanes, targetStrides);
    } else {
        AVFrame& middle = *converter.middle;
        const auto middleFormat = static_cast<AVPixelFormat>(middle.format);
        Step(converter.first.get(), width, height, from, sourcePlanes, sourceStrides, middleFormat, middle.data,
             middle.linesize);
        Step(converter.second.get(), width, height, middleFormat, middle.data, middle.linesize, to, targetPlanes,
             targetStrides);
    }
    Give(key, std::move(converter));
}

bool ScalerPool::ConvertsInBands(AVPixelFormat from, AVPixelFormat to) {
    if (!IsRearrangeable(to)) return false;
    return IsRearrangeable(from) || IsRearrangeable(MiddleOf(from, to));
}

void ScalerPool::ConvertInBands(int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
                                const int sourceStrides[], AVPixelFormat to, std::uint8_t* band, int bandStride,
                                int bandRows, const YuvDetails& yuv,
                                const std::function<void(int first, int rows)>& done) {
    if (!ConvertsInBands(from, to) || bandRows < 1) {
        throw std::logic_error("this conversion is not made in bands");
    }
    // The rows to rearrange band by band: the source's own, or the middle frame's.
    const auto rearrangeBands = [&](AVPixelFormat layout, const std::uint8_t* const planes[], const int strides[]) {
        const int planeCount = std::min(av_pix_fmt_count_planes(layout), 4);
        std::uint8_t* const bandPlanes[4] = {band, nullptr, nullptr, nullptr};
        const int bandStrides[4] = {bandStride, 0, 0, 0};
        for (int first = 0; first < height; first += bandRows) {
            const int rows = std::min(bandRows, height - first);
            const std::uint8_t* firstRows[4] = {};
            for (int plane = 0; plane < planeCount; ++plane) {
                firstRows[plane] = planes[plane] + static_cast<std::ptrdiff_t>(strides[plane]) * first;
            }
            Rearrange(width, rows, layout, firstRows, strides, to, bandPlanes, bandStrides);
            done(first, rows);
        }
    };
    if (IsRearrangeable(from)) {
        rearrangeBands(from, sourcePlanes, sourceStrides);
        return;
    }
    const Key key{width, height, from, to, yuv.matrix, yuv.fullRange};
    Converter converter = Take(key);
    AVFrame& middle = *converter.middle;
    const auto middleFormat = static_cast<AVPixelFormat>(middle.format);
    Step(converter.first.get(), width, height, from, sourcePlanes, sourceStrides, middleFormat, middle.data,
         middle.linesize);
    try {
        rearrangeBands(middleFormat, middle.data, middle.linesize);
    } catch (...) {
        Give(key, std::move(converter));
        throw;
    }
    Give(key, std::move(converter));
}

}  // namespace zqhost::movies
