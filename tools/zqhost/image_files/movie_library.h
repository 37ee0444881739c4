// Movies in and out through libavformat and libavcodec, in a module of its own beside zqhost
// (zqhost-movies.so), loaded the first time a movie is opened or written, so that a render of
// stills pays neither the libraries' start-up nor their memory.
//
// The module and zqhost are built together, so the interface is an ordinary C++ class; the
// module throws FileError like the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/zqhost/image_files/image_io.h"

namespace zqhost {

// A frame rate as a fraction of whole numbers, frames per second.
struct FrameRate {
    int numerator = 25;
    int denominator = 1;
};

// What a movie output is to be: its container (from the name's extension), codec and timing.
struct MovieOutputSettings {
    std::string finalName;  // the name the movie ends up under: its extension names the container
    std::string codec;      // "prores", "qtrle", "png", "ffv1", "utvideo", "vp9", or empty for the container's own
    // A movie plate, whose frame rate and time base the output keeps and whose audio streams are
    // copied (when `copyAudio`) for the span of `firstFrame`..`firstFrame + frameCount - 1`.
    std::string plateMovie;
    std::int64_t firstFrame = 1;
    std::int64_t frameCount = 0;
    bool copyAudio = true;
    FrameRate rate;  // for a plate that is not a movie
    // A movie plate's presentation time of every frame rendered, in ticks of `timeBase` (seconds,
    // as a fraction): the output's frames keep them, counted from the first, so that a plate of
    // variable rate keeps its timing. Empty for other plates, whose frames follow at `rate`.
    std::vector<std::int64_t> frameTimes;
    FrameRate timeBase{1, 25};
    // The layout of a YUV movie plate whose own Y, U and V planes the output keeps (libav*'s
    // name, "yuva444p12le"), its frames prepared by PrepareOwnPlanes; empty when every frame is
    // prepared from RGB.
    std::string plateLayout;
};

// A keyed frame made ready for the encoder; made on any thread.
class MovieFrame {
public:
    virtual ~MovieFrame() = default;
};

// Writes one movie, frame after frame, into the file it was made for.
class MovieWriter {
public:
    virtual ~MovieWriter() = default;
    // Converts `picture` (B G R A, 8 or 16 bits) into the encoder's pixel format. Thread-safe.
    virtual std::unique_ptr<MovieFrame> Prepare(const Picture& picture) const = 0;
    // Only for settings with a plateLayout: a frame of the plate's own Y, U and V planes, as
    // `plate` holds them, and of the alpha of `keyed`, the effect's output in the host format
    // `format` (the plate's ownPlanes() format). The planes are shared, not copied, when the
    // codec takes the plate's layout; converted to the codec's depth otherwise. Thread-safe.
    virtual std::unique_ptr<MovieFrame> PrepareOwnPlanes(const DecodedFrame& plate, const HostRows& keyed,
                                                         zq::PixelFormatCode format) const = 0;
    // Encodes the next frame; called in frame order, one call at a time. Throws FileError.
    virtual void Write(std::unique_ptr<MovieFrame> frame) = 0;
    // Ends the movie: drains the encoder, copies the rest of the audio, writes the trailer.
    virtual void Finish() = 0;
};

class MovieLibrary {
public:
    // The movie `name`, frames numbered from 1 in the order the stream presents them, opened as
    // `options` say. Throws FileError when it is not a movie with a video stream zqhost can
    // decode, or declares frames larger than `options.maxPixels`.
    virtual std::unique_ptr<FrameSource> OpenMovie(const std::string& name, const SourceOptions& options) const = 0;
    // Why a movie of `settings` cannot be written with alpha (container and codec), or "" when
    // it can.
    virtual std::string WhyNotWritable(const MovieOutputSettings& settings) const = 0;
    // True when the codec of `settings` holds, with alpha, `settings.plateLayout`'s Y, U and V
    // planes as they are: the same chroma layout, at the plate's depth or the nearest it has.
    virtual bool KeepsPlanes(const MovieOutputSettings& settings) const = 0;
    // The memory writing a movie of `settings` takes, its frames `width` x `height` and 16-bit
    // when `deep`.
    virtual MovieMemory WritingMemory(const MovieOutputSettings& settings, std::int32_t width, std::int32_t height,
                                      bool deep) const = 0;
    // A writer of a movie of `settings` into `fileName` (a temporary beside the final name, with
    // its extension). Throws FileError.
    virtual std::unique_ptr<MovieWriter> CreateWriter(const std::string& fileName,
                                                      const MovieOutputSettings& settings) const = 0;

protected:
    ~MovieLibrary() = default;
};

// The module's file name, and the function it exports: `const MovieLibrary* ZqhostMovieLibrary()`.
inline constexpr const char* kMovieLibraryFile = "zqhost-movies.so";
inline constexpr const char* kMovieLibraryEntry = "ZqhostMovieLibrary";

// True when `name`'s extension is one of a movie container (.mov .mp4 .m4v .mkv .webm .avi .mxf
// and a few more), case aside. Such files are read and written as movies, every other as images.
bool IsMovieName(const std::string& name);

// The library, loaded on first use from the folder of the running program. Thread-safe. Throws
// FileError when it cannot be loaded.
const MovieLibrary& LoadedMovieLibrary();

}  // namespace zqhost
