// Movies read through libavformat and libavcodec: one decoder per movie, shared by every
// rendering thread under a lock, decoding forward as a render walks the frames and seeking to the
// key frame before a frame asked for out of that order.
#pragma once

#include <memory>
#include <string>

#include "tools/zqhost/image_files/image_io.h"

namespace zqhost::movies {

// The movie `name`, frames numbered from 1 in the order the stream presents them. Throws FileError.
std::unique_ptr<FrameSource> OpenMovieSource(const std::string& name, const SourceOptions& options);

}  // namespace zqhost::movies
