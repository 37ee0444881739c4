/*
 * Turns the packets of one video stream into numbered frames, their presentation times and the
 * packets decoding may start from. The packet list comes either from demuxing the stream or from
 * the container's own sample table, and both routes end in FromPackets, which maps byte positions
 * to packets and then numbers the frames. Numbering settles on one of three timelines, and the
 * later queries depend on that choice. Those queries change nothing: they search the sorted times,
 * the start points and the position map, and subtract or add one where frame numbers, which count
 * from 1, meet vector indices.
 */
#include "tools/zqhost/image_files/movies/packet_index.h"

#include <algorithm>
#include <string_view>

#include "tools/zqhost/image_files/movies/av_support.h"

namespace zqhost::movies {

namespace {

// AV_NOPTS_VALUE is the smallest 64-bit integer, so an untested missing stamp would compare as
// earlier than every real time.
bool Known(std::int64_t time) { return time != AV_NOPTS_VALUE; }

// The packets presented: from the first key packet on (a decoder gives nothing before it), neither
// discarded nor shown before that key frame (an open GOP's leading frames, whose references lie
// before the stream's start).
std::vector<const IndexedPacket*> PresentedPackets(const std::vector<IndexedPacket>& packets) {
    // The result points into `packets`, so that vector must not change while the pointers are in
    // use.
    std::vector<const IndexedPacket*> presented;
    auto first = std::find_if(packets.begin(), packets.end(), [](const IndexedPacket& p) { return p.key; });
    // With no key packet at all, the first packet takes the key packet's place, and its time
    // becomes the lower limit below.
    if (first == packets.end()) first = packets.begin();
    const std::int64_t firstKeyTime = first != packets.end() ? first->pts : AV_NOPTS_VALUE;
    for (auto packet = first; packet != packets.end(); ++packet) {
        if (packet->discarded) continue;
        // Only a non-key packet with a known, earlier time is dropped; one without a time stays
        // and still counts as a frame.
        if (Known(firstKeyTime) && !packet->key && Known(packet->pts) && packet->pts < firstKeyTime) continue;
        presented.push_back(&*packet);
    }
    return presented;
}

// The presentation times of `presented` in order when every one has its own and no two are the
// same, else nothing.
std::optional<std::vector<std::int64_t>> OwnTimes(const std::vector<const IndexedPacket*>& presented) {
    std::vector<std::int64_t> times;
    times.reserve(presented.size());
    for (const IndexedPacket* packet : presented) {
        if (!Known(packet->pts)) return std::nullopt;
        times.push_back(packet->pts);
    }
    // Packets arrive in decoding order, so times 0, 3, 1, 2 become 0, 1, 2, 3 here. Sorting also
    // brings equal times together, which the duplicate test below needs. An empty list passes and
    // gives an empty timeline.
    std::sort(times.begin(), times.end());
    if (std::adjacent_find(times.begin(), times.end()) != times.end()) return std::nullopt;
    return times;
}

// The times of a stream whose decoding times step evenly and whose first frame, a key frame, has
// its presentation time (every frame decoded after it is shown after it, but for an open GOP's
// leading frames, which carry theirs): frame N is shown N - 1 steps after it, when every
// presentation time given lies on that grid, no two on one point; else nothing.
std::optional<std::vector<std::int64_t>> GridTimes(const std::vector<const IndexedPacket*>& presented) {
    if (presented.size() < 2 || !presented[0]->key) return std::nullopt;
    const std::int64_t first = presented[0]->dts;
    const std::int64_t start = presented[0]->pts;
    if (!Known(first) || !Known(start) || !Known(presented[1]->dts)) return std::nullopt;
    // The first two decoding times set the step for all. With decoding times 0, 3600, 7200 and
    // presentation times 3600, none, 10800, the step is 3600, the known times fall on points 0 and
    // 2, and the frames are shown at 3600, 7200 and 10800.
    const std::int64_t step = presented[1]->dts - first;
    if (step <= 0) return std::nullopt;
    for (std::size_t i = 0; i < presented.size(); ++i) {
        const IndexedPacket& packet = *presented[i];
        if (!Known(packet.dts) || packet.dts != first + static_cast<std::int64_t>(i) * step) return std::nullopt;
        // Keeps every offset below from being negative, since the quotient is used as an index
        // into `taken`.
        if (Known(packet.pts) && packet.pts < start) return std::nullopt;
    }
    const auto count = static_cast<std::int64_t>(presented.size());
    std::vector<bool> taken(presented.size(), false);
    for (const IndexedPacket* packet : presented) {
        if (!Known(packet->pts)) continue;
        const std::int64_t offset = packet->pts - start;
        if (offset % step != 0 || offset / step >= count) return std::nullopt;
        // Two packets shown at one time cannot be told apart.
        if (taken[static_cast<std::size_t>(offset / step)]) return std::nullopt;
        taken[static_cast<std::size_t>(offset / step)] = true;
    }
    std::vector<std::int64_t> times(presented.size());
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = start + static_cast<std::int64_t>(i) * step;
    return times;
}

}  // namespace

PacketIndex PacketIndex::Build(AVFormatContext& format, int stream, bool byPosition) {
    std::vector<IndexedPacket> packets;
    PacketPtr packet = NewPacket();
    // An error ends the loop just as the end of the file does, and the packets read so far are
    // kept.
    while (av_read_frame(&format, packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            IndexedPacket entry;
            entry.pts = packet->pts;
            entry.dts = packet->dts;
            entry.position = packet->pos;
            entry.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            entry.discarded = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
            packets.push_back(entry);
        }
        av_packet_unref(packet.get());
    }
    return FromPackets(std::move(packets), byPosition);
}

std::optional<PacketIndex> PacketIndex::FromContainer(AVFormatContext& format, int stream, bool byPosition) {
    constexpr int kPacketsCompared = 4;
    AVStream& video = *format.streams[stream];
    const AVCodecDescriptor* codec = avcodec_descriptor_get(video.codecpar->codec_id);
    // Sample table entries carry a single time stamp, which can serve as the presentation time
    // only when frames are not reordered. This and the other early returns come before any packet
    // is read, so they leave the demuxer where it was.
    if (codec == nullptr || (codec->props & AV_CODEC_PROP_INTRA_ONLY) == 0) return std::nullopt;
    if (std::string_view(format.iformat->name).find("mov") == std::string_view::npos) return std::nullopt;
    // A fragmented movie's table grows as its fragments are read: only a table of every sample the
    // header counts is the whole stream.
    const int count = avformat_index_get_entries_count(&video);
    if (count <= 0 || video.nb_frames != count) return std::nullopt;
    std::vector<IndexedPacket> packets(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(&video, i);
        if (entry == nullptr) return std::nullopt;
        IndexedPacket& packet = packets[static_cast<std::size_t>(i)];
        packet.pts = packet.dts = entry->timestamp;
        packet.position = entry->pos;
        packet.key = (entry->flags & AVINDEX_KEYFRAME) != 0;
        packet.discarded = (entry->flags & AVINDEX_DISCARD_FRAME) != 0;
    }
    // The table is trusted only as far as the demuxer's own packets bear it out.
    PacketPtr packet = NewPacket();
    bool matches = true;
    // `read` advances only on this stream's packets, so interleaved audio does not use up the
    // comparison. A movie of two samples is compared on two.
    for (int read = 0; matches && read < std::min(count, kPacketsCompared);) {
        if (av_read_frame(&format, packet.get()) < 0) {
            matches = false;
            break;
        }
        if (packet->stream_index == stream) {
            const IndexedPacket& entry = packets[static_cast<std::size_t>(read++)];
            const bool discarded = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
            matches = packet->pts == entry.pts && packet->pos == entry.position && discarded == entry.discarded;
        }
        av_packet_unref(packet.get());
    }
    // On a match the demuxer stays just past the packets compared; it is sent back only on a
    // mismatch, so that a Build that follows sees the stream from its start.
    if (matches) return FromPackets(std::move(packets), byPosition);
    if (av_seek_frame(&format, stream, packets.front().dts, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(&format, -1, 0, AVSEEK_FLAG_BYTE) < 0) {
        throw FileError("cannot go back to its start");
    }
    return std::nullopt;
}

PacketIndex PacketIndex::FromPackets(std::vector<IndexedPacket> packets, bool byPosition) {
    PacketIndex index;
    index.packets_ = std::move(packets);
    index.seekByPosition_ = byPosition;
    for (std::size_t i = 0; i < index.packets_.size(); ++i) {
        const std::int64_t position = index.packets_[i].position;
        // Unknown positions are left out, and if two packets share a position, emplace keeps the
        // first.
        if (position >= 0) index.byPosition_.emplace(position, i);
    }
    index.NumberFrames();
    return index;
}

// Tries the timelines from most to least exact. It appends to `starts_` without clearing it, so it
// is meant to run once per index.
void PacketIndex::NumberFrames() {
    const std::vector<const IndexedPacket*> presented = PresentedPackets(packets_);
    if (auto own = OwnTimes(presented)) {
        timeline_ = Timeline::PacketTimes;
        times_ = std::move(*own);
    } else if (auto grid = GridTimes(presented)) {
        timeline_ = Timeline::RegularGrid;
        times_ = std::move(*grid);
    } else {
        timeline_ = Timeline::DecodeOrder;
        times_.resize(presented.size());
        for (std::size_t i = 0; i < times_.size(); ++i) times_[i] = static_cast<std::int64_t>(i);
        // Leaves `starts_` empty, as frame counts cannot be compared with packet times.
        return;
    }
    bool keySeen = false;
    // Walks all packets rather than the presented ones, so a discarded key packet can still be a
    // start point for the frames after it.
    for (std::size_t i = 0; i < packets_.size(); ++i) {
        keySeen = keySeen || packets_[i].key;
        if (keySeen && SeekableFrom(packets_[i])) starts_.push_back(i);
    }
    startsInOrder_ = std::is_sorted(starts_.begin(), starts_.end(),
                                    [&](std::size_t a, std::size_t b) { return packets_[a].pts < packets_[b].pts; });
}

bool PacketIndex::SeekableFrom(const IndexedPacket& packet) const {
    // StartFor compares start points by presentation time, so a key packet without one cannot
    // serve.
    if (!packet.key || !Known(packet.pts)) return false;
    return seekByPosition_ ? packet.position >= 0 : Known(packet.dts) || Known(packet.pts);
}

std::int64_t PacketIndex::FirstFrameAfter(std::int64_t time) const {
    if (timeline_ == Timeline::DecodeOrder) return 1;
    // With times 0, 10, 20, a `time` of 10 gives frame 3, and 20 gives 4, one past the last frame.
    return static_cast<std::int64_t>(std::upper_bound(times_.begin(), times_.end(), time) - times_.begin()) + 1;
}

std::optional<std::int64_t> PacketIndex::FrameAt(std::int64_t time) const {
    if (timeline_ == Timeline::DecodeOrder) return std::nullopt;
    const auto found = std::lower_bound(times_.begin(), times_.end(), time);
    if (found == times_.end() || *found != time) return std::nullopt;
    return static_cast<std::int64_t>(found - times_.begin()) + 1;
}

// With start points at 0, 100 and 200 and a frame shown at 150, `earlier` 0 gives the packet at
// 100, 1 the one at 0, and 2 nothing. `frame` must lie in 1..frameCount, because TimeOf does not
// check it.
std::optional<std::size_t> PacketIndex::StartFor(std::int64_t frame, int earlier) const {
    if (timeline_ == Timeline::DecodeOrder) return std::nullopt;
    const std::int64_t time = TimeOf(frame);
    std::optional<std::size_t> last;
    if (startsInOrder_) {
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), time,
                                            [&](std::int64_t t, std::size_t start) { return t < packets_[start].pts; });
        if (after != starts_.begin()) last = static_cast<std::size_t>(after - starts_.begin()) - 1;
    } else {
        // Without presentation order a binary search would not hold, so the scan runs to the end:
        // a later start point may still qualify after one that does not.
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            if (packets_[starts_[i]].pts <= time) last = i;
        }
    }
    if (!last || *last < static_cast<std::size_t>(earlier)) return std::nullopt;
    return starts_[*last - static_cast<std::size_t>(earlier)];
}

std::optional<std::size_t> PacketIndex::PacketAt(std::int64_t position) const {
    if (position < 0) return std::nullopt;
    const auto found = byPosition_.find(position);
    if (found == byPosition_.end()) return std::nullopt;
    return found->second;
}

}  // namespace zqhost::movies
