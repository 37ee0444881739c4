// Image files: the commonest read and written directly, every other through the image library
// module, loaded only when a file needs it.
#include "tools/zqhost/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tools/zqhost/direct_files.h"
#include "tools/zqhost/image_library.h"

namespace zqhost {

namespace {

namespace fs = std::filesystem;

// Explains why `name` cannot be read, or returns an empty text when it can be opened.
std::string UnreadableReason(const std::string& name) {
    std::error_code error;
    if (fs::is_directory(name, error)) return "it is a folder";
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return errno == ENOENT ? "no such file" : std::strerror(errno);
    std::fclose(file);
    return {};
}

void CheckReadable(const std::string& name, const std::string& label) {
    const std::string reason = UnreadableReason(name);
    if (!reason.empty()) throw FileError("cannot read " + label + ": " + reason);
}

// The first image of `fileName` into `receiver`: directly when it is a file read here, else
// through the image library.
void ReadFileRows(const std::string& fileName, const std::string& label, RowReceiver& receiver,
                  ReadBuffers& buffers) {
    CheckReadable(fileName, label);
    if (ReadTiffRows(fileName, label, receiver, buffers)) return;
    LoadedImageLibrary().ReadRows(fileName, label, receiver, buffers);
}

// A still is read when its pixels are asked for, not held: each rendering thread reads it into
// images of its own, so that the file's pixels are never in memory twice.
class StillSource final : public FrameSource {
public:
    StillSource(const std::string& name, const std::string& role) : FrameSource(Kind::Still, name, role) {}
    std::optional<FrameRange> AvailableFrames() const override { return std::nullopt; }
    bool HasFrame(std::int64_t) const override { return true; }
    std::string FrameLabel(std::int64_t) const override { return Quoted(name()); }
    std::shared_ptr<const Picture> Read(std::int64_t) const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!picture_) picture_ = std::make_shared<const Picture>(ReadStill(name()));
        return picture_;
    }
    void ReadRows(std::int64_t, RowReceiver& receiver, ReadBuffers& buffers) const override {
        ReadFileRows(name(), Quoted(name()), receiver, buffers);
    }

private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Picture> picture_;
};

class SequenceSource final : public FrameSource {
public:
    SequenceSource(FramePattern pattern, const std::string& role)
        : FrameSource(Kind::Sequence, pattern.text(), role), pattern_(std::move(pattern)) {}
    std::optional<FrameRange> AvailableFrames() const override {
        const auto frames = ListSequenceFrames(pattern_);
        if (frames.empty()) return std::nullopt;
        return FrameRange{frames.front(), frames.back()};
    }
    bool HasFrame(std::int64_t frame) const override {
        std::error_code error;
        return fs::is_regular_file(pattern_.NameOf(frame), error);
    }
    std::string FrameLabel(std::int64_t frame) const override { return Quoted(pattern_.NameOf(frame)); }
    std::shared_ptr<const Picture> Read(std::int64_t frame) const override {
        const std::string name = pattern_.NameOf(frame);
        return std::make_shared<const Picture>(ReadStill(name));
    }
    void ReadRows(std::int64_t frame, RowReceiver& receiver, ReadBuffers& buffers) const override {
        const std::string name = pattern_.NameOf(frame);
        ReadFileRows(name, Quoted(name), receiver, buffers);
    }

private:
    FramePattern pattern_;
};

unsigned NewFilePermissions() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

std::string FolderOf(const std::string& fileName) {
    const fs::path folder = fs::path(fileName).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}
}  // namespace

std::unique_ptr<FrameSource> FrameSource::Open(const std::string& name, const std::string& role) {
    std::string error;
    auto pattern = FramePattern::Parse(name, &error);
    if (!pattern) throw FileError("bad " + role + " name " + error);
    if (pattern->IsSequence()) return std::make_unique<SequenceSource>(std::move(*pattern), role);
    const std::string literal = pattern->NameOf(0);
    CheckReadable(literal, Quoted(literal));
    if (!IsDirectTiff(literal)) {
        if (auto movie = LoadedImageLibrary().OpenMovie(literal, role)) return movie;
    }
    return std::make_unique<StillSource>(literal, role);
}

Picture ReadStill(const std::string& fileName) {
    PictureCollector collector;
    ReadBuffers buffers;
    ReadFileRows(fileName, Quoted(fileName), collector, buffers);
    return std::move(collector.picture);
}

OutputBatch::OutputBatch() : permissions_(NewFilePermissions()) {}

