// Frame N is the movie's N-th frame in presentation order, found by its time stamp: the first
// frame's time plus N - 1 frame durations (the stream's frame rate, in the stream's time base).
// Frames asked for in order are decoded one after another; a frame behind the decoder, or far
// enough ahead that a later key frame lies before it, is reached by seeking to the key frame at
// or before it and decoding forward, so every frame costs about the same wherever it lies.
// Frames decoded on the way to another are kept for a while: the threads of a render ask for
// neighbouring frames in nearly, not exactly, increasing order.
//
// Colour: decoded frames are converted to B G R A, 8 bits for 8-bit streams and 16 bits for
// deeper ones, with every channel the stream carries, alpha included. YUV is converted with the
// matrix and range its frames declare, else those its container declares; a stream that declares
// none is taken as limited range, BT.709 when it is at least 720 rows high and BT.601 below.
#include "tools/zqhost/image_files/movies/movie_reader.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/movies/av_support.h"

namespace zqhost::movies {

namespace {

// Frames kept after being decoded on the way to a later one.
constexpr std::size_t kParkedFrames = 8;
// Without an index to tell where key frames lie, a frame this far ahead is sought rather than
// decoded to.
constexpr std::int64_t kUnindexedSeekDistance = 32;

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

// The decoder of one movie and where it stands. Used under the source's lock.
class Decoder {
public:
    Decoder(const std::string& name, const std::string& label) : label_(label) {
        format_ = OpenInput(name, label);
        stream_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) throw FileError("cannot read " + label + ": no video stream");
        AVStream& stream = *format_->streams[stream_];
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
        }
        OpenCodec(stream);
        const AVRational rate = av_guess_frame_rate(format_.get(), &stream, nullptr);
        if (rate.num > 0 && rate.den > 0) {
            rate_ = rate;
            timeBase_ = stream.time_base;
            frameDuration_ = av_rescale_q(1, av_inv_q(rate), stream.time_base);
        }
        frameCount_ = stream.nb_frames > 0 ? stream.nb_frames : CountPackets();
        FramePtr first = DecodeNext();
        if (!first) throw FileError("cannot read " + label + ": the movie has no frames");
        firstTime_ = first->best_effort_timestamp;
        timed_ = firstTime_ != AV_NOPTS_VALUE && frameDuration_ > 0;
        lastIndex_ = 1;
        parked_.emplace(1, std::move(first));
        dateTime_ = DateOfCreation(*format_);
    }

    std::int64_t frameCount() const { return frameCount_; }
    const std::string& dateTime() const { return dateTime_; }
    const AVCodecParameters& parameters() const { return *format_->streams[stream_]->codecpar; }

