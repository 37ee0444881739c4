// Frame N is the N-th frame the video stream presents, as the packet index read when the movie is
// opened numbers them (packet_index.h): after edit lists, in order of presentation time, whatever
// the container says of its frame count or start time. Frames asked for in order are decoded one
// after another; a frame behind the decoder, or far enough ahead that a later key frame lies
// before it, is reached by seeking to its key frame (by byte position in MPEG transport and
// program streams, whose time seeking is imprecise) and decoding forward, so every frame costs
// about the same wherever it lies. Every decoded frame is known by its time stamp: a frame whose
// time is not the one asked for is never handed on; when the decoder passes the time without
// giving the frame, the frame is sought again from a key frame further back and from the start,
// and then reported missing, or damaged with the decoder's own words. Frames decoded on the way
// to another are kept for a while: the threads of a render ask for neighbouring frames in nearly,
// not exactly, increasing order.
//
// Orientation: a stream whose display matrix turns it by 90, 180 or 270 degrees is turned upright
// as players show it, unless the source is opened to keep its stored orientation.
//
// Colour: decoded frames are converted to B G R A, 8 bits for 8-bit streams and 16 bits for
// deeper ones, with every channel the stream carries, alpha included. YUV is converted with the
// matrix and range its frames declare, else those its container declares; a stream that declares
// none is taken as limited range, BT.709 when it is at least 720 rows high and BT.601 below.
#include "tools/zqhost/image_files/movies/movie_reader.h"

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/movies/av_support.h"
#include "tools/zqhost/image_files/movies/own_planes.h"
#include "tools/zqhost/image_files/movies/packet_index.h"

