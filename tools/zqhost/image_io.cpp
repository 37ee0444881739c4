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
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/zqhost/direct_files.h"
#include "tools/zqhost/image_library.h"

namespace zqhost {

namespace {

namespace fs = std::filesystem;

// What a temporary's name adds to its final name's stem, the random part made by mkstemps; and
// what the earlier file's second name adds to the temporary's, during a commit.
constexpr std::string_view kTemporaryMark = ".zqhost-XXXXXX";
constexpr std::string_view kEarlierMark = ".earlier";

void CheckReadable(const std::string& name, const std::string& label) {
    std::uint64_t size = 0;
    std::string whyNot;
    const int fd = OpenRegularFile(name, size, &whyNot);
    if (fd < 0) throw FileError("cannot read " + label + ": " + whyNot);
    close(fd);
}

FileError CannotWrite(const std::string& finalName, const std::string& why) {
    return FileError("cannot write " + Quoted(finalName) + ": " + why);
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
    // The stem is cut so that the longest name made from it, the earlier file's second name at
    // commit, is no longer than a final name may be.
    const std::size_t added = 1 + kTemporaryMark.size() + kEarlierMark.size();  // 1: the leading "."
    const std::size_t roomForStem = NAME_MAX > added + extension.size() ? NAME_MAX - added - extension.size() : 0;
    const fs::path name = "." + finalPath.stem().string().substr(0, roomForStem) + std::string(kTemporaryMark) + extension;
    std::string temporary = (fs::path(FolderOf(finalName)) / name).string();
    const int fd = mkstemps(temporary.data(), static_cast<int>(extension.size()));
    if (fd < 0) throw CannotWrite(finalName, std::strerror(errno));
    fchmod(fd, static_cast<mode_t>(permissions_));
    close(fd);
    const std::lock_guard<std::mutex> lock(mutex_);
    files_.emplace_back(temporary, finalName);
    return temporary;
}

namespace {

// Runs `task(i)` for every i below `count` on up to `threads` threads, this one among them.
template <typename Task>
void ForEachOnThreads(std::size_t count, std::size_t threads, const Task& task) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    std::vector<std::jthread> helpers;
    try {
        for (std::size_t t = 1; t < std::min(threads, count); ++t) helpers.emplace_back(work);
    } catch (const std::exception&) {
        // No more threads to be had: those started, and this one, do the rest.
    }
    work();
}

// What lay under a final name before the commit, and how it is kept until the commit is done.
enum class Earlier {
    None,        // nothing lay there
    Linked,      // a second name, beside the temporary, links it
    MovedAside,  // on a file system without links: renamed to that second name just before its
                 // replacement takes the final name
};

// One output of a commit.
struct Replacement {
    const std::string& temporary;
    const std::string& final;
    Earlier earlier = Earlier::None;
    std::string earlierName;  // where the earlier file is kept, beside the temporary
    bool aside = false;       // the earlier file no longer lies under the final name
    bool placed = false;      // the temporary has been renamed onto the final name

    Replacement(const std::string& temporaryName, const std::string& finalName)
        : temporary(temporaryName), final(finalName) {}
};

// The temporary's name with kEarlierMark before its extension: unique as the temporary is.
std::string EarlierNameOf(const std::string& temporary, const std::string& final) {
    const std::size_t extension = fs::path(final).extension().string().size();
    const std::size_t stem = temporary.size() - extension;
    return temporary.substr(0, stem) + std::string(kEarlierMark) + temporary.substr(stem);
}

// Gives whatever lies under the final name a second name, so that it can be put back if a later
// rename of the commit fails. A file system without links has it renamed aside instead, later.
void KeepEarlier(Replacement& file) {
    struct stat status {};
    if (lstat(file.final.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw CannotWrite(file.final, std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) throw CannotWrite(file.final, "it is a folder");
    file.earlierName = EarlierNameOf(file.temporary, file.final);
    if (linkat(AT_FDCWD, file.final.c_str(), AT_FDCWD, file.earlierName.c_str(), 0) == 0) {
        file.earlier = Earlier::Linked;
    } else if (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP || errno == ENOSYS) {
        file.earlier = Earlier::MovedAside;
    } else {
        throw CannotWrite(file.final, std::string("cannot keep the earlier file while it is replaced: ") +
                                          std::strerror(errno));
    }
}

// Renames the temporary onto the final name. Returns false, with errno set, when that fails.
bool Place(Replacement& file) {
    if (file.earlier == Earlier::MovedAside) {
        if (std::rename(file.final.c_str(), file.earlierName.c_str()) != 0) return false;
        file.aside = true;
    }
    if (std::rename(file.temporary.c_str(), file.final.c_str()) != 0) return false;
    file.placed = true;
    return true;
}

// Undoes what the commit did under one final name: the earlier file back under it, or the new file
// removed where there was none. Returns false when that fails.
bool PutBack(const Replacement& file) {
    if (file.aside || (file.earlier == Earlier::Linked && file.placed)) {
        return std::rename(file.earlierName.c_str(), file.final.c_str()) == 0;
    }
    if (file.earlier == Earlier::Linked) return unlink(file.earlierName.c_str()) == 0 || errno == ENOENT;
    if (file.placed) return unlink(file.final.c_str()) == 0;
    return true;
}

// Puts back every file of the commit, the last placed first, and tells of those that could not be.
std::string PutBackAll(const std::vector<Replacement>& files) {
    std::string notPutBack;
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        if (PutBack(*file)) continue;
        notPutBack += file->earlier == Earlier::None
                          ? "; the new " + Quoted(file->final) + " could not be removed"
                          : "; the earlier " + Quoted(file->final) + " is kept as " + Quoted(file->earlierName);
    }
    return notPutBack;
}

}  // namespace

// The renames replace the earlier files only once each is kept under a second name: a rename that
// fails puts every one back. Kept, an earlier file is also not freed inside the rename that replaces
// it (renames in one folder free their files' pages one after another, about 7 ms for a 4K frame
// kept in memory); the second names are removed side by side at the end.
void OutputBatch::Commit(std::size_t threads) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Replacement> files;
    files.reserve(files_.size());
    for (const auto& [temporary, final] : files_) files.emplace_back(temporary, final);
    for (std::size_t kept = 0; kept < files.size(); ++kept) {
        try {
            KeepEarlier(files[kept]);
        } catch (const FileError&) {
            PutBackAll(files);
            throw;
        }
    }
    for (std::size_t placed = 0; placed < files.size(); ++placed) {
        if (Place(files[placed])) continue;
        const std::string why = std::strerror(errno);  // before the renames of putting back
        const FileError error = CannotWrite(files[placed].final, why + PutBackAll(files));
        // Those placed are gone from their temporary names; the destructor removes the rest.
        files.clear();
        files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(placed));
        throw error;
    }
    std::vector<const std::string*> earlierNames;
    for (const Replacement& file : files) {
        if (file.earlier != Earlier::None) earlierNames.push_back(&file.earlierName);
    }
    ForEachOnThreads(earlierNames.size(), threads, [&](std::size_t i) { unlink(earlierNames[i]->c_str()); });
    files_.clear();
}

void CheckWritable(const std::string& finalName, bool withAlpha) {
    if (!IsTargaName(finalName)) LoadedImageLibrary().CheckWritable(finalName, withAlpha);
    std::error_code error;
    const std::string folder = FolderOf(finalName);
    if (!fs::is_directory(folder, error)) {
        throw CannotWrite(finalName, "no folder " + Quoted(folder));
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
