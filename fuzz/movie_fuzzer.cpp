// Fuzzes zqhost's movie reader as zqhost render uses it: the input is a movie, opened with
// FrameSource::Open (through zqhost-movies.so, loaded from this program's folder as zqhost loads
// it), read frame after frame from the first, then at frames chosen by the input, out of order.
//
// The first byte of the input chooses the case, the next four seed the choice of the frames read
// out of order, and the rest is the file:
//   bits 0-2  the movie's suffix: .mov .mp4 .mkv .ts .mpg .avi .m2ts .webm
//   bit 3     the receiver offers its own rows to be filled in place (PictureRows)
//   bit 4     the stored orientation is kept (--no-autorotate)
//
// A run succeeds or fails with a FileError. A run fails the fuzzer when:
// - anything but a FileError escapes (std::bad_alloc included: a movie declaring more pixels
//   than the harness admits is refused when opened, as zqhost's --max-pixels does);
// - the movie opens with no frames, or with frame times that are not in increasing order;
// - the receiver is not started exactly once before any rows, a band lies outside the picture or
//   out of order, or (rows handed over) the bands of a read do not cover the picture.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/scratch_folder.h"
#include "tools/zqhost/image_files/image_io.h"

namespace zqfuzz {
namespace {

using zqhost::FileError;
using zqhost::Picture;

// The largest frame the harness admits: 2048 x 2048.
constexpr std::uint64_t kMostPixels = 2048ull * 2048ull;
// Frames read in order from the first, and then out of order.
constexpr std::int64_t kFramesInOrder = 48;
constexpr int kFramesOutOfOrder = 12;

const char* const kSuffixes[] = {".mov", ".mp4", ".mkv", ".ts", ".mpg", ".avi", ".m2ts", ".webm"};

[[noreturn]] void Violation(const char* what) {
    std::fprintf(stderr, "movie fuzzer: %s\n", what);
    __builtin_trap();
}

void Expect(bool holds, const char* what) {
    if (!holds) Violation(what);
}

// Takes one frame, checking every call the reader makes against the shape it announced.
class CheckingReceiver final : public zqhost::RowReceiver {
public:
    explicit CheckingReceiver(bool inPlace) : inPlace_(inPlace) {}

    void Start(const Picture& shape) override {
        Expect(!started_, "Start came twice");
        started_ = true;
        Expect(shape.width > 0 && shape.height > 0, "a picture without pixels was started");
        const std::uint64_t pixels = static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.height);
        if (pixels > kMostPixels) throw FileError("the fuzz input's frame is larger than the harness admits");
        picture_ = shape;
        zqhost::Reshape(picture_, shape.width, shape.height, shape.type);
    }
    void Rows(std::int32_t firstRow, const Picture& rows) override {
        Expect(started_, "rows came before Start");
        Expect(firstRow == nextRow_, "a band does not follow the one before it");
        Expect(rows.width == picture_.width && rows.type == picture_.type, "a band is not of the picture's shape");
        Expect(rows.height > 0 && rows.height <= picture_.height - firstRow, "a band lies outside the picture");
        Expect(rows.bytes.size() == picture_.rowBytes() * static_cast<std::size_t>(rows.height),
               "a band's bytes are not what its rows take");
        nextRow_ = firstRow + rows.height;
    }
    std::uint8_t* PictureRows(std::int32_t firstRow, std::int32_t rows) override {
        if (!inPlace_) return nullptr;
        Expect(started_, "rows came before Start");
        Expect(firstRow >= 0 && rows > 0 && rows <= picture_.height - firstRow, "rows asked outside the picture");
        handedRows_ = true;
        return picture_.row(firstRow);
    }
    // After a read that succeeded.
    void CheckWhole() const {
        Expect(started_, "a frame read without error was never started");
        if (!handedRows_) Expect(nextRow_ == picture_.height, "the bands of a frame read do not cover every row");
    }

private:
    bool inPlace_;
    bool started_ = false;
    bool handedRows_ = false;
    std::int32_t nextRow_ = 0;
    Picture picture_;
};

// Reads `frame`; false when the reader refused it with a FileError.
bool ReadFrame(const zqhost::FrameSource& movie, std::int64_t frame, bool inPlace, zqhost::ReadBuffers& buffers) {
    CheckingReceiver receiver(inPlace);
    try {
        movie.ReadRows(frame, receiver, buffers);
    } catch (const FileError&) {
        return false;
    }
    receiver.CheckWhole();
    return true;
}

void RunCase(const ScratchFolder& folder, std::uint8_t choice, std::uint32_t seed, const std::uint8_t* file,
             std::size_t size) {
    const std::string input = folder.Write(std::string("plate") + kSuffixes[choice & 7], file, size);
    const bool inPlace = (choice & 8) != 0;
    zqhost::SourceOptions options;
    options.autorotate = (choice & 16) == 0;
    options.maxPixels = kMostPixels;
    std::unique_ptr<zqhost::FrameSource> movie;
    try {
        movie = zqhost::FrameSource::Open(input, "plate", options);
    } catch (const FileError&) {
        return;
    }
    Expect(movie->kind() == zqhost::FrameSource::Kind::Movie, "a movie opened as something else");
    const zqhost::MovieTiming* timing = movie->timing();
    Expect(timing != nullptr, "a movie has no timing");
    const auto count = static_cast<std::int64_t>(timing->times.size());
    Expect(count > 0 && movie->HasFrame(1) && movie->HasFrame(count) && !movie->HasFrame(count + 1),
           "a movie opened without frames, or its count is not its frames'");
    for (std::int64_t i = 1; i < count; ++i) {
        Expect(timing->times[static_cast<std::size_t>(i - 1)] < timing->times[static_cast<std::size_t>(i)],
               "frame times are not in increasing order");
    }
    zqhost::ReadBuffers buffers;
    for (std::int64_t frame = 1; frame <= count && frame <= kFramesInOrder; ++frame) {
        if (!ReadFrame(*movie, frame, inPlace, buffers)) break;
    }
    // Frames anywhere, in an order of the input's choosing (xorshift from its seed).
    std::uint32_t state = seed | 1;
    for (int i = 0; i < kFramesOutOfOrder; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        ReadFrame(*movie, 1 + static_cast<std::int64_t>(state % static_cast<std::uint64_t>(count)), inPlace, buffers);
    }
}

void FuzzMovies(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kChoiceBytes = 5;
    if (size <= kChoiceBytes) return;
    FuzzBytes choices(data + 1, kChoiceBytes - 1);
    const std::uint32_t seed = choices.U32();
    const ScratchFolder folder("zq-movie-fuzz");
    try {
        RunCase(folder, data[0], seed, data + kChoiceBytes, size - kChoiceBytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "movie fuzzer: %s escaped\n", error.what());
        Violation("an exception other than FileError escaped");
    } catch (...) {
        Violation("something other than an exception escaped");
    }
}

}  // namespace
}  // namespace zqfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zqfuzz::FuzzMovies(data, size);
    return 0;
}
