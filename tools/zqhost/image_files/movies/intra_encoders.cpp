#include "tools/zqhost/image_files/movies/intra_encoders.h"

#include <algorithm>
#include <system_error>

namespace zqhost::movies {

namespace {

// Slice threads of each context: prores_ks codes a 1080p 4444 frame in 0.16 s on one thread and
// 0.062 s on four, for the same CPU, but spends 0.03 s of it on one thread however many it has.
constexpr int kSliceThreadsEach = 4;
// Contexts: one for every two CPUs, so that their threads outnumber the CPUs twice over and keep
// them busy while each context codes the part of a frame done on one thread (on 15 CPUs, 8
// contexts of 4 threads keyed 240 frames of 1080p into ProRes in 3.2-3.3 s, 10 of 3 the same, 6
// of 5 in 3.4 s, 5 of 6 in 3.5 s), and never more than a bound: each holds a frame, its packet
// and a buffer for the largest packet it may code (36 MB for 1080p 4444), zeroed when it starts.
constexpr int kMostContexts = 12;

}  // namespace

EncoderSpread SpreadOf(const AVCodec& encoder, unsigned cpus) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(encoder.id);
    const bool intra = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    const int capabilities = encoder.capabilities;
    const bool spreads = intra && (capabilities & AV_CODEC_CAP_SLICE_THREADS) != 0 &&
                         (capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0 && (capabilities & AV_CODEC_CAP_DELAY) == 0;
    EncoderSpread spread;
    if (!spreads || cpus < 2) return spread;
    spread.threadsEach = std::min(kSliceThreadsEach, static_cast<int>(cpus));
    spread.contexts = std::clamp(static_cast<int>((cpus + 1) / 2), 2, kMostContexts);
    return spread;
}

IntraEncoders::IntraEncoders(std::vector<CodecPtr> contexts, std::string label, PacketSink sink)
    : contexts_(std::move(contexts)), label_(std::move(label)), sink_(std::move(sink)) {
    try {
        for (CodecPtr& context : contexts_) threads_.emplace_back([this, &context] { Work(*context); });
    } catch (const std::system_error&) {
        // The threads started code every frame, if there is one.
        if (threads_.empty()) throw;
    }
}

IntraEncoders::~IntraEncoders() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        changed_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
}

void IntraEncoders::Send(FramePtr frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || waiting_.size() < kFramesWaiting; });
    if (failure_) std::rethrow_exception(failure_);
    waiting_.emplace_back(sent_++, std::move(frame));
    changed_.notify_all();
}

void IntraEncoders::Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || delivered_ == sent_; });
    if (failure_) std::rethrow_exception(failure_);
}

void IntraEncoders::Work(AVCodecContext& context) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || failure_ || !waiting_.empty(); });
        if (failure_ || waiting_.empty()) return;
        auto [index, frame] = std::move(waiting_.front());
        waiting_.pop_front();
        changed_.notify_all();
        lock.unlock();
        Coded coded;
        std::exception_ptr failure;
        try {
            EncodeFrame(context, frame.get(), label_, [&](PacketPtr packet) { coded.push_back(std::move(packet)); });
        } catch (...) {
            failure = std::current_exception();
        }
        frame.reset();  // back to its pool before this thread waits
        lock.lock();
        if (failure) {
            Fail(failure);
            return;
        }
        Deliver(index, std::move(coded), lock);
    }
}

void IntraEncoders::Deliver(std::int64_t index, Coded coded, std::unique_lock<std::mutex>& lock) {
    early_.emplace(index, std::move(coded));
    if (delivering_) return;  // the thread at it takes this frame on when it is due
    delivering_ = true;
    for (auto due = early_.find(delivered_); due != early_.end() && !failure_; due = early_.find(delivered_)) {
        Coded next = std::move(due->second);
        early_.erase(due);
        lock.unlock();
        std::exception_ptr failure;
        try {
            for (const PacketPtr& packet : next) sink_(*packet);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) Fail(failure);
        ++delivered_;
        changed_.notify_all();
    }
    delivering_ = false;
}

void IntraEncoders::Fail(std::exception_ptr failure) {
    if (!failure_) failure_ = std::move(failure);
    changed_.notify_all();
}

}  // namespace zqhost::movies