OutputBatch::~OutputBatch() {
    for (const auto& [temporary, final] : files_) std::remove(temporary.c_str());
}

std::string OutputBatch::Reserve(const std::string& finalName) {
    const fs::path finalPath(finalName);
    const std::string extension = finalPath.extension().string();
    const fs::path name = "." + finalPath.stem().string() + ".zqhost-XXXXXX" + extension;
    std::string temporary = (fs::path(FolderOf(finalName)) / name).string();
    const int fd = mkstemps(temporary.data(), static_cast<int>(extension.size()));
    if (fd < 0) throw FileError("cannot write " + Quoted(finalName) + ": " + std::strerror(errno));
    fchmod(fd, static_cast<mode_t>(permissions_));
    close(fd);
    const std::lock_guard<std::mutex> lock(mutex_);
    files_.emplace_back(temporary, finalName);
    return temporary;
}

namespace {

// The earlier files under a batch's final names, held open (without being read or followed) across
// the renames that replace them. A rename over a file nothing else holds frees the file's pages
// inside the rename, and renames in one folder do so one after another: about 7 ms for a 4K frame
// kept in memory, 0.4 s for a sequence of 60. Held, a rename only relinks the name, and the files
// are freed side by side when their holds are released.
class ReplacedFiles {
public:
    explicit ReplacedFiles(std::size_t threads) : threads_(threads) { held_.reserve(kMostHeld); }
    ~ReplacedFiles() {
        for (const int fd : held_) close(fd);
    }
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;

    // Holds whatever lies under `name` now; nothing when there is nothing (or it cannot be held,
    // and its rename frees it). At most kMostHeld are held at a time, whose room is taken up front
    // so that holding never fails between two renames.
    void Hold(const std::string& name) {
#ifdef O_PATH
        if (held_.size() == kMostHeld) Release();
        const int fd = open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) held_.push_back(fd);
#else
        (void)name;
#endif
    }

    // Lets go of every file held, on up to `threads` threads.
    void Release() {
        std::atomic<std::size_t> next{0};
        const auto release = [&] {
            for (std::size_t i = next++; i < held_.size(); i = next++) close(held_[i]);
        };
        {
            std::vector<std::jthread> helpers;
            try {
                for (std::size_t t = 1; t < std::min(threads_, held_.size()); ++t) helpers.emplace_back(release);
            } catch (const std::exception&) {
                // No more threads to be had: those started, and this one, release the rest.
            }
            release();
        }
        held_.clear();
    }

private:
    static constexpr std::size_t kMostHeld = 256;
    std::size_t threads_;
    std::vector<int> held_;
};

}  // namespace

void OutputBatch::Commit(std::size_t threads) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ReplacedFiles replaced(threads);
    for (std::size_t renamed = 0; renamed < files_.size(); ++renamed) {
        const auto& [temporary, final] = files_[renamed];
        replaced.Hold(final);
        if (std::rename(temporary.c_str(), final.c_str()) != 0) {
            const FileError error("cannot write " + Quoted(final) + ": " + std::strerror(errno));
            // Those renamed are gone from their temporary names; the destructor removes the rest.
            files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(renamed));
            throw error;
        }
    }
    files_.clear();
    replaced.Release();
}

void CheckWritable(const std::string& finalName, bool withAlpha) {
    if (!IsTargaName(finalName)) LoadedImageLibrary().CheckWritable(finalName, withAlpha);
    std::error_code error;
    const std::string folder = FolderOf(finalName);
    if (!fs::is_directory(folder, error)) {
        throw FileError("cannot write " + Quoted(finalName) + ": no folder " + Quoted(folder));
    }
}

void WriteRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
               bool withAlpha, const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows) {
    if (WritesTarga(formatOf, shape)) {
        WriteTargaRows(fileName, formatOf, shape, withAlpha, fill, buffers, pictureRows);
    } else {
        LoadedImageLibrary().WriteRows(fileName, formatOf, shape, depth, withAlpha, fill, buffers);
    }
}

void WritePicture(const std::string& fileName, const std::string& formatOf, const Picture& picture,
                  FileDepth depth, bool withAlpha) {
    WriteBuffers buffers;
    const RowFiller copyRows = [&](std::int32_t first, Picture& rows) {
        std::memcpy(rows.bytes.data(), picture.row(first), rows.bytes.size());
    };
    WriteRows(fileName, formatOf, ShapeOf(picture), depth, withAlpha, copyRows, buffers, picture.bytes.data());
}

}  // namespace zqhost