namespace zqhost::movies {

namespace {

// Frames kept after being decoded on the way to a later one.
constexpr std::size_t kParkedFrames = 8;
// Errors the decoder may give one after another, without taking a packet, before it is given up.
constexpr int kMostErrorsInARow = 64;

// The decoder of a stream: libvpx's for VP9 whose stream says it carries alpha (the native
// decoder drops it), libavcodec's own otherwise.
const AVCodec* DecoderOf(const AVStream& stream) {
    if (stream.codecpar->codec_id == AV_CODEC_ID_VP9) {
        const AVDictionaryEntry* alpha = av_dict_get(stream.metadata, "alpha_mode", nullptr, 0);
        if (alpha != nullptr && std::string(alpha->value) == "1") {
            if (const AVCodec* libvpx = avcodec_find_decoder_by_name("libvpx-vp9")) return libvpx;
        }
    }
    return avcodec_find_decoder(stream.codecpar->codec_id);
}

// "YYYY:MM:DD hh:mm:ss" from a container's "creation_time" ("YYYY-MM-DDThh:mm:ss..."), or "".
std::string DateOfCreation(const AVFormatContext& format) {
    const AVDictionaryEntry* created = av_dict_get(format.metadata, "creation_time", nullptr, 0);
    if (created == nullptr) return {};
    std::string text = created->value;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return {};
    text = text.substr(0, 19);
    text[4] = text[7] = ':';
    text[10] = ' ';
    return text;
}

// Quarter turns clockwise that bring the stream's frames upright, as its display matrix says, as
// ffmpeg and players turn them: 0 for none or an angle that is not a multiple of 90 degrees.
int QuarterTurnsOf(const AVStream& stream) {
    const std::uint8_t* matrix = nullptr;
    std::size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData* data = av_packet_side_data_get(
        stream.codecpar->coded_side_data, stream.codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (data != nullptr) {
        matrix = data->data;
        size = data->size;
    }
#else
    matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) return 0;
    std::int32_t entries[9];
    std::memcpy(entries, matrix, sizeof entries);
    // The matrix turns counter-clockwise; the picture is turned back.
    double degrees = -std::round(av_display_rotation_get(entries));
    if (std::isnan(degrees)) return 0;
    degrees -= 360 * std::floor(degrees / 360 + 0.9 / 360);
    for (int turns = 1; turns <= 3; ++turns) {
        if (std::abs(degrees - 90.0 * turns) < 1) return turns;
    }
    return 0;
}

// Writes the `width` x `height` pixels of `source` (rows `sourceRowBytes` apart) into `target`
// turned clockwise by `turns` quarter turns (1..3): `height` x `width` for an odd number.
template <std::size_t kPixelBytes>
void TurnPixels(const std::uint8_t* source, std::ptrdiff_t sourceRowBytes, std::int32_t width, std::int32_t height,
                int turns, std::uint8_t* target, std::ptrdiff_t targetRowBytes) {
    const std::int32_t outWidth = turns == 2 ? width : height;
    const std::int32_t outHeight = turns == 2 ? height : width;
    constexpr auto kStep = static_cast<std::ptrdiff_t>(kPixelBytes);
    for (std::int32_t y = 0; y < outHeight; ++y) {
        std::uint8_t* out = target + targetRowBytes * y;
        // The source pixel of output (0, y) and the step to that of (x + 1, y).
        const std::uint8_t* in = nullptr;
        std::ptrdiff_t step = 0;
        if (turns == 1) {
            in = source + (height - 1) * sourceRowBytes + y * kStep;
            step = -sourceRowBytes;
        } else if (turns == 2) {
            in = source + (height - 1 - y) * sourceRowBytes + (width - 1) * kStep;
            step = -kStep;
        } else {
            in = source + (width - 1 - y) * kStep;
            step = sourceRowBytes;
        }
        for (std::int32_t x = 0; x < outWidth; ++x) {
            std::memcpy(out + x * kStep, in, kPixelBytes);
            in += step;
        }
    }
}

bool TurnPlane(const std::uint8_t* source, std::ptrdiff_t sourceRowBytes, std::int32_t width, std::int32_t height,
               int pixelBytes, int turns, std::uint8_t* target, std::ptrdiff_t targetRowBytes) {
    switch (pixelBytes) {
        case 1:
            TurnPixels<1>(source, sourceRowBytes, width, height, turns, target, targetRowBytes);
            return true;
        case 2:
            TurnPixels<2>(source, sourceRowBytes, width, height, turns, target, targetRowBytes);
            return true;
        case 4:
            TurnPixels<4>(source, sourceRowBytes, width, height, turns, target, targetRowBytes);
            return true;
        default:
            return false;
    }
}

// `frame` turned clockwise by `turns` quarter turns plane by plane, in its own pixel format, as
// ffmpeg turns frames before converting them (chroma is then interpolated along the axes the
// picture is shown in); null for a format whose planes cannot be turned so: packed, or chroma
// subsampled unlike across and down.
FramePtr TurnedPlanes(const AVFrame& frame, int turns, FramePool& pool) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    constexpr std::uint64_t kNotPlanes = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL;
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 ||
        (descriptor->flags & kNotPlanes) != 0 || descriptor->log2_chroma_w != descriptor->log2_chroma_h) {
        return nullptr;
    }
    int pixelBytes[4] = {};
    bool subsampled[4] = {};
    for (int i = 0; i < descriptor->nb_components; ++i) {
        const AVComponentDescriptor& component = descriptor->comp[i];
        if (pixelBytes[component.plane] != 0 && pixelBytes[component.plane] != component.step) return nullptr;
        pixelBytes[component.plane] = component.step;
        subsampled[component.plane] = subsampled[component.plane] || i == 1 || i == 2;
    }
    const bool across = turns % 2 != 0;
    FramePtr turned = pool.Take(format, across ? frame.height : frame.width, across ? frame.width : frame.height);
    for (int plane = 0; plane < 4; ++plane) {
        if (pixelBytes[plane] == 0) continue;
        const int shift = subsampled[plane] ? descriptor->log2_chroma_w : 0;
        if (!TurnPlane(frame.data[plane], frame.linesize[plane], AV_CEIL_RSHIFT(frame.width, shift),
                       AV_CEIL_RSHIFT(frame.height, shift), pixelBytes[plane], turns, turned->data[plane],
                       turned->linesize[plane])) {
            return nullptr;
        }
    }
    return turned;
}