    // Frame `index` (1..count), decoded. Throws FileError.
    FramePtr Frame(std::int64_t index) {
        if (const auto parked = parked_.find(index); parked != parked_.end()) {
            FramePtr frame = std::move(parked->second);
            parked_.erase(parked);
            return frame;
        }
        if (index <= lastIndex_ || SeekPays(index)) Seek(index);
        bool fromStart = false;
        for (;;) {
            FramePtr frame = DecodeNext();
            if (!frame)
                throw FileError("cannot read " + label_ + " frame " + std::to_string(index) +
                                ": the movie ends before it");
            lastIndex_ = IndexOf(*frame);
            if (lastIndex_ == index) return frame;
            if (lastIndex_ > index) {
                // The seek landed past the frame (a key frame index that is wrong): from the start.
                if (fromStart)
                    throw FileError("cannot read " + label_ + " frame " + std::to_string(index) + ": not found");
                SeekToStart();
                fromStart = true;
                continue;
            }
            Park(lastIndex_, std::move(frame));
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
        codec_->pkt_timebase = stream.time_base;
        if (status >= 0) status = avcodec_open2(codec_.get(), decoder, nullptr);
        if (status < 0) throw FileError("cannot read " + label_ + ": " + AvError(status));
    }

    // The frames of a container that does not say: its stream's packets, counted once.
    std::int64_t CountPackets() {
        PacketPtr packet = NewPacket();
        std::int64_t count = 0;
        while (av_read_frame(format_.get(), packet.get()) >= 0) {
            if (packet->stream_index == stream_) ++count;
            av_packet_unref(packet.get());
        }
        SeekToStart();
        return count;
    }

    std::int64_t IndexOf(const AVFrame& frame) const {
        if (!timed_ || frame.best_effort_timestamp == AV_NOPTS_VALUE) return lastIndex_ + 1;
        // In exact fractions: a millisecond time base does not hold a 24 fps frame's duration.
        const double steps =
            static_cast<double>(frame.best_effort_timestamp - firstTime_) * av_q2d(timeBase_) * av_q2d(rate_);
        return static_cast<std::int64_t>(std::llround(steps)) + 1;
    }

    std::int64_t TimeOf(std::int64_t index) const {
        return firstTime_ + av_rescale_q(index - 1, av_inv_q(rate_), timeBase_);
    }

    // True when frame `index`, ahead of the decoder, is better reached by a seek: a key frame lies
    // between the decoder and it, and it is further ahead than the frames kept. Nearer frames are
    // decoded to, the ones on the way kept for the jobs that ask for them next: a seek empties the
    // decoder's threads of the frames they have in hand, so seeking from frame to frame of an
    // all-key-frame movie (ProRes, PNG, FFV1) would decode most frames several times.
    bool SeekPays(std::int64_t index) const {
        if (!timed_ || index - lastIndex_ <= static_cast<std::int64_t>(kParkedFrames)) return false;
        AVStream* stream = format_->streams[stream_];
        const int entry = av_index_search_timestamp(stream, TimeOf(index), AVSEEK_FLAG_BACKWARD);
        if (entry < 0) return index - lastIndex_ > kUnindexedSeekDistance;
        const AVIndexEntry* key = avformat_index_get_entry(stream, entry);
        return key != nullptr && key->timestamp > TimeOf(lastIndex_ + 1);
    }

    void Seek(std::int64_t index) {
        if (!timed_ || index == 1) {
            SeekToStart();
            return;
        }
        if (av_seek_frame(format_.get(), stream_, TimeOf(index), AVSEEK_FLAG_BACKWARD) < 0) {
            SeekToStart();
            return;
        }
        Restart(-1);
    }

    void SeekToStart() {
        const AVStream* stream = format_->streams[stream_];
        const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        int status = av_seek_frame(format_.get(), stream_, start, AVSEEK_FLAG_BACKWARD);
        if (status < 0) status = av_seek_frame(format_.get(), stream_, start, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
        if (status < 0) throw FileError("cannot read " + label_ + ": cannot go back to its start: " + AvError(status));
        Restart(0);
    }

    void Restart(std::int64_t lastIndex) {
        if (codec_) avcodec_flush_buffers(codec_.get());
        draining_ = false;
        lastIndex_ = lastIndex;
    }

    void Park(std::int64_t index, FramePtr frame) {
        parked_[index] = std::move(frame);
        if (parked_.size() > kParkedFrames) parked_.erase(parked_.begin());
    }

    // The next frame the decoder gives, or null at the end of the stream.
    FramePtr DecodeNext() {
        FramePtr frame = NewFrame();
        PacketPtr packet = NewPacket();
        for (;;) {
            const int received = avcodec_receive_frame(codec_.get(), frame.get());
            if (received == 0) return frame;
            if (received == AVERROR_EOF) return nullptr;
            if (received != AVERROR(EAGAIN)) throw FileError("cannot read " + label_ + ": " + AvError(received));
            if (draining_) return nullptr;
            const int read = av_read_frame(format_.get(), packet.get());
            if (read < 0) {
                avcodec_send_packet(codec_.get(), nullptr);
                draining_ = true;
                continue;
            }
            if (packet->stream_index == stream_) {
                const int sent = avcodec_send_packet(codec_.get(), packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                    av_packet_unref(packet.get());
                    throw FileError("cannot read " + label_ + ": " + AvError(sent));
                }
            }
            av_packet_unref(packet.get());
        }
    }

    std::string label_;
    InputPtr format_;
    CodecPtr codec_;
    int stream_ = -1;
    std::int64_t frameDuration_ = 0;  // in the stream's time base, rounded: 0 when the rate is unknown
    AVRational rate_{0, 1};
    AVRational timeBase_{0, 1};
    std::int64_t frameCount_ = 0;
    std::int64_t firstTime_ = 0;
    bool timed_ = false;
    bool draining_ = false;
    std::int64_t lastIndex_ = 0;  // the index of the frame last decoded; -1 after a seek
    std::map<std::int64_t, FramePtr> parked_;
    std::string dateTime_;
};

class MovieSource final : public FrameSource {
public:
    explicit MovieSource(const std::string& name)
        : FrameSource(Kind::Movie, name), decoder_(name, Quoted(name)), modified_(ModificationTime(name)) {}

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

private:
    void Deliver(const AVFrame& decoded, RowReceiver& receiver, ReadBuffers& buffers) const {
        const auto format = static_cast<AVPixelFormat>(decoded.format);
        const bool deep = DepthOf(format) > 8;
        Picture shape;
        shape.width = decoded.width;
        shape.height = decoded.height;
        shape.type = deep ? SampleType::UInt16 : SampleType::UInt8;
        shape.fileDepth = deep ? FileDepth::UInt16 : FileDepth::UInt8;
        shape.dateTime = decoder_.dateTime().empty() ? modified_ : decoder_.dateTime();
        receiver.Start(shape);
        std::uint8_t* target = receiver.PictureRows(0, shape.height);
        const bool inPlace = target != nullptr;
        if (!inPlace) {
            Reshape(buffers.rows, shape.width, shape.height, shape.type);
            target = buffers.rows.bytes.data();
        }
        std::uint8_t* const targetPlanes[4] = {target, nullptr, nullptr, nullptr};
        const int targetStrides[4] = {static_cast<int>(shape.rowBytes()), 0, 0, 0};
        scalers_.Convert(shape.width, shape.height, format, decoded.data, decoded.linesize,
                         deep ? AV_PIX_FMT_BGRA64LE : AV_PIX_FMT_BGRA, targetPlanes, targetStrides,
                         YuvDetailsOf(decoded, decoder_.parameters()));
        if (!inPlace) receiver.Rows(0, buffers.rows);
    }

    mutable std::mutex mutex_;
    mutable Decoder decoder_;
    mutable ScalerPool scalers_;
    std::string modified_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenMovieSource(const std::string& name) { return std::make_unique<MovieSource>(name); }

}  // namespace zqhost::movies
