// Colour: keyed frames arrive as B G R A, 8 or 16 bits. RGB codecs (qtrle, PNG, FFV1, Ut Video)
// get them in the codec's own pixel format, the samples moved, not converted, 16-bit frames as
// 16 bits where the codec has them, so lossless codecs give back the keyed samples exactly. YUV
// codecs (ProRes 4444, 10 bits, and VP9, 8-bit 4:2:0) get BT.709 limited range. Every frame
// handed to the encoder, the encoder and the stream carry the matrix, range, primaries and
// transfer (ProRes writes them into each frame's header): a movie plate's primaries and transfer
// when it declares them, else BT.709's.
//
// Own planes: a YUV movie plate whose layout the codec holds with alpha keeps its Y, U and V
// planes, shared with the decoder where the codec takes its layout, else converted to the codec's
// depth as ffmpeg converts them; only the alpha plane is the effect's. Such frames carry the
// plate's matrix and range.
//
// Fields and pixels: an interlaced movie plate's field order is kept, on the stream and on every
// frame (ProRes codes such frames field by field), and so is its pixels' aspect.
//
// Timing: a movie plate's frame rate and time base are kept, and each frame its presentation time
// from the first rendered's, so that a plate of variable rate stays so (AVI, which counts frames,
// and other plates are stamped 0, 1, 2, ...). The plate's audio streams the container can hold
// are copied unchanged for the span of the rendered frames.
//
// The same render gives the same bytes: muxers and encoders are asked for bit-exact output
// (no random ids in Matroska, no library versions in any header).
#include "tools/zqhost/image_files/movies/movie_writer.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "tools/zqhost/image_files/movies/av_support.h"
#include "tools/zqhost/image_files/movies/intra_encoders.h"
#include "tools/zqhost/image_files/movies/own_planes.h"
#include "tools/zqhost/image_files/run_aside.h"
#include "tools/zqhost/image_files/usable_cpus.h"