// Throws FileError when `stream`'s header declares frames of more than `maxPixels` pixels.
void AdmitDeclaredSize(const AVStream& stream, const std::string& label, std::uint64_t maxPixels) {
    const int width = stream.codecpar->width;
    const int height = stream.codecpar->height;
    if (width <= 0 || height <= 0) return;
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= maxPixels) return;
    throw FileError("cannot read " + label + ": it declares " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels, more than --max-pixels " + std::to_string(maxPixels));
}

// Opens `name`, refusing it before its stream information is read (for which libavformat may
// decode a frame) when its video stream declares more than `maxPixels` pixels.
InputPtr OpenDeclaredSize(const std::string& name, const std::string& label, std::uint64_t maxPixels) {
    AVFormatContext* opened = nullptr;
    const int status = avformat_open_input(&opened, name.c_str(), nullptr, nullptr);
    if (status < 0) throw FileError("cannot read " + label + ": " + AvError(status));
    InputPtr format(opened);
    const int best = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best >= 0) AdmitDeclaredSize(*format->streams[best], label, maxPixels);
    ReadStreamInfo(*format, label);
    return format;
}

// The decoder of one movie and where it stands. Used under the source's lock.
class Decoder {
public:
    Decoder(const std::string& name, const std::string& label, const SourceOptions& options) : label_(label) {
        format_ = OpenDeclaredSize(name, label, options.maxPixels);
        stream_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) throw FileError("cannot read " + label + ": no video stream");
        AVStream& stream = *format_->streams[stream_];
        AdmitDeclaredSize(stream, label, options.maxPixels);
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
        }
        OpenCodec(stream);
        // Where the demuxer's time seeking is imprecise (MPEG transport and program streams, whose
        // time stamps may jump), seeks go to a key packet's byte position.
        const int flags = format_->iformat->flags;
        byPosition_ = (flags & AVFMT_TS_DISCONT) != 0 && (flags & AVFMT_NO_BYTE_SEEK) == 0;
        std::optional<PacketIndex> table;
        try {
            table = PacketIndex::FromContainer(*format_, stream_, byPosition_);
        } catch (const FileError& error) {
            throw FileError("cannot read " + label + ": " + error.what());
        }
        index_ = table ? std::move(*table) : PacketIndex::Build(*format_, stream_, byPosition_);
        if (index_.frameCount() == 0) throw FileError("cannot read " + label + ": the movie has no frames");
        turns_ = options.autorotate ? QuarterTurnsOf(stream) : 0;
        timing_ = TimingOf(stream);
        SeekToStart();
        dateTime_ = DateOfCreation(*format_);
    }

    std::int64_t frameCount() const { return index_.frameCount(); }
    const std::string& dateTime() const { return dateTime_; }
    const AVCodecParameters& parameters() const { return *format_->streams[stream_]->codecpar; }
    const MovieTiming& timing() const { return timing_; }
    int quarterTurns() const { return turns_; }

    // Frame `index` (1..count), decoded: the frame whose time stamp is the one the index gives it.
    // Throws FileError when the decoder does not give that frame, naming the damage it met.
    FramePtr Frame(std::int64_t index) {
        if (const auto parked = parked_.find(index); parked != parked_.end()) {
            FramePtr frame = std::move(parked->second);
            parked_.erase(parked);
            return frame;
        }
        damage_ = 0;
        if (index_.timeline() == Timeline::DecodeOrder) return InDecodeOrder(index);
        // From where the decoder stands, else from the frame's key frame, the one before, and
        // the start of the stream.
        int earlier = NeedsSeek(index) ? 0 : -1;
        for (;;) {
            const bool fromStart = earlier >= 0 && SeekFor(index, earlier);
            if (FramePtr frame = DecodeTo(index)) return frame;
            if (damage_ != 0 || fromStart) throw Missing(index);
            ++earlier;
        }
    }

