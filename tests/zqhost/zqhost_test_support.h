// What the zqhost tests share: a scratch folder per test, running zqhost as a child process
// (arguments as a list, never through a shell), and image files written and read directly
// through OpenImageIO, independently of zqhost's own reader and writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zqtest {

// A fresh folder, removed with everything in it when the object ends.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The names of every entry in the folder (hidden ones included), sorted.
    std::vector<std::string> Entries() const;

private:
    std::filesystem::path path_;
};

struct ProgramResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    int signal = 0;     // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// What a test does while the program runs, given its process id.
using WhileRunning = std::function<void(int processId)>;

// Runs `program` with `args` in `workingFolder`, with `extraEnvironment` added and every signal
// at its default action, calls `whileRunning` (when given), and waits.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingFolder,
                         const std::map<std::string, std::string>& extraEnvironment = {},
                         const WhileRunning& whileRunning = {});
// Runs the zqhost built with the tests.
ProgramResult RunZqhost(const std::vector<std::string>& args, const std::filesystem::path& workingFolder,
                        const std::map<std::string, std::string>& extraEnvironment = {},
                        const WhileRunning& whileRunning = {});

// Pixels of an image file as RGBA (or fewer channels), interleaved, top row first.
template <typename T>
struct Image {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::vector<T> samples;
    T& at(int x, int y, int channel) { return samples[(static_cast<std::size_t>(y) * width + x) * channels + channel]; }
    const T& at(int x, int y, int channel) const {
        return samples[(static_cast<std::size_t>(y) * width + x) * channels + channel];
    }
};
using Image8 = Image<std::uint8_t>;
using Image16 = Image<std::uint16_t>;
using ImageF = Image<float>;

Image8 MakeImage8(int width, int height, int channels = 4);
ImageF MakeImageF(int width, int height, int channels = 4);

// Writes straight-alpha data (PNG, TIFF) or, for EXR, the samples exactly as given (associated
// by that format's convention). Fails the test when it cannot.
void WriteImage(const std::string& path, const Image8& image);
void WriteImage(const std::string& path, const Image16& image);
void WriteImage(const std::string& path, const ImageF& image);
// Writes an uncompressed TIFF, the kind zqhost reads without OpenImageIO.
void WriteUncompressedTiff(const std::string& path, const Image8& image);
void WriteUncompressedTiff(const std::string& path, const Image16& image);
// Reads every channel as stored, alpha left unassociated where the file's alpha is straight;
// EXR samples come back exactly as stored.
std::optional<Image8> ReadImage8(const std::string& path);
std::optional<Image16> ReadImage16(const std::string& path);
std::optional<ImageF> ReadImageF(const std::string& path);
// The file's "DateTime" metadata, or "" when it has none or cannot be read.
std::string StoredDateTime(const std::string& path);
// Writes `image` as a TIFF carrying "DateTime" `dateTime`.
void WriteTiffWithDate(const std::string& path, const Image8& image, const std::string& dateTime);

// The sample type of a file as stored ("uint8", "uint16", "half", "float"), or "" when unreadable.
std::string StoredType(const std::string& path);

// The bytes of a file.
std::vector<char> FileBytes(const std::string& path);

// A deterministic pseudo-random byte stream (for test pixels that differ everywhere).
class ByteStream {
public:
    explicit ByteStream(std::uint32_t seed) : state_(seed) {}
    std::uint8_t Next();

private:
    std::uint32_t state_;
};

// An executable named `name` found on PATH, or nothing.
std::optional<std::string> FindOnPath(const std::string& name);
// True when this OpenImageIO reads movies (its FFmpeg plugin is built in).
bool ImageIoReadsMovies();

// A plain 8-bit RGB TIFF with its directory first, as PIL writes them: `width` x `height` pixels
// said to lie at `pixelsAt` in one strip, the file `fileBytes` long (holes read as zeros).
void WritePlainTiff(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t pixelsAt,
                    std::uint64_t fileBytes);

}  // namespace zqtest