namespace zqhost::movies {

namespace {

// Prepare converts each picture to one of the two formats, picked by sample depth. Where a codec
// has a single depth both fields hold the same format, so 16-bit frames for qtrle come down to 8
// bits.
struct CodecChoice {
    std::string_view name;  // as --codec names it
    const char* encoder;
    AVPixelFormat eightBit;  // for 8-bit frames
    AVPixelFormat deep;      // for deeper frames
};

constexpr std::array<CodecChoice, 6> kCodecs{{
    {"prores", "prores_ks", AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUVA444P10LE},
    {"qtrle", "qtrle", AV_PIX_FMT_ARGB, AV_PIX_FMT_ARGB},
    {"png", "png", AV_PIX_FMT_RGBA, AV_PIX_FMT_RGBA64BE},
    {"ffv1", "ffv1", AV_PIX_FMT_BGRA, AV_PIX_FMT_GBRAP16LE},
    {"utvideo", "utvideo", AV_PIX_FMT_GBRAP, AV_PIX_FMT_GBRAP},
    {"vp9", "libvpx-vp9", AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA420P},
}};

struct ContainerChoice {
    std::string_view extension;
    std::string_view defaultCodec;
    std::array<std::string_view, 5> codecs;  // those that keep alpha in it
};

constexpr std::array<ContainerChoice, 4> kContainers{{
    {".mov", "prores", {"prores", "qtrle", "png", "utvideo"}},
    {".mkv", "ffv1", {"ffv1", "prores", "png", "utvideo", "vp9"}},
    {".webm", "vp9", {"vp9"}},
    {".avi", "ffv1", {"ffv1", "png", "utvideo"}},
}};

// Gives the last extension with its dot, so "shot.v2.MOV" becomes ".mov" and a name without an
// extension gives an empty string.
std::string LowerExtension(const std::string& name) {
    std::string extension = std::filesystem::path(name).extension().string();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for non-ASCII bytes where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Returns a pointer into the static table, valid for the whole run, or null when the extension is
// not listed.
const ContainerChoice* ContainerOf(const std::string& name) {
    const std::string extension = LowerExtension(name);
    for (const auto& container : kContainers) {
        if (container.extension == extension) return &container;
    }
    return nullptr;
}

const CodecChoice* CodecNamed(std::string_view name) {
    for (const auto& codec : kCodecs) {
        if (codec.name == name) return &codec;
    }
    return nullptr;
}

std::string CodecOf(const MovieOutputSettings& settings, const ContainerChoice& container) {
    return settings.codec.empty() ? std::string(container.defaultCodec) : settings.codec;
}

// The pixel formats `encoder` takes.
std::vector<AVPixelFormat> FormatsOf(const AVCodec& encoder) {
    std::vector<AVPixelFormat> formats;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* list = nullptr;
    int count = 0;
    if (avcodec_get_supported_config(nullptr, &encoder, AV_CODEC_CONFIG_PIX_FORMAT, 0, &list, &count) >= 0 &&
        list != nullptr) {
        const auto* entries = static_cast<const AVPixelFormat*>(list);
        formats.assign(entries, entries + count);
    }
#else
    for (const AVPixelFormat* format = encoder.pix_fmts; format != nullptr && *format != AV_PIX_FMT_NONE; ++format)
        formats.push_back(*format);
#endif
    return formats;
}

// The layout `codec` is given a plate of `plate`'s own planes in: YUV with alpha in separate
// planes, chroma subsampled as the plate's, at the plate's depth, else the deepest below it, else
// the shallowest above; AV_PIX_FMT_NONE when the codec has no such layout.
AVPixelFormat OwnLayoutFor(const CodecChoice& codec, AVPixelFormat plate) {
    const AVPixFmtDescriptor* want = av_pix_fmt_desc_get(plate);
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec.encoder);
    if (want == nullptr || encoder == nullptr || !IsSeparatePlanesYuv(plate)) return AV_PIX_FMT_NONE;
    const int depth = want->comp[0].depth;
    AVPixelFormat below = AV_PIX_FMT_NONE, above = AV_PIX_FMT_NONE;
    int belowDepth = 0, aboveDepth = 99;
    for (const AVPixelFormat format : FormatsOf(*encoder)) {
        const AVPixFmtDescriptor* has = av_pix_fmt_desc_get(format);
        if (!IsSeparatePlanesYuv(format) || has->nb_components != 4 || has->log2_chroma_w != want->log2_chroma_w ||
            has->log2_chroma_h != want->log2_chroma_h) {
            continue;
        }
        const int hasDepth = has->comp[0].depth;
        if (hasDepth == depth) return format;
        if (hasDepth < depth && hasDepth > belowDepth) {
            below = format;
            belowDepth = hasDepth;
        } else if (hasDepth > depth && hasDepth < aboveDepth) {
            above = format;
            aboveDepth = hasDepth;
        }
    }
    return below != AV_PIX_FMT_NONE ? below : above;
}

// The libav* colour space of a matrix read by `yuv`.
AVColorSpace ColourSpaceOf(const YuvDetails& yuv) {
    switch (yuv.matrix) {
        case SWS_CS_ITU709:
            return AVCOL_SPC_BT709;
        case SWS_CS_ITU601:
            return AVCOL_SPC_SMPTE170M;
        default:
            return AVCOL_SPC_UNSPECIFIED;
    }
}

// The frame duration of the output: the plate's when it is a movie.
struct Timing {
    AVRational rate{25, 1};
    AVRational streamBase{1, 25};
    double plateStart = 0;    // seconds: the time of the plate's first frame
    bool frameTimes = false;  // frames are stamped with the plate's times, in `streamBase`
};

// How the output's pictures are to be seen: the plate's primaries, transfer, fields and pixel
// aspect.
struct Look {
    AVColorPrimaries primaries = AVCOL_PRI_BT709;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_BT709;
    AVFieldOrder fieldOrder = AV_FIELD_PROGRESSIVE;
    AVRational pixelAspect{1, 1};  // a pixel's width to its height
};

// What the output keeps of its plate, and the plate opened for its audio to be copied.
struct PlateFacts {
    Timing timing;
    Look look;
    InputPtr audio;
};

// True when `value` (as stored) names primaries or a transfer of libavutil's: not unspecified nor
// reserved, nor a value a damaged plate left outside the enum.
bool NamesPrimaries(int value) {
    return value > AVCOL_PRI_RESERVED0 && value < AVCOL_PRI_NB && value != AVCOL_PRI_UNSPECIFIED &&
           value != AVCOL_PRI_RESERVED && av_color_primaries_name(static_cast<AVColorPrimaries>(value)) != nullptr;
}
bool NamesTransfer(int value) {
    return value > AVCOL_TRC_RESERVED0 && value < AVCOL_TRC_NB && value != AVCOL_TRC_UNSPECIFIED &&
           value != AVCOL_TRC_RESERVED &&
           av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(value)) != nullptr;
}

void TakeLook(const AVCodecParameters& plate, Look& look) {
    const int primaries = StoredValue(plate.color_primaries);
    if (NamesPrimaries(primaries)) look.primaries = static_cast<AVColorPrimaries>(primaries);
    const int transfer = StoredValue(plate.color_trc);
    if (NamesTransfer(transfer)) look.transfer = static_cast<AVColorTransferCharacteristic>(transfer);
    const int fieldOrder = StoredValue(plate.field_order);
    if (fieldOrder > AV_FIELD_UNKNOWN && fieldOrder <= AV_FIELD_BT)
        look.fieldOrder = static_cast<AVFieldOrder>(fieldOrder);
}

// The plate's pixel aspect: the container's, else the stream's.
void TakePixelAspect(const AVStream& plate, Look& look) {
    const AVRational container = plate.sample_aspect_ratio;
    const AVRational stream = plate.codecpar->sample_aspect_ratio;
    if (container.num > 0 && container.den > 0) {
        look.pixelAspect = container;
    } else if (stream.num > 0 && stream.den > 0) {
        look.pixelAspect = stream;
    }
}

PlateFacts FactsOf(const MovieOutputSettings& settings) {
    PlateFacts facts;
    Timing& timing = facts.timing;
    timing.rate = {settings.rate.numerator, settings.rate.denominator};
    timing.streamBase = av_inv_q(timing.rate);
    if (settings.plateMovie.empty()) return facts;
    InputPtr plate = OpenInput(settings.plateMovie, Quoted(settings.plateMovie));
    if (settings.copyAudio) facts.audio = std::move(plate);
    AVFormatContext& format = settings.copyAudio ? *facts.audio : *plate;
    const int index = av_find_best_stream(&format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return facts;
    AVStream* stream = format.streams[index];
    const AVRational rate = av_guess_frame_rate(&format, stream, nullptr);
    if (rate.num > 0 && rate.den > 0) timing.rate = rate;
    timing.streamBase = stream->time_base;
    if (stream->start_time != AV_NOPTS_VALUE)
        timing.plateStart = static_cast<double>(stream->start_time) * av_q2d(stream->time_base);
    // The frames' own times, when the reader gives them: the first frame's is the plate's start.
    if (!settings.frameTimes.empty()) {
        timing.streamBase = {settings.timeBase.numerator, settings.timeBase.denominator};
        timing.plateStart = static_cast<double>(settings.frameTimes.front()) * av_q2d(timing.streamBase);
        timing.frameTimes = true;
    }
    TakeLook(*stream->codecpar, facts.look);
    TakePixelAspect(*stream, facts.look);
    return facts;
}

// The plate's facts, read on a thread of their own from when the writer is made, so that opening
// the plate once more overlaps the decoding of the first frames. Thread-safe.
class AwaitedFacts {
public:
    explicit AwaitedFacts(const MovieOutputSettings& settings)
        : pending_(RunAside([settings] { return FactsOf(settings); })) {}

    // Waits for the facts. Throws what reading them threw.
    const PlateFacts& Get() const {
        std::call_once(taken_, [&] {
            try {
                facts_ = pending_.get();
            } catch (...) {
                error_ = std::current_exception();
            }
        });
        if (error_) std::rethrow_exception(error_);
        return facts_;
    }

    // The plate opened for its audio, once: null when its audio is not copied.
    InputPtr TakeAudio() {
        Get();
        return std::move(facts_.audio);
    }

private:
    mutable std::future<PlateFacts> pending_;
    mutable std::once_flag taken_;
    mutable PlateFacts facts_;
    mutable std::exception_ptr error_;
};

bool IsInterlaced(AVFieldOrder order) { return order != AV_FIELD_PROGRESSIVE && order != AV_FIELD_UNKNOWN; }

// Top field first: stored so (TT), or stored bottom first and shown top first (BT).
bool TopFieldFirst(AVFieldOrder order) { return order == AV_FIELD_TT || order == AV_FIELD_BT; }

// Carries a converted frame from Prepare to Write, which casts back to this type without a check.
class PreparedFrame final : public MovieFrame {
public:
    explicit PreparedFrame(FramePtr frame) : frame(std::move(frame)) {}
    FramePtr frame;
};

// Audio a muxer lists among its codecs but cannot carry: MOV refuses FLAC and Opus when its header
// is written (it takes them only as MP4), and AVI's FLAC packets do not decode again.
struct RefusedAudio {
    std::string_view muxer;
    AVCodecID codec;
};
constexpr std::array<RefusedAudio, 3> kRefusedAudio{{
    {"mov", AV_CODEC_ID_FLAC},
    {"mov", AV_CODEC_ID_OPUS},
    {"avi", AV_CODEC_ID_FLAC},
}};

// True when `output`'s muxer carries audio of `codec`.
bool MuxerTakesAudio(const AVOutputFormat& output, AVCodecID codec) {
    if (avformat_query_codec(&output, codec, FF_COMPLIANCE_NORMAL) != 1) return false;
    return std::none_of(kRefusedAudio.begin(), kRefusedAudio.end(), [&](const RefusedAudio& refused) {
        return refused.muxer == output.name && refused.codec == codec;
    });
}

// The plate's audio, copied packet by packet into the output for the span of the rendered frames.
class AudioCopy {
public:
    // `plate` is the plate, opened.
    AudioCopy(const MovieOutputSettings& settings, const Timing& timing, InputPtr plate, AVFormatContext& output)
        : output_(output), input_(std::move(plate)) {
        const double frame = av_q2d(av_inv_q(timing.rate));
        start_ = timing.frameTimes ? timing.plateStart
                                   : timing.plateStart + static_cast<double>(settings.firstFrame - 1) * frame;
        end_ = start_ + static_cast<double>(settings.frameCount) * frame;
        frameSeconds_ = frame;
        for (unsigned i = 0; i < input_->nb_streams; ++i) {
            AVStream* in = input_->streams[i];
            map_.push_back(-1);
            if (in->codecpar->codec_type != AVMEDIA_TYPE_AUDIO ||
                !MuxerTakesAudio(*output.oformat, in->codecpar->codec_id)) {
                in->discard = AVDISCARD_ALL;
                continue;
            }
            AVStream* out = avformat_new_stream(&output, nullptr);
            if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) throw std::bad_alloc();
            out->codecpar->codec_tag = 0;
            out->time_base = in->time_base;
            map_.back() = out->index;
        }
        if (!Any()) return;
        av_seek_frame(input_.get(), -1, static_cast<std::int64_t>(start_ * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
        packet_ = NewPacket();
    }

    bool Any() const {
        return std::any_of(map_.begin(), map_.end(), [](int out) { return out >= 0; });
    }

    // Writes the audio up to `frames` frames into the output.
    void CopyUntil(std::int64_t frames) {
        if (!Any() || done_) return;
        const double until = std::min(end_, start_ + static_cast<double>(frames) * frameSeconds_);
        for (;;) {
            // A packet read on an earlier call but too late for it is still in packet_; reading
            // again now would lose it.
            if (!pending_) {
                if (av_read_frame(input_.get(), packet_.get()) < 0) {
                    done_ = true;
                    return;
                }
                // A packet without a presentation time cannot be placed in the span, so it is
                // dropped along with those of streams not copied.
                if (map_[packet_->stream_index] < 0 || packet_->pts == AV_NOPTS_VALUE) {
                    av_packet_unref(packet_.get());
                    continue;
                }
                pending_ = true;
            }
            const AVRational base = input_->streams[packet_->stream_index]->time_base;
            const double time = static_cast<double>(packet_->pts) * av_q2d(base);
            if (time >= end_) {
                done_ = true;
                av_packet_unref(packet_.get());
                return;
            }
            // The packet stays in packet_ with pending_ set, its stream index and times still
            // those of the input, for the next call to judge afresh.
            if (time >= until) return;
            pending_ = false;
            const double duration = static_cast<double>(packet_->duration) * av_q2d(base);
            // Only packets that end by start_ are dropped. One that straddles it is kept whole, so
            // its shifted time can be slightly below zero.
            if (time + duration <= start_) {
                av_packet_unref(packet_.get());
                continue;
            }
            // Moves the first rendered frame's time to zero, in the input stream's own ticks: 0.4
            // s at 1/48000 is 19200, so a packet stamped 19200 becomes 0. Decoding times move by
            // the same amount to keep their distance.
            const std::int64_t shift = static_cast<std::int64_t>(std::llround(start_ / av_q2d(base)));
            packet_->pts -= shift;
            if (packet_->dts != AV_NOPTS_VALUE) packet_->dts -= shift;
            AVStream* out = output_.streams[map_[packet_->stream_index]];
            packet_->stream_index = out->index;
            // Reads the output time base at each packet, as the muxer may have replaced the
            // requested one when the header was written.
            av_packet_rescale_ts(packet_.get(), base, out->time_base);
            packet_->pos = -1;
            const int status = av_interleaved_write_frame(&output_, packet_.get());
            if (status < 0) throw FileError("cannot write the audio: " + AvError(status));
        }
    }

private:
    // The writer owns this context and frees it in its destructor body, before audio_ is
    // destroyed; nothing in this class's destruction may touch it.
    AVFormatContext& output_;
    InputPtr input_;
    std::vector<int> map_;  // input stream index to output stream index, -1 when not copied
    PacketPtr packet_;
    bool pending_ = false;
    bool done_ = false;
    double start_ = 0, end_ = 0, frameSeconds_ = 0;
};

// Has the kernel start writing a growing file to disk while it is written, a stretch at a time,
// so that making it durable when the render commits waits for its last stretch alone, not for the
// whole movie at the end. Nothing is waited for here, and a file it cannot open is left to the
// commit as it is.
class EarlyWriteback {
public:
    explicit EarlyWriteback(const std::string& fileName) : fd_(open(fileName.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~EarlyWriteback() {
        if (fd_ >= 0) close(fd_);
    }
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;

    // Tells that `written` bytes of the file are written: all but the last kBuffered of them have
    // left libavformat's buffer for the kernel.
    void Written(std::int64_t written) {
        const std::int64_t end = written - kBuffered;
        if (fd_ < 0 || end - started_ < kStretch) return;
        if (sync_file_range(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE) != 0) return;
        started_ = end;
    }

private:
    static constexpr std::int64_t kStretch = std::int64_t{32} << 20;
    static constexpr std::int64_t kBuffered = std::int64_t{1} << 20;
    int fd_;
    std::int64_t started_ = 0;
};

class LibavMovieWriter final : public MovieWriter {
public:
    LibavMovieWriter(const std::string& fileName, const MovieOutputSettings& settings)
        : fileName_(fileName), settings_(settings), label_(Quoted(settings.finalName)), facts_(settings) {
        const ContainerChoice* container = ContainerOf(settings.finalName);
        codec_ = CodecNamed(CodecOf(settings, *container));
        if (!settings.plateLayout.empty()) {
            plateLayout_ = av_get_pix_fmt(settings.plateLayout.c_str());
            ownLayout_ = OwnLayoutFor(*codec_, plateLayout_);
            if (ownLayout_ == AV_PIX_FMT_NONE) {
                throw FileError("cannot write " + label_ + ": " + std::string(codec_->name) + " cannot hold " +
                                settings.plateLayout + " with alpha");
            }
        }
    }

    ~LibavMovieWriter() override {
        intra_.reset();  // its threads mux into the output
        if (output_ != nullptr) {
            if (opened_) avio_closep(&output_->pb);
            avformat_free_context(output_);
        }
    }

    std::unique_ptr<MovieFrame> Prepare(const Picture& picture) const override {
        const bool deep = picture.type != SampleType::UInt8;
        const AVPixelFormat format = deep ? codec_->deep : codec_->eightBit;
        FramePtr frame = frames_.Take(format, picture.width, picture.height);
        const std::uint8_t* const source[4] = {picture.bytes.data(), nullptr, nullptr, nullptr};
        const int sourceStrides[4] = {static_cast<int>(picture.rowBytes()), 0, 0, 0};
        scalers_.Convert(picture.width, picture.height, deep ? AV_PIX_FMT_BGRA64LE : AV_PIX_FMT_BGRA, source,
                         sourceStrides, format, frame->data, frame->linesize, YuvDetails{SWS_CS_ITU709, false});
        Describe(*frame);
        return std::make_unique<PreparedFrame>(std::move(frame));
    }

    std::unique_ptr<MovieFrame> PrepareOwnPlanes(const DecodedFrame& decoded, const HostRows& keyed,
                                                 zq::PixelFormatCode format) const override {
        if (ownLayout_ == AV_PIX_FMT_NONE) throw std::logic_error("the movie does not keep its plate's planes");
        const auto& plate = static_cast<const DecodedPlanes&>(decoded);
        const AVFrame& source = *plate.frame;
        FramePtr frame = SharesPlanes(source) ? SharedPlanes(source) : nullptr;
        if (!frame) frame = ConvertedPlanes(source, plate.yuv);
        StoreKeyedAlpha(keyed, format, *frame);
        Describe(*frame);
        // The matrix the plate was read by: its frames', else its container's, else its size's.
        frame->colorspace = ColourSpaceOf(plate.yuv);
        frame->color_range = plate.yuv.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        return std::make_unique<PreparedFrame>(std::move(frame));
    }

    void Write(std::unique_ptr<MovieFrame> prepared) override {
        FramePtr frame = std::move(static_cast<PreparedFrame&>(*prepared).frame);
        if (model_ == nullptr) Open(*frame);
        if (frame->width != model_->width || frame->height != model_->height || frame->format != model_->pix_fmt) {
            throw FileError("cannot write " + label_ + ": frame " + std::to_string(written_ + 1) +
                            " differs in size or depth from the first");
        }
        frame->pts = StampOf(written_++);
        if (intra_) {
            intra_->Send(std::move(frame));
        } else {
            Encode(frame.get());
        }
    }

    void Finish() override {
        if (model_ == nullptr) throw FileError("cannot write " + label_ + ": no frames");
        if (intra_) {
            intra_->Finish();
        } else {
            Encode(nullptr);
        }
        if (audio_) audio_->CopyUntil(settings_.frameCount);
        int status = av_write_trailer(output_);
        if (status >= 0) status = avio_closep(&output_->pb);
        opened_ = false;
        if (status < 0) Fail(status);
    }

private:
    // The time stamp of the `index`-th frame written (from 0), in the encoder's time base: the
    // plate frame's own time from the first's, or the frame's number. AVI counts frames.
    std::int64_t StampOf(std::int64_t index) const {
        if (!StampsFromPlate()) return index;
        const auto& times = settings_.frameTimes;
        return times[static_cast<std::size_t>(index)] - times.front();
    }
    bool StampsFromPlate() const {
        return timing().frameTimes && LowerExtension(settings_.finalName) != ".avi" &&
               settings_.frameTimes.size() >= static_cast<std::size_t>(settings_.frameCount);
    }

    // True when the codec's layout is the plate frame's own, alpha aside: its planes are shared.
    bool SharesPlanes(const AVFrame& source) const {
        const auto layout = static_cast<AVPixelFormat>(source.format);
        return WithoutAlpha(layout) == WithoutAlpha(ownLayout_) && WithoutAlpha(layout) != AV_PIX_FMT_NONE;
    }

    // A frame that references `source`'s Y, U and V buffers, with an alpha plane of its own, as
    // long and as wide as the luma plane, from a pool; null when the frame has no room for it.
    FramePtr SharedPlanes(const AVFrame& source) const {
        FramePtr frame = NewFrame();
        if (av_frame_ref(frame.get(), &source) < 0) throw std::bad_alloc();
        frame->format = ownLayout_;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        const int rowBytes = source.linesize[0];
        AVBufferRef* alpha =
            alphaPlanes_.Take(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(source.height));
        // The buffer that holds only the plate's alpha plane, if one does, gives way to the new one.
        int slot = -1;
        for (int i = 0; i < AV_NUM_DATA_POINTERS && slot < 0; ++i) {
            if (frame->buf[i] == nullptr) {
                slot = i;
            } else if (frame->data[3] != nullptr && HoldsOnlyPlane(*frame->buf[i], *frame, 3)) {
                av_buffer_unref(&frame->buf[i]);
                slot = i;
            }
        }
        if (slot < 0) {
            av_buffer_unref(&alpha);
            return nullptr;
        }
        frame->buf[slot] = alpha;
        frame->data[3] = alpha->data;
        frame->linesize[3] = rowBytes;
        return frame;
    }

    // True when `buffer` holds plane `plane` of `frame` and no other of its planes.
    static bool HoldsOnlyPlane(const AVBufferRef& buffer, const AVFrame& frame, int plane) {
        const auto holds = [&](int p) {
            return frame.data[p] != nullptr && frame.data[p] >= buffer.data &&
                   frame.data[p] < buffer.data + buffer.size;
        };
        if (!holds(plane)) return false;
        for (int p = 0; p < 3; ++p) {
            if (p != plane && holds(p)) return false;
        }
        return true;
    }

    // A frame of the codec's layout whose Y, U and V planes are `source`'s at the codec's depth,
    // converted by libswscale as ffmpeg converts them.
    FramePtr ConvertedPlanes(const AVFrame& source, const YuvDetails& yuv) const {
        FramePtr frame = frames_.Take(ownLayout_, source.width, source.height);
        const auto from = WithoutAlpha(static_cast<AVPixelFormat>(source.format));
        const auto to = WithoutAlpha(ownLayout_);
        if (from == AV_PIX_FMT_NONE || to == AV_PIX_FMT_NONE) throw FileError("cannot write " + label_ + ": no layout");
        planeScalers_.Convert(source.width, source.height, from, source.data, source.linesize, to, frame->data,
                              frame->linesize, yuv);
        return frame;
    }

    const Timing& timing() const { return facts_.Get().timing; }
    const Look& look() const { return facts_.Get().look; }

    [[noreturn]] void Fail(int status) const { throw FileError("cannot write " + label_ + ": " + AvError(status)); }

    // The colours and fields of `frame`, as the stream declares them.
    void Describe(AVFrame& frame) const {
        const bool yuv = IsYuv(static_cast<AVPixelFormat>(frame.format));
        frame.colorspace = yuv ? AVCOL_SPC_BT709 : AVCOL_SPC_RGB;
        frame.color_range = yuv ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
        frame.color_primaries = look().primaries;
        frame.color_trc = look().transfer;
        frame.sample_aspect_ratio = look().pixelAspect;
        if (IsInterlaced(look().fieldOrder)) MarkInterlaced(frame, TopFieldFirst(look().fieldOrder));
    }

    void Open(const AVFrame& first) {
        int status = avformat_alloc_output_context2(&output_, nullptr, nullptr, settings_.finalName.c_str());
        if (status < 0) Fail(status);
        output_->flags |= AVFMT_FLAG_BITEXACT;
        const AVCodec* encoder = avcodec_find_encoder_by_name(codec_->encoder);
        if (encoder == nullptr) throw FileError("cannot write " + label_ + ": no encoder " + codec_->encoder);
        const EncoderSpread spread = SpreadOf(*encoder, UsableCpus());
        if (spread.contexts > 1) {
            std::vector<CodecPtr> contexts;
            for (int i = 0; i < spread.contexts; ++i) {
                contexts.push_back(OpenEncoder(*encoder, first, {spread.threadsEach, FF_THREAD_SLICE, 0}));
            }
            const AVCodecContext* model = contexts.front().get();
            intra_.emplace(std::move(contexts), label_, [this](AVPacket& packet) { Mux(packet); });
            model_ = model;  // only once kept: a start that fails leaves the writer unopened
        } else {
            encoder_ = OpenEncoder(*encoder, first, ThreadsOf(*encoder));
            model_ = encoder_.get();
        }
        stream_ = avformat_new_stream(output_, nullptr);
        if (stream_ == nullptr) throw std::bad_alloc();
        status = avcodec_parameters_from_context(stream_->codecpar, model_);
        if (status < 0) Fail(status);
        // AVI counts frames: its video time base must be one frame, or the muxer fills every gap
        // between two time stamps with empty frames.
        const bool avi = LowerExtension(settings_.finalName) == ".avi";
        stream_->time_base = avi ? av_inv_q(timing().rate) : timing().streamBase;
        stream_->avg_frame_rate = timing().rate;
        stream_->sample_aspect_ratio = look().pixelAspect;
        if (InputPtr plate = facts_.TakeAudio()) audio_.emplace(settings_, timing(), std::move(plate), *output_);
        // The file is the output batch's new, empty temporary: not truncated, which on ext4 would
        // also make closing it wait until every byte written is on its way to disk.
        AVDictionary* file = nullptr;
        av_dict_set(&file, "truncate", "0", 0);
        status = avio_open2(&output_->pb, fileName_.c_str(), AVIO_FLAG_WRITE, nullptr, &file);
        av_dict_free(&file);
        if (status < 0) Fail(status);
        opened_ = true;
        writeback_.emplace(fileName_);
        AVDictionary* muxing = nullptr;
        // VP9 alpha is carried in block additions, which the WebM muxer writes when told so.
        if (codec_->name == "vp9") av_dict_set(&stream_->metadata, "alpha_mode", "1", 0);
        status = avformat_write_header(output_, &muxing);
        av_dict_free(&muxing);
        if (status < 0) Fail(status);
    }

    // An encoder context for frames like `first`, on `threads`, opened.
    CodecPtr OpenEncoder(const AVCodec& codec, const AVFrame& first, const CodecThreads& threads) const {
        CodecPtr encoder(avcodec_alloc_context3(&codec));
        if (!encoder) throw std::bad_alloc();
        SetUpEncoder(*encoder, first);
        encoder->thread_count = threads.count;
        if (threads.type != 0) encoder->thread_type = threads.type;
        AVDictionary* options = nullptr;
        if (codec_->name == "prores") av_dict_set(&options, "profile", "4444", 0);
        if (codec_->name == "vp9") {
            av_dict_set(&options, "crf", "18", 0);
            av_dict_set(&options, "b", "0", 0);
            av_dict_set(&options, "row-mt", "1", 0);
            av_dict_set(&options, "cpu-used", "4", 0);
        }
        const int status = avcodec_open2(encoder.get(), &codec, &options);
        av_dict_free(&options);
        if (status < 0) Fail(status);
        return encoder;
    }

    void SetUpEncoder(AVCodecContext& encoder, const AVFrame& first) const {
        encoder.width = first.width;
        encoder.height = first.height;
        encoder.pix_fmt = static_cast<AVPixelFormat>(first.format);
        encoder.time_base = StampsFromPlate() ? timing().streamBase : av_inv_q(timing().rate);
        encoder.framerate = timing().rate;
        encoder.sample_aspect_ratio = look().pixelAspect;
        encoder.colorspace = first.colorspace;
        encoder.color_range = first.color_range;
        encoder.color_primaries = first.color_primaries;
        encoder.color_trc = first.color_trc;
        encoder.field_order = look().fieldOrder;
        encoder.flags |= AV_CODEC_FLAG_BITEXACT;
        // ProRes codes an interlaced frame as its two fields.
        if (IsInterlaced(look().fieldOrder) && codec_->name == "prores") encoder.flags |= AV_CODEC_FLAG_INTERLACED_DCT;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    void Encode(const AVFrame* frame) {
        EncodeFrame(*encoder_, frame, label_, [&](PacketPtr packet) { Mux(*packet); });
    }

    // Writes a frame's packet, the plate's audio up to the frames written, and has the kernel
    // start writing the file out.
    void Mux(AVPacket& packet) {
        av_packet_rescale_ts(&packet, model_->time_base, stream_->time_base);
        packet.stream_index = stream_->index;
        const int status = av_interleaved_write_frame(output_, &packet);
        if (status < 0) Fail(status);
        if (audio_) audio_->CopyUntil(++muxed_);
        writeback_->Written(avio_tell(output_->pb));
    }

    std::string fileName_;
    MovieOutputSettings settings_;
    std::string label_;
    const CodecChoice* codec_ = nullptr;
    AwaitedFacts facts_;
    AVFormatContext* output_ = nullptr;
    bool opened_ = false;
    CodecPtr encoder_;                       // the encoder, unless it is spread
    std::optional<IntraEncoders> intra_;     // an encoder of frames coded alone, spread
    const AVCodecContext* model_ = nullptr;  // the encoder's settings: encoder_ or intra_'s first
    std::int64_t muxed_ = 0;                 // video packets written
    AVStream* stream_ = nullptr;
    std::optional<AudioCopy> audio_;
    std::optional<EarlyWriteback> writeback_;
    std::int64_t written_ = 0;
    mutable ScalerPool scalers_;
    mutable FramePool frames_;
    AVPixelFormat plateLayout_ = AV_PIX_FMT_NONE;
    AVPixelFormat ownLayout_ = AV_PIX_FMT_NONE;  // the codec's layout of the plate's own planes
    mutable BufferPool alphaPlanes_;
    mutable ScalerPool planeScalers_;
};

constexpr std::uint64_t kFfv1BytesPerPixel = 160;
constexpr std::uint64_t kVp9FramesPerEncoder = 115;

// The bytes of the frames of `codec` at `width` x `height`, at 16 bits when `deep`.
std::uint64_t EncoderFrameBytes(const CodecChoice& codec, int width, int height, bool deep) {
    return FrameBytes(deep ? codec.deep : codec.eightBit, width, height);
}

std::string KnownContainers() {
    std::string list;
    for (const auto& container : kContainers) list += (list.empty() ? "" : ", ") + std::string(container.extension);
    return list;
}

}  // namespace

std::string WhyNotWritable(const MovieOutputSettings& settings) {
    const std::string name = Quoted(settings.finalName);
    const ContainerChoice* container = ContainerOf(settings.finalName);
    if (container == nullptr) {
        return "cannot write " + name + ": zqhost writes movies with alpha only as " + KnownContainers();
    }
    const std::string codec = CodecOf(settings, *container);
    if (CodecNamed(codec) == nullptr) {
        return "unknown --codec '" + codec + "' (use prores, qtrle, png, ffv1, utvideo or vp9)";
    }
    const auto& allowed = container->codecs;
    if (std::find(allowed.begin(), allowed.end(), codec) == allowed.end()) {
        std::string list;
        for (const auto entry : allowed) {
            if (!entry.empty()) list += (list.empty() ? "" : ", ") + std::string(entry);
        }
        return "cannot write " + name + ": " + std::string(container->extension) + " cannot carry " + codec +
               " with alpha (use " + list + ")";
    }
    if (avcodec_find_encoder_by_name(CodecNamed(codec)->encoder) == nullptr) {
        return "cannot write " + name + ": this libavcodec has no encoder " + CodecNamed(codec)->encoder;
    }
    return {};
}

bool KeepsPlanes(const MovieOutputSettings& settings) {
    if (!WhyNotWritable(settings).empty() || settings.plateLayout.empty()) return false;
    const ContainerChoice* container = ContainerOf(settings.finalName);
    const CodecChoice* codec = CodecNamed(CodecOf(settings, *container));
    return OwnLayoutFor(*codec, av_get_pix_fmt(settings.plateLayout.c_str())) != AV_PIX_FMT_NONE;
}

MovieMemory WritingMemoryOf(const MovieOutputSettings& settings, int width, int height, bool deep) {
    const ContainerChoice* container = ContainerOf(settings.finalName);
    const CodecChoice* codec = container != nullptr ? CodecNamed(CodecOf(settings, *container)) : nullptr;
    if (codec == nullptr) return {};
    const std::uint64_t frame = EncoderFrameBytes(*codec, width, height, deep);
    const std::uint64_t keyed = FrameBytes(deep ? AV_PIX_FMT_BGRA64LE : AV_PIX_FMT_BGRA, width, height);
    const bool throughPlanar = deep && IsYuv(deep ? codec->deep : codec->eightBit);
    MovieMemory memory;
    // Each job's keyed frame as B G R A, planar RGB on its way to YUV, and the frame made ready,
    // waiting its turn; two more may wait beside the jobs'.
    memory.perJob = keyed + (throughPlanar ? FrameBytes(AV_PIX_FMT_GBRAP16LE, width, height) : 0) + frame;
    // The encoder's frame threads, or its contexts when it is spread, each hold a frame and the
    // buffer they code a packet into, which prores_ks sizes for its largest 4444 packet: two
    // frames in all beside the frame (each context of 1080p adds 48 MB); the encoder itself one
    // more packet. A spread encoder has frames waiting for its contexts besides.
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec->encoder);
    const EncoderSpread spread = encoder != nullptr ? SpreadOf(*encoder, UsableCpus()) : EncoderSpread{};
    const int held = spread.contexts > 1  ? spread.contexts
                     : encoder != nullptr ? ThreadsOf(*encoder).framesHeld
                                          : kFrameThreads;
    const std::uint64_t waiting = spread.contexts > 1 ? IntraEncoders::kFramesWaiting * frame : 0;
    memory.fixed = 2 * frame + static_cast<std::uint64_t>(held) * 3 * frame + frame + waiting;
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
    // Measured, libavcodec 59 and libvpx 1.12: FFV1's coder keeps about 150 bytes a pixel
    // whatever the depth; each of libvpx's two encoders (colour and alpha) about 110 frames of
    // 8-bit 4:2:0, its 25 frames of look-ahead among them.
    if (codec->name == "ffv1") memory.fixed += kFfv1BytesPerPixel * pixels;
    if (codec->name == "vp9") memory.fixed += 2 * kVp9FramesPerEncoder * FrameBytes(AV_PIX_FMT_YUV420P, width, height);
    return memory;
}

// Checks before constructing, as the writer's constructor relies on it. The output file itself is
// not opened until the first Write.
std::unique_ptr<MovieWriter> CreateMovieWriter(const std::string& fileName, const MovieOutputSettings& settings) {
    const std::string why = WhyNotWritable(settings);
    if (!why.empty()) throw FileError(why);
    return std::make_unique<LibavMovieWriter>(fileName, settings);
}

}  // namespace zqhost::movies
