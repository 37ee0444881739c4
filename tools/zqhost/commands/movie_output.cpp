/*
 * Parks frames in `waiting_` under one mutex and lets one thread at a time drain those due, with
 * the mutex let go during each encode so that other threads can go on parking.
 */
#include "tools/zqhost/commands/movie_output.h"

namespace zqhost {

OrderedMovie::OrderedMovie(std::unique_ptr<MovieWriter> writer, std::size_t window)
    : writer_(std::move(writer)), window_(window < 1 ? 1 : window) {}

void OrderedMovie::Hand(std::size_t index, const Picture& picture) { Hand(index, writer_->Prepare(picture)); }

void OrderedMovie::Hand(std::size_t index, std::unique_ptr<MovieFrame> frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With `next_` at 5 and a window of 3, frames 5 to 7 enter and 8 waits until 5 is written.
    changed_.wait(lock, [&] { return aborted_ || index < next_ + window_; });
    if (aborted_) throw MovieAborted();
    waiting_.emplace(index, std::move(frame));
    if (writing_) return;  // the thread encoding takes this frame on when it is due
    writing_ = true;
    for (auto due = waiting_.find(next_); due != waiting_.end(); due = waiting_.find(next_)) {
        std::unique_ptr<MovieFrame> next = std::move(due->second);
        waiting_.erase(due);
        lock.unlock();
        try {
            writer_->Write(std::move(next));
        } catch (...) {
            lock.lock();
            writing_ = false;
            aborted_ = true;
            changed_.notify_all();
            throw;
        }
        lock.lock();
        ++next_;
        changed_.notify_all();
    }
    // The mutex has been held since the lookup that found nothing due, so a thread parking a frame
    // later sees `writing_` false and drains it itself.
    writing_ = false;
}

void OrderedMovie::Abort() {
    const std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    changed_.notify_all();
}

void OrderedMovie::Finish() { writer_->Finish(); }

}  // namespace zqhost
