// The packet index of a movie's video stream, from packets as demuxers give them: which frames
// are presented, in which order, at which times, and where a decoder starts for each.
#include "tools/zqhost/image_files/movies/packet_index.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zqhost::movies::IndexedPacket;
using zqhost::movies::PacketIndex;
using zqhost::movies::Timeline;

constexpr std::int64_t kNone = AV_NOPTS_VALUE;

IndexedPacket Packet(std::int64_t pts, std::int64_t dts, bool key = false, bool discarded = false,
                     std::int64_t position = -1) {
    IndexedPacket packet;
    packet.pts = pts;
    packet.dts = dts;
    packet.key = key;
    packet.discarded = discarded;
    packet.position = position;
    return packet;
}

std::vector<std::int64_t> Times(const PacketIndex& index) { return index.times(); }

// B-frames: packets in decoding order, frames numbered in presentation order; an open GOP's
// leading frames (shown before the key frame they follow) start from the key frame before.
TEST(PacketIndex, NumbersFramesInPresentationOrderAndStartsLeadingFramesAtTheKeyFrameBefore) {
    // Decoding order I0 P3 B1 B2 | I6 B4 B5 P9 B7 B8: B4 and B5 lead the second key frame.
    const PacketIndex index =
        PacketIndex::FromPackets({Packet(0, -1, true), Packet(3, 0), Packet(1, 1), Packet(2, 2), Packet(6, 3, true),
                                  Packet(4, 4), Packet(5, 5), Packet(9, 6), Packet(7, 7), Packet(8, 8)},
                                 false);
    EXPECT_EQ(index.timeline(), Timeline::PacketTimes);
    EXPECT_EQ(Times(index), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(index.FrameAt(4), 5);
    EXPECT_FALSE(index.FrameAt(10));
    EXPECT_EQ(index.FirstFrameAfter(4), 6);
    EXPECT_EQ(index.StartFor(5, 0), 0u);  // time 4: shown before the key frame at 6
    EXPECT_EQ(index.StartFor(7, 0), 4u);  // time 6: the key frame itself
    EXPECT_EQ(index.StartFor(10, 0), 4u);
    EXPECT_EQ(index.StartFor(10, 1), 0u);
    EXPECT_FALSE(index.StartFor(10, 2));  // from the start of the stream
}

// An edit list's hidden packets (discarded) and packets before the first key frame are decoded,
// never presented or counted.
TEST(PacketIndex, LeavesOutDiscardedPacketsAndThoseBeforeTheFirstKeyFrame) {
    const PacketIndex cut = PacketIndex::FromPackets(
        {Packet(-2, -3, true, true), Packet(1, -2), Packet(-1, -1, false, true), Packet(0, 0), Packet(2, 1)}, false);
    EXPECT_EQ(Times(cut), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(cut.StartFor(1, 0), 0u);  // the hidden key frame is where decoding starts
    const PacketIndex joined =
        PacketIndex::FromPackets({Packet(5, 5), Packet(6, 6), Packet(10, 7, true), Packet(8, 8), Packet(9, 9)}, false);
    EXPECT_EQ(Times(joined), (std::vector<std::int64_t>{10}));
}

// Sought by byte position, only key packets whose position is known are start points; the
// packet at a position is found again.
TEST(PacketIndex, SeeksByPositionOnlyFromKeyPacketsWithOne) {
    const PacketIndex index = PacketIndex::FromPackets(
        {Packet(0, 0, true, false, 100), Packet(1, 1, false, false, 200), Packet(2, 2, true), Packet(3, 3)}, true);
    EXPECT_EQ(index.StartFor(4, 0), 0u);
    EXPECT_EQ(index.PacketAt(200), 1u);
    EXPECT_FALSE(index.PacketAt(300));
    EXPECT_FALSE(index.PacketAt(-1));
}

// A program stream's anchor frames may carry no presentation time: frames then lie on the grid of
// decoding times, from the earliest presentation time given, if every time given lies on it.
TEST(PacketIndex, NumbersFramesWithoutTimesOnTheirRegularGrid) {
    // Decoding order I P B B P, the anchors shown one step after their decoding: I at 10.
    const PacketIndex grid = PacketIndex::FromPackets(
        {Packet(10, 0, true), Packet(kNone, 10), Packet(20, 20), Packet(30, 30), Packet(kNone, 40)}, false);
    EXPECT_EQ(grid.timeline(), Timeline::RegularGrid);
    EXPECT_EQ(Times(grid), (std::vector<std::int64_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(grid.step(), 10);
    const PacketIndex offGrid =
        PacketIndex::FromPackets({Packet(5, 0, true), Packet(kNone, 10), Packet(13, 20)}, false);
    EXPECT_EQ(offGrid.timeline(), Timeline::DecodeOrder);
}

// Without usable times (two frames at one time, times missing off any grid or from the first
// frame) frames are known
// only by their place in decoding order, and every frame is decoded from the start.
TEST(PacketIndex, FallsBackToDecodingOrderWithoutUsableTimes) {
    for (const auto& packets : std::vector<std::vector<IndexedPacket>>{
             {Packet(0, 0, true), Packet(1, 1), Packet(1, 2)},
             {Packet(0, kNone, true), Packet(kNone, kNone), Packet(2, kNone)},
             // AVI with B-frames: the first key frame's presentation time is not given.
             {Packet(kNone, 0, true), Packet(kNone, 1), Packet(2, 2)},
         }) {
        const PacketIndex index = PacketIndex::FromPackets(packets, false);
        EXPECT_EQ(index.timeline(), Timeline::DecodeOrder);
        EXPECT_EQ(index.frameCount(), 3);
        EXPECT_FALSE(index.FrameAt(1));
        EXPECT_FALSE(index.StartFor(3, 0));
    }
}

// Key frames whose times do not rise in decoding order are still found: the last in decoding
// order shown at or before the frame.
TEST(PacketIndex, FindsStartsWhoseTimesAreOutOfOrder) {
    const PacketIndex index = PacketIndex::FromPackets(
        {Packet(0, 0, true), Packet(20, 1, true), Packet(10, 2, true), Packet(30, 3, true)}, false);
    EXPECT_EQ(index.StartFor(2, 0), 2u);  // time 10
    EXPECT_EQ(index.StartFor(3, 0), 2u);  // time 20: key 20 comes before key 10 in decoding order
    EXPECT_EQ(index.StartFor(4, 0), 3u);
}

}  // namespace
