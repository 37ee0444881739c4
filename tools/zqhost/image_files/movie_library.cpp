/*
 * Tells movie names from others by their extension and hands out the interface of the movie
 * module, which is loaded once.
 */
#include "tools/zqhost/image_files/movie_library.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "tools/zqhost/image_files/beside_program.h"

namespace zqhost {

namespace {

// Containers of video. Stills (PNG, EXR, TIFF, JPEG, ...) never go to libavformat, whose image
// demuxers would take them too.
constexpr std::array<std::string_view, 15> kMovieExtensions{
    ".mov",  ".mp4", ".m4v",  ".mkv", ".webm", ".avi", ".mxf", ".mpg",
    ".mpeg", ".ts",  ".m2ts", ".flv", ".ogv",  ".nut", ".y4m",
};

}  // namespace

bool IsMovieName(const std::string& name) {
    std::string extension = std::filesystem::path(name).extension().string();
    // Through unsigned char because tolower is undefined for the negative values a plain char can
    // hold. `Shot.MOV` gives `.mov` and matches; a name without an extension gives an empty
    // string, which is not in the list.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kMovieExtensions.begin(), kMovieExtensions.end(), extension) != kMovieExtensions.end();
}

const MovieLibrary& LoadedMovieLibrary() {
    // A failed load is kept as well, so later calls throw the same message without trying again.
    static const LoadedPart loaded =
        LoadBesideProgram(kMovieLibraryFile, kMovieLibraryEntry, "movie library", CallEntry<MovieLibrary>);
    if (loaded.part == nullptr) throw FileError(loaded.error);
    return *static_cast<const MovieLibrary*>(loaded.part);
}

}  // namespace zqhost
