// What the movie reader and writer share: libav* objects owned by unique_ptr, errors in words,
// and converters between pixel formats, pooled so that threads converting frames side by side
// each take one and give it back.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/zqhost/image_files/image_io.h"
#include "tools/zqhost/image_files/image_rows.h"
#include "tools/zqhost/image_files/movie_library.h"

namespace zqhost::movies {

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct InputClose {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct BufferPoolFree {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
struct ScalerFree {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolFree>;

// libav*'s words for an error code.
std::string AvError(int code);
FramePtr NewFrame();
PacketPtr NewPacket();
// Opens `name` and reads its stream information. Throws FileError naming `label`.
InputPtr OpenInput(const std::string& name, const std::string& label);
// Reads the stream information of `format`, keeping the colours its container declares where the
// decoder's view of them is "unspecified". Throws FileError naming `label`.
void ReadStreamInfo(AVFormatContext& format, const std::string& label);

// How a conversion between two pixel formats treats YUV: the matrix (SWS_CS_*) and whether the
// YUV side is full range. RGB sides are always full range.
struct YuvDetails {
    int matrix = SWS_CS_ITU709;
    bool fullRange = false;
};

// The value stored in an enum field of a libav* struct. A damaged stream can leave a value outside
// the enum there (a decoder or demuxer copies the bitstream's field), which must not be loaded as
// the enum; such values are read, compared and copied as the ints they are.
template <typename Enum>
int StoredValue(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(int));
    int value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

bool IsYuv(AVPixelFormat format);
// The matrix and range to convert `frame` by: the frame's own, else the stream's (`stream`, its
// container's description: a ProRes frame that declares none in its header still has the MOV's
// `colr`), else limited range, BT.709 at 720 rows or more and BT.601 below.
YuvDetails YuvDetailsOf(const AVFrame& frame, const AVCodecParameters& stream);
// True when `format` is planar YUV with each of Y, U, V (and A) in a plane of its own, samples of
// 8 bits in a byte or of 9 to 16 bits in two little-endian bytes: the layouts kept in their own
// planes.
bool IsSeparatePlanesYuv(AVPixelFormat format);
// The same layout without its alpha plane ("yuva444p12le" gives "yuv444p12le"); `format` itself
// when it has none, AV_PIX_FMT_NONE when libav* has no such layout.
AVPixelFormat WithoutAlpha(AVPixelFormat format);

// A decoded frame handed on in its own planes, with the matrix and range it was read by.
class DecodedPlanes final : public DecodedFrame {
public:
    DecodedPlanes(FramePtr frame, const YuvDetails& yuv) : frame(std::move(frame)), yuv(yuv) {}
    FramePtr frame;
    YuvDetails yuv;
};

// Marks `frame` as holding two interlaced fields, the top one first when `topFirst`.
void MarkInterlaced(AVFrame& frame, bool topFirst);
// The deepest component of `format`, in bits.
int DepthOf(AVPixelFormat format);

// True when `format` is RGB whose every component is a whole 8- or 16-bit sample (bgra, argb,
// rgba64be, gbrap16le, gbrp, rgb48le...): samples Rearrange moves exactly.
bool IsRearrangeable(AVPixelFormat format);
// Moves the samples of a `width` x `height` frame of `from` into `to`, both IsRearrangeable,
// channel by channel: exact between equal depths, 8 bits widened by 257 and 16 bits narrowed to
// the nearest 8-bit level; a missing alpha is written opaque. (libswscale's 16-bit RGB
// rearrangements round some samples by up to 35/65535.)
void Rearrange(int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
               const int sourceStrides[], AVPixelFormat to, std::uint8_t* const targetPlanes[],
               const int targetStrides[]);

// How a codec runs on threads: frame threads where it has them, at most kFrameThreads, each
// holding a frame of its own (an encoder's thread its packet as well); else slice threads. An
// encoder with threads of its own (libvpx) gets kFrameThreads, whatever the machine. An encoder
// of frames coded alone (prores_ks) gets a frame thread a core, up to kIntraEncoderThreads: its
// frames are independent, and it is most of a movie render's work.
struct CodecThreads {
    int count = 0;       // 0: as many as there are cores
    int type = 0;        // FF_THREAD_SLICE or FF_THREAD_FRAME, 0 when the codec has neither
    int framesHeld = 0;  // frames the threads hold beside the one in hand
};
inline constexpr int kFrameThreads = 8;
inline constexpr int kIntraEncoderThreads = 16;
CodecThreads ThreadsOf(const AVCodec& codec);
// Sets `context`'s threads as ThreadsOf(codec) says, before it is opened.
void SetThreads(AVCodecContext& context, const AVCodec& codec);

// Sends `frame` (null: the end of the stream) to `encoder` and hands `take` each packet the encoder
// then has, in order. Throws FileError naming `label`.
void EncodeFrame(AVCodecContext& encoder, const AVFrame* frame, const std::string& label,
                 const std::function<void(PacketPtr packet)>& take);

// The bytes of one frame of `format` (AV_PIX_FMT_NONE: taken as 8 bytes a pixel), `width` x
// `height`, as frames are allocated.
std::uint64_t FrameBytes(AVPixelFormat format, int width, int height);

// The memory a render holds for one movie it reads, its video stream `stream`: `fixed` bytes
// whatever the jobs (the decoder's threads and reference frames) and `perJob` bytes for each job
// (the frame it was handed and one kept for another job, and the frames converting it to
// B G R A).
MovieMemory ReadingMemoryOf(const AVCodecParameters& stream);

// A buffer of `size` bytes, zeroed and aligned for libav*'s vector code, from memory straight
// from the system: a block of several megabytes is on huge pages where the system has them, so
// that a frame takes its page faults, and is freed, 2 MiB at a time rather than 4 KiB (freeing a
// 1080p ProRes render's 1.2 GB of frames a page at a time took 0.1 s at its end). Null when
// there is no memory. The allocator of every pool of frames here.
AVBufferRef* AllocateFrameBuffer(std::size_t size);

// Gives a decoder its frames from pools of AllocateFrameBuffer's, laid out as libavcodec's own
// would be (each plane in a buffer of its own, rows aligned as the decoder asks), for decoders
// that take frames from their caller; other decoders keep libavcodec's. Must outlive the decoder.
class DecoderFramePools {
public:
    // Before `decoder` is opened.
    void Attach(AVCodecContext& decoder);

private:
    static int GetBuffer(AVCodecContext* decoder, AVFrame* frame, int flags);
    // Fills `frame` (its format, width and height set) with planes from the pools. Thread-safe.
    int Fill(AVCodecContext& decoder, AVFrame& frame);
    // Makes the pools for frames like `frame`. Called with mutex_ held.
    int Renew(AVCodecContext& decoder, const AVFrame& frame);

    std::mutex mutex_;
    int format_ = AV_PIX_FMT_NONE;
    int width_ = 0, height_ = 0;
    int linesize_[4] = {};
    BufferPoolPtr pools_[4];
};

// Frames of one format and size whose memory is used again once the frame made from it is freed
// (by whoever holds it last: libav* keeps it until done), rather than given back to the system
// and asked for afresh, page by page, for every frame.
class FramePool {
public:
    // A frame of `format`, `width` x `height`. Thread-safe.
    FramePtr Take(AVPixelFormat format, int width, int height);

private:
    std::mutex mutex_;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    int width_ = 0, height_ = 0;
    BufferPoolPtr pool_;
};

// Buffers of one size, used again once whoever holds one last lets it go.
class BufferPool {
public:
    // A buffer of at least `size` bytes, with libav*'s padding after them. Thread-safe.
    AVBufferRef* Take(std::size_t size);

private:
    std::mutex mutex_;
    std::size_t size_ = 0;
    BufferPoolPtr pool_;
};

// Converters of one size and pair of formats, taken by one thread at a time. Between two
// rearrangeable RGB formats samples are moved by Rearrange, not libswscale. Between YUV and
// packed RGB a frame goes through planar RGB of the packed side's depth: libswscale converts
// YUV to planar RGB several times faster than YUV to packed RGB at 16 bits in one step, and
// Rearrange moves the planar samples to packed ones and back exactly.
class ScalerPool {
public:
    // Converts `source` into `target` (both of `width` x `height`). Thread-safe.
    void Convert(int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
                 const int sourceStrides[], AVPixelFormat to, std::uint8_t* const targetPlanes[],
                 const int targetStrides[], const YuvDetails& yuv);

    // True when ConvertInBands can convert frames of `from` into the packed layout `to`: when
    // Convert's last step would rearrange samples.
    static bool ConvertsInBands(AVPixelFormat from, AVPixelFormat to);
    // What Convert writes, handed over `bandRows` rows at a time: each band is written into
    // `band` (rows of `to`, `bandStride` apart, room for `bandRows`), then `done(first, rows)` is
    // called. The frame is whole only in the conversion's middle layout, which the pool keeps.
    // Thread-safe.
    void ConvertInBands(int width, int height, AVPixelFormat from, const std::uint8_t* const sourcePlanes[],
                        const int sourceStrides[], AVPixelFormat to, std::uint8_t* band, int bandStride, int bandRows,
                        const YuvDetails& yuv, const std::function<void(int first, int rows)>& done);

private:
    struct Key {
        int width, height;
        AVPixelFormat from, to;
        int matrix;
        bool fullRange;
        bool operator==(const Key&) const = default;
    };
    // One conversion in one step (`middle` null) or two, through `middle`; a step without its
    // scaler is a rearrangement.
    struct Converter {
        ScalerPtr first;
        ScalerPtr second;
        FramePtr middle;
    };
    struct Entry {
        Key key;
        Converter converter;
    };
    Converter Take(const Key& key);
    void Give(const Key& key, Converter converter);

    std::mutex mutex_;
    std::vector<Entry> idle_;
};

}  // namespace zqhost::movies