private:
    void OpenCodec(const AVStream& stream) {
        const AVCodec* decoder = DecoderOf(stream);
        if (decoder == nullptr) {
            throw FileError("cannot read " + label_ + ": no decoder for " +
                            avcodec_get_name(stream.codecpar->codec_id));
        }
        codec_.reset(avcodec_alloc_context3(decoder));
        if (!codec_) throw std::bad_alloc();
        int status = avcodec_parameters_to_context(codec_.get(), stream.codecpar);
        SetThreads(*codec_, *decoder);
        framePools_.Attach(*codec_);
        codec_->pkt_timebase = stream.time_base;
        if (status >= 0) status = avcodec_open2(codec_.get(), decoder, nullptr);
        if (status < 0) throw FileError("cannot read " + label_ + ": " + AvError(status));
    }

    MovieTiming TimingOf(AVStream& stream) const {
        MovieTiming timing;
        timing.times = index_.times();
        AVRational base = stream.time_base;
        AVRational rate = av_guess_frame_rate(format_.get(), &stream, nullptr);
        const auto& times = timing.times;
        if ((rate.num <= 0 || rate.den <= 0) && times.size() >= 2 && times[1] > times[0]) {
            rate = av_d2q(1.0 / (static_cast<double>(times[1] - times[0]) * av_q2d(base)), 1'000'000);
        }
        if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
        if (index_.timeline() == Timeline::DecodeOrder) base = av_inv_q(rate);
        timing.timeBaseNumerator = base.num;
        timing.timeBaseDenominator = base.den;
        timing.rateNumerator = rate.num;
        timing.rateDenominator = rate.den;
        // A frame's duration in ticks need not be whole (a millisecond time base at 24 fps): each
        // time is compared with where a constant rate puts it, a tick either way allowed.
        const double step = 1.0 / (av_q2d(rate) * av_q2d(base));
        for (std::size_t i = 1; i < times.size() && timing.constantRate; ++i) {
            const double expected = static_cast<double>(times[0]) + step * static_cast<double>(i);
            timing.constantRate = std::abs(static_cast<double>(times[i]) - expected) <= 1.0;
        }
        const AVCodecParameters& header = *stream.codecpar;
        timing.width = turns_ % 2 == 0 ? header.width : header.height;
        timing.height = turns_ % 2 == 0 ? header.height : header.width;
        timing.deep = DepthOf(static_cast<AVPixelFormat>(header.format)) > 8;
        timing.reading = ReadingMemoryOf(header);
        return timing;
    }

    // True when frame `index` is better reached by a seek than by decoding on: it lies behind
    // the decoder, or a key frame lies between the decoder and it and it is further ahead than
    // the frames kept. Nearer frames are decoded to, the ones on the way kept for the jobs that
    // ask for them next: a seek empties the decoder's threads of the frames they have in hand,
    // so seeking from frame to frame of an all-key-frame movie (ProRes, PNG, FFV1) would decode
    // most frames several times.
    bool NeedsSeek(std::int64_t index) const {
        if (draining_) return true;
        const std::int64_t next = index_.FirstFrameAfter(standsAt_);
        if (index < next) return true;
        if (index - next < static_cast<std::int64_t>(kParkedFrames)) return false;
        const std::optional<std::size_t> start = index_.StartFor(index, 0);
        return start && index_.packet(*start).pts > index_.TimeOf(next);
    }

    // Seeks to the start point `earlier` key frames before frame `index`'s own, or to the start of
    // the stream when there is none; true for the start.
    bool SeekFor(std::int64_t index, int earlier) {
        const std::optional<std::size_t> start = earlier <= 1 ? index_.StartFor(index, earlier) : std::nullopt;
        if (!start) {
            SeekToStart();
            return true;
        }
        if (!SeekToPacket(*start)) {
            SeekToStart();
            return true;
        }
        floor_ = index_.packet(*start).pts;
        standsAt_ = floor_ - 1;
        return false;
    }

    // Places the demuxer at or before packet `index`. False when it cannot.
    bool SeekToPacket(std::size_t index) {
        const IndexedPacket& packet = index_.packet(index);
        int status = -1;
        if (byPosition_) {
            status = av_seek_frame(format_.get(), -1, packet.position, AVSEEK_FLAG_BYTE);
        } else {
            // The earlier of the two times: demuxers seek by one or the other.
            std::int64_t time = packet.pts;
            if (packet.dts != AV_NOPTS_VALUE && packet.dts < time) time = packet.dts;
            status = avformat_seek_file(format_.get(), stream_, INT64_MIN, time, time, 0);
            if (status < 0) status = av_seek_frame(format_.get(), stream_, time, AVSEEK_FLAG_BACKWARD);
        }
        if (status < 0) return false;
        Restart(index);
        return true;
    }

    void SeekToStart() {
        int status = -1;
        if (byPosition_) {
            status = av_seek_frame(format_.get(), -1, 0, AVSEEK_FLAG_BYTE);
        } else {
            const IndexedPacket& first = index_.packet(0);
            std::int64_t time = first.dts != AV_NOPTS_VALUE ? first.dts : first.pts;
            if (time == AV_NOPTS_VALUE) time = 0;
            status = avformat_seek_file(format_.get(), stream_, INT64_MIN, time, time, 0);
            if (status < 0) status = av_seek_frame(format_.get(), stream_, time, AVSEEK_FLAG_BACKWARD);
            if (status < 0) status = av_seek_frame(format_.get(), -1, 0, AVSEEK_FLAG_BYTE);
        }
        if (status < 0) throw FileError("cannot read " + label_ + ": cannot go back to its start: " + AvError(status));
        Restart(0);
        floor_ = INT64_MIN;
        standsAt_ = INT64_MIN;
        decoded_ = 0;
    }

    void Restart(std::size_t landing) {
        if (codec_) avcodec_flush_buffers(codec_.get());
        draining_ = false;
        landing_ = landing;
        previousTime_ = AV_NOPTS_VALUE;
    }

    void Park(std::int64_t index, FramePtr frame) {
        parked_[index] = std::move(frame);
        if (parked_.size() > kParkedFrames) parked_.erase(parked_.begin());
    }

    // Decodes on until frame `index`: the frame, or null when the decoder passes its time or ends
    // without it. Frames shown before the key frame sought to are left out: they may refer to
    // frames before it, which were never decoded.
    FramePtr DecodeTo(std::int64_t index) {
        for (;;) {
            FramePtr frame = DecodeNext();
            if (!frame) return nullptr;
            const std::int64_t time = PresentationTimeOf(*frame);
            if (time == AV_NOPTS_VALUE || time < floor_) continue;
            const std::optional<std::int64_t> number = index_.FrameAt(time);
            if (!number) continue;
            standsAt_ = std::max(standsAt_, time);
            if (*number == index) {
                CheckIntact(*frame, index);
                return frame;
            }
            Park(*number, std::move(frame));
            if (*number > index) return nullptr;
        }
    }

    // Frame `index` of a stream without usable times: the index-th frame decoded from the start.
    FramePtr InDecodeOrder(std::int64_t index) {
        if (index <= decoded_ || draining_) SeekToStart();
        for (;;) {
            FramePtr frame = DecodeNext();
            if (!frame) throw Missing(index);
            if (++decoded_ == index) {
                CheckIntact(*frame, index);
                return frame;
            }
            Park(decoded_, std::move(frame));
        }
    }

    // The time a decoded frame is presented at, in the stream's time base. On a regular grid, a
    // frame whose packet carried no time follows the frame decoded before it by one step.
    std::int64_t PresentationTimeOf(const AVFrame& frame) {
        std::int64_t time = frame.pts;
        if (time == AV_NOPTS_VALUE) {
            if (index_.timeline() == Timeline::RegularGrid) {
                if (previousTime_ != AV_NOPTS_VALUE) time = previousTime_ + index_.step();
            } else {
                time = frame.best_effort_timestamp;
            }
        }
        previousTime_ = time;
        return time;
    }

    void CheckIntact(const AVFrame& frame, std::int64_t index) const {
        if (frame.decode_error_flags == 0 && (frame.flags & AV_FRAME_FLAG_CORRUPT) == 0) return;
        throw FileError("cannot read " + FrameLabel(index) + ": damaged: " +
                        (damage_ != 0 ? AvError(damage_) : std::string("the decoder found errors in it")));
    }

    FileError Missing(std::int64_t index) const {
        if (damage_ != 0) return FileError("cannot read " + FrameLabel(index) + ": damaged: " + AvError(damage_));
        return FileError("cannot read " + FrameLabel(index) + ": not found: the decoder gives no frame at its time");
    }

    std::string FrameLabel(std::int64_t index) const { return label_ + " frame " + std::to_string(index); }

    // An error of the demuxer or decoder on one packet: the frames of other packets may still be
    // had, and the frame that was not is reported damaged with it.
    // libav's ENOMEM counts as damage too: a damaged frame header asks it for more than it will
    // allocate (av_malloc refuses what its limit does not allow).
    void NoteDamage(int code) {
        damage_ = code;
        // The decoder may have dropped a frame: the next frame without a time of its own cannot
        // be counted on from the one before.
        previousTime_ = AV_NOPTS_VALUE;
    }

    // The first packet read after a seek: a demuxer that landed after the key packet it was
    // sent to is sent to the start.
    bool LandedInTime(const AVPacket& packet) {
        if (!landing_) return true;
        const std::size_t landing = *landing_;
        landing_.reset();
        const std::optional<std::size_t> at = index_.PacketAt(packet.pos);
        if (!at || *at <= landing) return true;
        if (landing == 0) throw FileError("cannot read " + label_ + ": cannot go back to its start");
        SeekToStart();
        return false;
    }

    // The next frame the decoder gives, or null at the end of the stream.
    FramePtr DecodeNext() {
        FramePtr frame = NewFrame();
        PacketPtr packet = NewPacket();
        for (int errors = 0;;) {
            const int received = avcodec_receive_frame(codec_.get(), frame.get());
            if (received == 0) return frame;
            if (received == AVERROR_EOF) return nullptr;
            if (received != AVERROR(EAGAIN)) {
                NoteDamage(received);
                if (++errors > kMostErrorsInARow) throw FileError("cannot read " + label_ + ": " + AvError(received));
                continue;
            }
            errors = 0;
            if (draining_) return nullptr;
            const int read = av_read_frame(format_.get(), packet.get());
            if (read < 0) {
                if (read != AVERROR_EOF) NoteDamage(read);
                avcodec_send_packet(codec_.get(), nullptr);
                draining_ = true;
                continue;
            }
            if (packet->stream_index == stream_ && LandedInTime(*packet)) {
                const int sent = avcodec_send_packet(codec_.get(), packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) NoteDamage(sent);
            }
            av_packet_unref(packet.get());
        }
    }

    std::string label_;
    InputPtr format_;
    DecoderFramePools framePools_;  // before codec_, which takes frames from it until freed
    CodecPtr codec_;
    int stream_ = -1;
    bool byPosition_ = false;
    PacketIndex index_;
    MovieTiming timing_;
    int turns_ = 0;
    bool draining_ = false;
    std::optional<std::size_t> landing_;          // the packet a seek was sent to, until the first is read
    std::int64_t floor_ = INT64_MIN;              // frames shown before this time are not trusted
    std::int64_t standsAt_ = INT64_MIN;           // the time of the latest frame decoded
    std::int64_t decoded_ = 0;                    // frames decoded from the start (DecodeOrder)
    std::int64_t previousTime_ = AV_NOPTS_VALUE;  // of the frame decoded last
    int damage_ = 0;                              // the last error met while looking for a frame
    std::map<std::int64_t, FramePtr> parked_;
    std::string dateTime_;
};

