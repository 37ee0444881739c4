// A movie output fed by several rendering threads: frames are keyed in parallel, made ready for
// the encoder on the thread that keyed them, and encoded strictly in frame order, one at a time,
// by whichever thread holds the next frame due. A frame that runs ahead of the next one due by
// more than the window waits, so that at most the window's frames are held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tools/zqhost/image_files/movie_library.h"

namespace zqhost {

// A frame was not handed on because an earlier one failed.
class MovieAborted : public std::runtime_error {
public:
    MovieAborted() : std::runtime_error("the movie was abandoned after an earlier frame failed") {}
};

class OrderedMovie {
public:
    OrderedMovie(std::unique_ptr<MovieWriter> writer, std::size_t window);

    // Hands over frame `index` (0 for the first frame of the render). Throws FileError from the
    // encoder, or MovieAborted after Abort.
    void Hand(std::size_t index, const Picture& picture);
    // The same for a frame already made ready for the encoder through writer().
    void Hand(std::size_t index, std::unique_ptr<MovieFrame> frame);
    const MovieWriter& writer() const { return *writer_; }
    // Wakes every waiting thread, which then throws MovieAborted: an earlier frame failed.
    void Abort();
    // After every frame has been handed over: ends the movie.
    void Finish();

private:
    std::unique_ptr<MovieWriter> writer_;
    const std::size_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::size_t, std::unique_ptr<MovieFrame>> waiting_;
    std::size_t next_ = 0;  // the index of the next frame to encode
    bool writing_ = false;  // a thread is encoding
    bool aborted_ = false;
};

}  // namespace zqhost
