#include "tools/zqhost/image_files/output_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "tools/zqhost/image_files/temporary_sweep.h"

namespace zqhost {

namespace {

namespace fs = std::filesystem;

unsigned NewFilePermissions() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

}  // namespace

std::string FolderOf(const std::string& fileName) {
    const fs::path folder = fs::path(fileName).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

FileError CannotWrite(const std::string& finalName, const std::string& why) {
    return FileError("cannot write " + Quoted(finalName) + ": " + why);
}

OutputBatch::OutputBatch(Notes notes) : permissions_(NewFilePermissions()), notes_(std::move(notes)) {}

OutputBatch::~OutputBatch() {
    for (const Reserved& file : files_) std::remove(file.temporary.c_str());
    // The lock files go once no temporary named after them is left.
    folders_.clear();
}

namespace {

// The file a final name stands for: the file its symbolic links lead to, so that replacing it
// replaces that file and keeps the links.
std::string ResolvedName(const std::string& finalName) {
    struct stat status {};
    if (lstat(finalName.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return finalName;
    std::error_code error;
    const fs::path target = fs::canonical(finalName, error);
    if (!error) return target.string();
    // A link to a file not there yet: the file is made where the link points.
    const fs::path pointed = fs::read_symlink(finalName, error);
    if (error) return finalName;
    return (pointed.is_absolute() ? pointed : fs::path(FolderOf(finalName)) / pointed).string();
}

}  // namespace

std::string OutputBatch::RunIn(const std::string& folder, const std::string& finalName) {
    std::error_code error;
    std::string key = fs::weakly_canonical(folder, error).string();
    if (error) key = folder;
    for (const HeldFolder& held : folders_) {
        if (held.key == key) return held.lock.run();
    }
    RunLock lock(folder, permissions_);
    if (!lock.error().empty()) throw CannotWrite(finalName, lock.error());
    folders_.push_back({std::move(key), std::move(lock)});
    const std::string run = folders_.back().lock.run();
    SweepAbandoned(folder, run, notes_);
    return run;
}

std::string OutputBatch::Reserve(const std::string& finalName) {
    const std::string resolved = ResolvedName(finalName);
    const fs::path folder(FolderOf(resolved));
    const std::string fileName = fs::path(resolved).filename().string();
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string run = RunIn(folder.string(), finalName);
    const std::size_t number = reserved_++;
    Reserved file{(folder / RunFileName(run, number, fileName, false)).string(),
                  (folder / RunFileName(run, number, fileName, true)).string(), resolved, finalName, permissions_};
    files_.reserve(files_.size() + 1);  // so that a temporary made is always one the destructor removes
    const int fd = open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw CannotWrite(finalName, std::strerror(errno));
    struct stat earlier {};
    if (stat(resolved.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
        file.mode = static_cast<unsigned>(earlier.st_mode & 07777);
    }
    fchmod(fd, static_cast<mode_t>(file.mode));
    close(fd);
    files_.push_back(std::move(file));
    return files_.back().temporary;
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
    const std::string& earlierName;  // where the earlier file is kept, beside the temporary
    bool aside = false;              // the earlier file no longer lies under the final name
    bool placed = false;             // the temporary has been renamed onto the final name

    explicit Replacement(const OutputBatch::Reserved& file)
        : temporary(file.temporary), final(file.final), earlierName(file.earlier) {}
};

// Gives whatever lies under the final name a second name, so that it can be put back if a later
// rename of the commit fails. A file system without links has it renamed aside instead, later.
void KeepEarlier(Replacement& file) {
    struct stat status {};
    if (lstat(file.final.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw CannotWrite(file.final, std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) throw CannotWrite(file.final, "it is a folder");
    if (linkat(AT_FDCWD, file.final.c_str(), AT_FDCWD, file.earlierName.c_str(), 0) == 0) {
        file.earlier = Earlier::Linked;
    } else if (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP || errno == ENOSYS) {
        file.earlier = Earlier::MovedAside;
    } else {
        throw CannotWrite(file.final,
                          std::string("cannot keep the earlier file while it is replaced: ") + std::strerror(errno));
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

namespace {

// Why the temporary of `file` cannot be committed, or empty when it can: it holds something, has
// the mode of the file it replaces (a writer may have made it anew), and is on disk.
std::string SettleTemporary(const OutputBatch::Reserved& file) {
    const int fd = open(file.temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat status {};
    std::string why;
    if (fstat(fd, &status) != 0 || fchmod(fd, static_cast<mode_t>(file.mode)) != 0 || fsync(fd) != 0) {
        why = std::strerror(errno);
    } else if (status.st_size == 0) {
        why = "nothing was written";
    }
    if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
    return why;
}

// Makes the entries of `folder` durable: its new names before the renames, and the renames after.
// File systems that cannot sync a folder say EINVAL, and lose nothing by it.
std::string SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const bool synced = fsync(fd) == 0 || errno == EINVAL;
    const std::string why = synced ? std::string() : std::strerror(errno);
    close(fd);
    return why;
}

std::vector<std::string> FoldersOf(const std::vector<OutputBatch::Reserved>& files) {
    std::vector<std::string> folders;
    for (const auto& file : files) {
        const std::string folder = FolderOf(file.final);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

// Settles every temporary on up to `threads` threads and syncs their folders. Throws FileError for
// the first output, in the order reserved, that cannot be committed.
void SettleAll(const std::vector<OutputBatch::Reserved>& files, std::size_t threads) {
    std::vector<std::string> failures(files.size());
    ForEachOnThreads(files.size(), threads, [&](std::size_t i) { failures[i] = SettleTemporary(files[i]); });
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!failures[i].empty()) throw CannotWrite(files[i].asked, failures[i]);
    }
    for (const std::string& folder : FoldersOf(files)) {
        const std::string why = SyncFolder(folder);
        if (!why.empty()) throw CannotWrite(folder, why);
    }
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
    SettleAll(files_, threads);
    for (const Reserved& file : files_) files.emplace_back(file);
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
        const auto firstNotPlaced = files_.begin() + static_cast<std::ptrdiff_t>(placed);
        files_.erase(files_.begin(), firstNotPlaced);
        throw error;
    }
    std::vector<const std::string*> earlierNames;
    for (const Replacement& file : files) {
        if (file.earlier != Earlier::None) earlierNames.push_back(&file.earlierName);
    }
    ForEachOnThreads(earlierNames.size(), threads, [&](std::size_t i) { unlink(earlierNames[i]->c_str()); });
    for (const std::string& folder : FoldersOf(files_)) SyncFolder(folder);
    files_.clear();
}

}  // namespace zqhost
