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
// The memory a render holds for writing a movie of `settings`, frames of `width` x `height`, 16-bit
// when `deep`: beside the jobs (the encoder's frames and packets, frames waiting their turn) and
// for each job (its keyed frame and the conversion into the codec's format).
MovieMemory WritingMemoryOf(const MovieOutputSettings& settings, int width, int height, bool deep);
std::unique_ptr<MovieWriter> CreateMovieWriter(const std::string& fileName, const MovieOutputSettings& settings);

}  // namespace zqhost::movies
