// Admission of a frame before its memory is taken: a file may declare any size, and a few
// kilobytes must not make zqhost ask for gigabytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tools/zqhost/image_files/frames.h"

namespace zqhost {

// There was not memory enough for a frame; the message names the frame and the bytes asked for.
class OutOfMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws FileError naming `label` when `shape` has more than `maxPixels` pixels.
void AdmitFrameSize(const Picture& shape, std::uint64_t maxPixels, const std::string& label);

// The OutOfMemory error of `label`, a frame of `shape` whose image takes `bytes`.
OutOfMemory FrameOutOfMemory(const std::string& label, const Picture& shape, std::uint64_t bytes);

}  // namespace zqhost
