// Image files: the commonest (plain TIFF, PNG and EXR in, Targa, PNG, uncompressed TIFF and EXR out) read and written
// directly,
// every other through the image library module, loaded only when a file needs it.
#include "tools/zqhost/image_files/image_io.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "tools/zqhost/image_files/file_threads.h"
#include "tools/zqhost/image_files/formats/exr_files.h"
#include "tools/zqhost/image_files/formats/exr_header.h"
#include "tools/zqhost/image_files/formats/png_files.h"
#include "tools/zqhost/image_files/formats/targa_writer.h"
#include "tools/zqhost/image_files/formats/tiff_reader.h"
#include "tools/zqhost/image_files/formats/tiff_writer.h"
#include "tools/zqhost/image_files/image_library.h"
#include "tools/zqhost/image_files/movie_library.h"
#include "tools/zqhost/image_files/output_batch.h"
#include "tools/zqhost/image_files/regular_file.h"

namespace zqhost {

namespace {

namespace fs = std::filesystem;

// Checks that `name` is a regular file that can be opened and, for an OpenEXR file, that its
// header declares no size the file cannot hold, before any reader allocates what it declares.
void CheckReadable(const std::string& name, const std::string& label) {
    std::uint64_t size = 0;
    std::string whyNot;
    const int fd = OpenRegularFile(name, size, &whyNot);
    if (fd < 0) throw FileError("cannot read " + label + ": " + whyNot);
    try {
        CheckExrHeader(fd, size, label);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

// The image library, told the threads a file may use whenever they changed since it last was.
// No job reaches the library while it is being told: resizing its thread pool while another
// thread uses the pool breaks the pool (OpenImageIO asserts on it).
const ImageLibrary& Library() {
    static std::mutex mutex;
    static unsigned told = 0;
    const ImageLibrary& library = LoadedImageLibrary();
    const unsigned threads = ThreadsPerFile();
    const std::lock_guard<std::mutex> lock(mutex);
    if (told != threads) {
        library.SetThreads(threads);
        told = threads;
    }
    return library;
}

// The first image of `fileName` into `receiver`: directly when it is a file read here, else
// through the image library.
void ReadFileRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers) {
    CheckReadable(fileName, label);
    if (ReadTiffRows(fileName, label, receiver, buffers)) return;
    if (ReadPngRows(fileName, label, receiver, buffers)) return;
    if (ReadExrRows(fileName, label, receiver, buffers)) return;
    Library().ReadRows(fileName, label, receiver, buffers);
}

// A still is read when its pixels are asked for, not held: each rendering thread reads it into
// images of its own, so that the file's pixels are never in memory twice.
class StillSource final : public FrameSource {
public:
    explicit StillSource(const std::string& name) : FrameSource(Kind::Still, name) {}
    std::optional<FrameRange> AvailableFrames() const override { return std::nullopt; }
    bool HasFrame(std::int64_t) const override { return true; }
    std::string FrameLabel(std::int64_t) const override { return Quoted(name()); }
    void ReadRows(std::int64_t, RowReceiver& receiver, ReadBuffers& buffers) const override {
        ReadFileRows(name(), Quoted(name()), receiver, buffers);
    }
};

class SequenceSource final : public FrameSource {
public:
    explicit SequenceSource(FramePattern pattern)
        : FrameSource(Kind::Sequence, pattern.text()), pattern_(std::move(pattern)) {}
    std::optional<FrameRange> AvailableFrames() const override {
        const auto frames = ListSequenceFrames(pattern_);
        if (frames.empty()) return std::nullopt;
        return FrameRange{frames.front(), frames.back()};
    }
    bool HasFrame(std::int64_t frame) const override {
        std::error_code error;
        return fs::is_regular_file(pattern_.NameOf(frame), error);
    }
    std::string FileName(std::int64_t frame) const override { return pattern_.NameOf(frame); }
    std::string FrameLabel(std::int64_t frame) const override { return Quoted(pattern_.NameOf(frame)); }
    void ReadRows(std::int64_t frame, RowReceiver& receiver, ReadBuffers& buffers) const override {
        const std::string name = pattern_.NameOf(frame);
        ReadFileRows(name, Quoted(name), receiver, buffers);
    }

private:
    FramePattern pattern_;
};

}  // namespace

std::unique_ptr<DecodedFrame> FrameSource::ReadOwnPlanes(std::int64_t frame, const HostRowsFor&) const {
    throw std::logic_error(FrameLabel(frame) + " is not kept in its own planes");
}

std::unique_ptr<FrameSource> FrameSource::Open(const std::string& name, const std::string& role,
                                               const SourceOptions& options) {
    std::string error;
    auto pattern = FramePattern::Parse(name, &error);
    if (!pattern) throw FileError("bad " + role + " name " + error);
    if (pattern->IsSequence()) return std::make_unique<SequenceSource>(std::move(*pattern));
    const std::string literal = pattern->NameOf(0);
    CheckReadable(literal, Quoted(literal));
    if (IsMovieName(literal)) return LoadedMovieLibrary().OpenMovie(literal, options);
    if (!IsPlainTiff(literal) && !IsDirectPng(literal, Quoted(literal)) && !IsDirectExr(literal)) {
        Library().CheckReadableImage(literal);
    }
    return std::make_unique<StillSource>(literal);
}

void CheckWritable(const std::string& finalName, bool withAlpha) {
    // zqhost's own writers' formats hold alpha; whichever writer writes them, they need no check.
    if (!IsTargaName(finalName) && !IsPngName(finalName) && !IsTiffName(finalName) && !IsExrName(finalName)) {
        Library().CheckWritable(finalName, withAlpha);
    }
    std::error_code error;
    const std::string folder = FolderOf(finalName);
    if (!fs::is_directory(folder, error)) {
        throw CannotWrite(finalName, "no folder " + Quoted(folder));
    }
}

FileDepth OutputDepth(const std::string& formatOf, FileDepth depth) {
    if (IsPngName(formatOf) && depth != FileDepth::UInt8) return FileDepth::UInt16;
    return depth;
}

SampleType OutputSampleType(SampleType type, FileDepth depth) {
    return type == SampleType::Float && depth == FileDepth::UInt16 ? SampleType::UInt16 : type;
}

void WriteRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
               bool withAlpha, const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows) {
    if (WritesTarga(formatOf, shape)) {
        WriteTargaRows(fileName, formatOf, shape, withAlpha, fill, buffers, pictureRows);
    } else if (WritesTiff(formatOf, shape, depth)) {
        WriteTiffRows(fileName, formatOf, shape, withAlpha, fill, buffers);
    } else if (WritesExr(formatOf, shape, depth, withAlpha)) {
        WriteExrRows(fileName, formatOf, shape, depth, withAlpha, fill, buffers);
    } else if (WritesPng(formatOf, shape, depth)) {
        WritePngRows(fileName, formatOf, shape, withAlpha, fill, buffers, pictureRows, ThreadsPerFile(),
                     PngsInPieces() ? 0 : kPngWholeStreamBytes);
    } else {
        Library().WriteRows(fileName, formatOf, shape, depth, withAlpha, fill, buffers);
    }
}

void WritePicture(const std::string& fileName, const std::string& formatOf, const Picture& picture, FileDepth depth,
                  bool withAlpha) {
    WriteBuffers buffers;
    const RowFiller copyRows = [&](std::int32_t first, Picture& rows) {
        std::memcpy(rows.bytes.data(), picture.row(first), rows.bytes.size());
    };
    WriteRows(fileName, formatOf, ShapeOf(picture), depth, withAlpha, copyRows, buffers, picture.bytes.data());
}

}  // namespace zqhost
