// Encoders of frames coded alone (prores_ks) run as several encoder contexts, each on a thread of
// its own and on a few slice threads, every one taking the next frame as soon as it is free; their
// packets go to the muxer strictly in frame order.
//
// One context on frame threads codes each frame on one thread, and hands its packets back in
// order, so it waits for the oldest frame while later ones are done. Its last frame takes a whole
// frame's time on one core at the end of a movie, with the other cores idle (a 240-frame 1080p
// ProRes 4444 render spent 0.2 s of its 3.6 s so). A context on slice threads codes a frame on
// several cores but does part of each frame on one alone. Several contexts on a few slice threads
// each keep every core busy, and end the movie in a third of the time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/zqhost/image_files/movies/av_support.h"

namespace zqhost::movies {

// How an encoder of frames coded alone is spread over the CPUs: `contexts` of `threadsEach` slice
// threads. One context (and threadsEach 0) for every other encoder.
struct EncoderSpread {
    int contexts = 1;
    int threadsEach = 0;
};
// The spread for `encoder` on `cpus` CPUs: several contexts when its frames are coded alone, it
// has slice threads and it hands each frame's packet back at once.
EncoderSpread SpreadOf(const AVCodec& encoder, unsigned cpus);

class IntraEncoders {
public:
    // Takes every packet, in frame order, one call at a time; it throws to fail the movie.
    using PacketSink = std::function<void(AVPacket& packet)>;
    // Frames sent that wait for a context: one is at hand when a context finishes a frame, as
    // frames are keyed side by side; more only hold memory, whose first touch costs CPU too (with
    // ten waiting, 1080p into ProRes took about 1 s more CPU and 120 MB more).
    static constexpr std::size_t kFramesWaiting = 2;

    // `contexts` opened encoder contexts, all set up alike; each gets a thread. `label` names the
    // movie in errors. Throws std::system_error when not one thread can be started.
    IntraEncoders(std::vector<CodecPtr> contexts, std::string label, PacketSink sink);
    ~IntraEncoders();
    IntraEncoders(const IntraEncoders&) = delete;
    IntraEncoders& operator=(const IntraEncoders&) = delete;

    // Queues the next frame, waiting while kFramesWaiting wait. Throws what an earlier frame's
    // encoding or sink threw.
    void Send(FramePtr frame);
    // Waits until every frame sent is coded and its packets taken by the sink. Throws as Send
    // does.
    void Finish();

private:
    using Coded = std::vector<PacketPtr>;  // a frame's packets
    void Work(AVCodecContext& context);
    // Files `coded` as frame `index`'s; then, unless another thread is at it, hands the sink every
    // frame's packets that are due, in order. Called and returns with `lock` held.
    void Deliver(std::int64_t index, Coded coded, std::unique_lock<std::mutex>& lock);
    // Keeps the first failure, and wakes every thread. Called with the lock held.
    void Fail(std::exception_ptr failure);

    std::vector<CodecPtr> contexts_;
    std::string label_;
    PacketSink sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::int64_t, FramePtr>> waiting_;  // frames sent, not yet taken
    std::map<std::int64_t, Coded> early_;                    // coded ahead of an earlier frame
    std::int64_t sent_ = 0;                                  // frames sent
    std::int64_t delivered_ = 0;                             // frames whose packets the sink took
    bool delivering_ = false;                                // a thread is in the sink
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace zqhost::movies
