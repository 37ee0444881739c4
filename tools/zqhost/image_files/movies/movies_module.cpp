// zqhost-movies.so: the movie library zqhost loads the first time a movie is opened or written.
#include "tools/zqhost/image_files/movie_library.h"
#include "tools/zqhost/image_files/movies/av_support.h"
#include "tools/zqhost/image_files/movies/movie_reader.h"
#include "tools/zqhost/image_files/movies/movie_writer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace zqhost {

namespace {

class LibavMovieLibrary final : public MovieLibrary {
public:
    // Errors reach the user as zqhost's own one-line messages; libav*'s chatter stays quiet.
    LibavMovieLibrary() { av_log_set_level(AV_LOG_QUIET); }
    std::unique_ptr<FrameSource> OpenMovie(const std::string& name, const SourceOptions& options) const override {
        return movies::OpenMovieSource(name, options);
    }
    std::string WhyNotWritable(const MovieOutputSettings& settings) const override {
        return movies::WhyNotWritable(settings);
    }
    bool KeepsPlanes(const MovieOutputSettings& settings) const override { return movies::KeepsPlanes(settings); }
    MovieMemory WritingMemory(const MovieOutputSettings& settings, std::int32_t width, std::int32_t height,
                              bool deep) const override {
        return movies::WritingMemoryOf(settings, width, height, deep);
    }
    std::unique_ptr<MovieWriter> CreateWriter(const std::string& fileName,
                                              const MovieOutputSettings& settings) const override {
        return movies::CreateMovieWriter(fileName, settings);
    }
};

}  // namespace

}  // namespace zqhost

extern "C" __attribute__((visibility("default"))) const zqhost::MovieLibrary* ZqhostMovieLibrary() {
    static const zqhost::LibavMovieLibrary library;
    return &library;
}
