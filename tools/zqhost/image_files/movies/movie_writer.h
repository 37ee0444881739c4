// Movies written through libavcodec and libavformat, always with alpha: the container is named by
// the output's extension, the codec by --codec or the container's own (.mov ProRes 4444, .mkv
// FFV1, .webm VP9, .avi FFV1).
#pragma once

#include <memory>
#include <string>

#include "tools/zqhost/image_files/movie_library.h"

namespace zqhost::movies {

std::string WhyNotWritable(const MovieOutputSettings& settings);
bool KeepsPlanes(const MovieOutputSettings& settings);
std::unique_ptr<MovieWriter> CreateMovieWriter(const std::string& fileName, const MovieOutputSettings& settings);

}  // namespace zqhost::movies