class MovieSource final : public FrameSource {
public:
    MovieSource(const std::string& name, const SourceOptions& options)
        : FrameSource(Kind::Movie, name), decoder_(name, Quoted(name), options), modified_(ModificationTime(name)) {
        ownPlanes_ = OwnPlanesOf(decoder_.parameters(), decoder_.quarterTurns());
    }

    std::optional<FrameRange> AvailableFrames() const override { return FrameRange{1, decoder_.frameCount()}; }
    bool HasFrame(std::int64_t frame) const override { return frame >= 1 && frame <= decoder_.frameCount(); }
    std::string FrameLabel(std::int64_t frame) const override {
        return Quoted(name()) + " frame " + std::to_string(frame);
    }

    // Decoded under the lock; converted on the calling thread, in one band.
    void ReadRows(std::int64_t frame, RowReceiver& receiver, ReadBuffers& buffers) const override {
        if (!HasFrame(frame)) throw FileError("cannot read " + FrameLabel(frame) + ": no such frame");
        FramePtr decoded;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            decoded = decoder_.Frame(frame);
        }
        Deliver(*decoded, receiver, buffers);
    }

    const MovieTiming* timing() const override { return &decoder_.timing(); }
    std::optional<OwnPlanes> ownPlanes() const override { return ownPlanes_; }

    std::unique_ptr<DecodedFrame> ReadOwnPlanes(std::int64_t frame, const HostRowsFor& target) const override {
        if (!ownPlanes_) return FrameSource::ReadOwnPlanes(frame, target);
        if (!HasFrame(frame)) throw FileError("cannot read " + FrameLabel(frame) + ": no such frame");
        FramePtr decoded;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            decoded = decoder_.Frame(frame);
        }
        const auto layout = static_cast<AVPixelFormat>(decoded->format);
        if (!IsSeparatePlanesYuv(layout)) {
            throw FileError("cannot read " + FrameLabel(frame) + ": its frames change from " + ownPlanes_->layout +
                            " to " + (av_get_pix_fmt_name(layout) ? av_get_pix_fmt_name(layout) : "another layout"));
        }
        Picture shape;
        shape.width = decoded->width;
        shape.height = decoded->height;
        shape.type = DepthOf(layout) > 8 ? SampleType::UInt16 : SampleType::UInt8;
        shape.fileDepth = shape.type == SampleType::UInt16 ? FileDepth::UInt16 : FileDepth::UInt8;
        shape.dateTime = decoder_.dateTime().empty() ? modified_ : decoder_.dateTime();
        const YuvDetails yuv = YuvDetailsOf(*decoded, decoder_.parameters());
        FillHostRows(*decoded, yuv, ownPlanes_->hostFormat, target(shape));
        return std::make_unique<DecodedPlanes>(std::move(decoded), yuv);
    }

