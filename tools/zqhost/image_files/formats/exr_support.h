// What zqhost's OpenEXR reader and writer share: OpenEXR's thread pool, sized to the threads a
// file may use, and the compressions by OpenImageIO's names.
#pragma once

#include <OpenEXR/ImfCompression.h>

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zqhost {

// Held while a file is read or written: OpenEXR's one pool of threads for the process, sized
// before the first use and whenever the threads a file may use changed, never while another file
// uses it (resizing a pool in use breaks it). Every core when a file may use more than one
// thread, else none, so that each file is decoded on its own job's thread rather than every job
// queueing on one worker.
class ExrPoolUse {
public:
    ExrPoolUse();
    // The threads OpenEXR may give this file: 0 for the calling thread alone.
    int fileThreads() const { return fileThreads_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    int fileThreads_ = 0;
};

// The compression OpenImageIO names `name` ("zip", "piz", "dwaa", ...), or nothing.
std::optional<Imf::Compression> ExrCompressionNamed(std::string_view name);
// OpenImageIO's name of `compression`.
std::string ExrCompressionName(Imf::Compression compression);

}  // namespace zqhost
