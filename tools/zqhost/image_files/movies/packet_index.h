// The packets of a movie's video stream, read once when the movie is opened (demuxed, not
// decoded): their time stamps, key flags and byte positions. From it come the number of frames,
// the presentation time of each, and the key frame a decoder starts from to reach one.
//
// Frame N is the N-th frame the stream presents: the packets an edit list leaves out (marked
// discarded by the demuxer) and those before the first key frame, which no decoder can give, are
// not counted; the rest are numbered in the order of their presentation times.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zqhost::movies {

// One packet of the video stream.
struct IndexedPacket {
    std::int64_t pts = AV_NOPTS_VALUE;
    std::int64_t dts = AV_NOPTS_VALUE;
    std::int64_t position = -1;  // in bytes from the start of the file; -1 when the demuxer does not say
    bool key = false;
    bool discarded = false;  // decoded for the frames after it, never presented
};

// How a decoded frame is told apart from the others.
enum class Timeline {
    // Every frame presented has a time stamp of its own: a decoded frame is the one of its time.
    PacketTimes,
    // Some packets carry no presentation time (MPEG program streams), but decoding times fall on
    // a regular grid: frame N is presented at the first presentation time plus N - 1 steps.
    RegularGrid,
    // No usable times: frame N is the N-th frame decoded from the start of the stream.
    DecodeOrder,
};

class PacketIndex {
public:
    // Reads `stream`'s packets from the demuxer's position, the start of the file, to its end or
    // its first unreadable packet, and leaves the demuxer there. `byPosition`: seeks go to a key
    // packet's byte position, so only key packets with one are start points.
    static PacketIndex Build(AVFormatContext& format, int stream, bool byPosition);
    // The index of a QuickTime or MP4 movie whose codec never reorders frames (intra-only:
    // ProRes, PNG, FFV1, ...), from the container's own sample table, without reading the frames:
    // each sample is presented at its decoding time. Nothing for another movie, or when the first
    // packets the demuxer reads do not match the table, when the demuxer is sent back to its start.
    // Throws FileError when it cannot go back.
    static std::optional<PacketIndex> FromContainer(AVFormatContext& format, int stream, bool byPosition);
    // As Build, from packets already read in the demuxer's order.
    static PacketIndex FromPackets(std::vector<IndexedPacket> packets, bool byPosition);

    std::int64_t frameCount() const { return static_cast<std::int64_t>(times_.size()); }
    Timeline timeline() const { return timeline_; }
    // The presentation time of frame `frame` (1..frameCount), in the stream's time base; for
    // DecodeOrder, the frame's number less one.
    std::int64_t TimeOf(std::int64_t frame) const { return times_[static_cast<std::size_t>(frame - 1)]; }
    // The time between two frames of a RegularGrid.
    std::int64_t step() const { return times_.size() >= 2 ? times_[1] - times_[0] : 1; }
    // Every frame's presentation time, frame 1's first.
    const std::vector<std::int64_t>& times() const { return times_; }
    // The first frame presented after `time` (frameCount() + 1 when none is).
    std::int64_t FirstFrameAfter(std::int64_t time) const;
    // The frame presented at `time` exactly, or nothing.
    std::optional<std::int64_t> FrameAt(std::int64_t time) const;
    // The key packet to start decoding from for `frame`: the last one in decoding order presented
    // at or before it (a frame shown before its key frame, as after an open GOP's key frame, is
    // reached from the key frame before), `earlier` start points further back. Nothing when the
    // decoder must start at the beginning of the stream.
    std::optional<std::size_t> StartFor(std::int64_t frame, int earlier) const;
    const IndexedPacket& packet(std::size_t index) const { return packets_[index]; }
    std::size_t packetCount() const { return packets_.size(); }
    // The packet at byte `position`, or nothing when none is known to lie there.
    std::optional<std::size_t> PacketAt(std::int64_t position) const;

private:
    void NumberFrames();
    bool SeekableFrom(const IndexedPacket& packet) const;

    std::vector<IndexedPacket> packets_;
    std::vector<std::int64_t> times_;
    std::vector<std::size_t> starts_;  // key packets a decoder may start from, in decoding order
    bool startsInOrder_ = true;        // and in order of presentation too, as in every sane stream
    std::unordered_map<std::int64_t, std::size_t> byPosition_;
    Timeline timeline_ = Timeline::DecodeOrder;
    bool seekByPosition_ = false;
};

}  // namespace zqhost::movies