private:
    // The host format and layout of a stream kept in its own planes: a YUV layout of separate
    // planes, of a matrix the host has a format of, stored upright.
    static std::optional<OwnPlanes> OwnPlanesOf(const AVCodecParameters& stream, int turns) {
        const auto layout = static_cast<AVPixelFormat>(stream.format);
        if (turns != 0 || !IsSeparatePlanesYuv(layout) || stream.height <= 0) return std::nullopt;
        // The matrix the stream declares, else the one its size suggests (as YuvDetailsOf takes it).
        FramePtr probe = NewFrame();
        probe->format = layout;
        probe->height = stream.height;
        const std::optional<zq::PixelFormatCode> format = HostFormatOf(layout, YuvDetailsOf(*probe, stream));
        if (!format) return std::nullopt;
        return OwnPlanes{*format, av_get_pix_fmt_name(layout)};
    }

    void Deliver(const AVFrame& decoded, RowReceiver& receiver, ReadBuffers& buffers) const {
        const auto format = static_cast<AVPixelFormat>(decoded.format);
        const bool deep = DepthOf(format) > 8;
        const int turns = decoder_.quarterTurns();
        Picture shape;
        shape.width = turns % 2 == 0 ? decoded.width : decoded.height;
        shape.height = turns % 2 == 0 ? decoded.height : decoded.width;
        shape.type = deep ? SampleType::UInt16 : SampleType::UInt8;
        shape.fileDepth = deep ? FileDepth::UInt16 : FileDepth::UInt8;
        shape.dateTime = decoder_.dateTime().empty() ? modified_ : decoder_.dateTime();
        receiver.Start(shape);
        std::uint8_t* target = receiver.PictureRows(0, shape.height);
        const bool inPlace = target != nullptr;
        const AVPixelFormat packed = deep ? AV_PIX_FMT_BGRA64LE : AV_PIX_FMT_BGRA;
        const YuvDetails yuv = YuvDetailsOf(decoded, decoder_.parameters());
        const FramePtr turned = turns != 0 ? TurnedPlanes(decoded, turns, turnedFrames_) : nullptr;
        const AVFrame& source = turned ? *turned : decoded;
        // A frame whose planes cannot be turned is converted as stored, then turned into place.
        const bool turnAfter = turns != 0 && !turned;
        if (!inPlace && !turnAfter && ScalerPool::ConvertsInBands(format, packed)) {
            DeliverInBands(source, packed, yuv, shape, receiver, buffers);
            return;
        }
        if (!inPlace) {
            Reshape(buffers.rows, shape.width, shape.height, shape.type);
            target = buffers.rows.bytes.data();
        }
        const std::size_t pixelBytes = deep ? 8 : 4;
        std::uint8_t* converted = target;
        std::size_t convertedRowBytes = shape.rowBytes();
        if (turnAfter) {
            convertedRowBytes = static_cast<std::size_t>(decoded.width) * pixelBytes;
            buffers.samples.resize(convertedRowBytes * static_cast<std::size_t>(decoded.height));
            converted = buffers.samples.data();
        }
        std::uint8_t* const targetPlanes[4] = {converted, nullptr, nullptr, nullptr};
        const int targetStrides[4] = {static_cast<int>(convertedRowBytes), 0, 0, 0};
        scalers_.Convert(source.width, source.height, format, source.data, source.linesize, packed, targetPlanes,
                         targetStrides, yuv);
        if (turnAfter) {
            const auto rowBytes = static_cast<std::ptrdiff_t>(convertedRowBytes);
            const auto targetRowBytes = static_cast<std::ptrdiff_t>(shape.rowBytes());
            const auto turn = deep ? TurnPixels<8> : TurnPixels<4>;
            turn(converted, rowBytes, decoded.width, decoded.height, turns, target, targetRowBytes);
        }
        if (!inPlace) receiver.Rows(0, buffers.rows);
    }

    // `source` converted into `shape`'s rows of `packed` and handed to `receiver` a band of about
    // a megabyte at a time, so that no whole frame of them is held.
    void DeliverInBands(const AVFrame& source, AVPixelFormat packed, const YuvDetails& yuv, const Picture& shape,
                        RowReceiver& receiver, ReadBuffers& buffers) const {
        const int bandRows =
            static_cast<int>(std::clamp<std::size_t>(kLargeBandBytes / shape.rowBytes(), 1, shape.height));
        Reshape(buffers.rows, shape.width, bandRows, shape.type);
        scalers_.ConvertInBands(source.width, source.height, static_cast<AVPixelFormat>(source.format), source.data,
                                source.linesize, packed, buffers.rows.bytes.data(), static_cast<int>(shape.rowBytes()),
                                bandRows, yuv, [&](int first, int rows) {
                                    if (rows != buffers.rows.height) {
                                        Reshape(buffers.rows, shape.width, rows, shape.type);
                                    }
                                    receiver.Rows(first, buffers.rows);
                                });
    }

    mutable std::mutex mutex_;
    mutable Decoder decoder_;
    mutable ScalerPool scalers_;
    mutable FramePool turnedFrames_;
    std::string modified_;
    std::optional<OwnPlanes> ownPlanes_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenMovieSource(const std::string& name, const SourceOptions& options) {
    return std::make_unique<MovieSource>(name, options);
}

}  // namespace zqhost::movies
