#include "tools/zqhost/image_files/temporary_sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

namespace {

namespace fs = std::filesystem;

// ".zqhost-run-PID-RANDOM" starts every file of a run; ".lock" ends its lock file, "-earlier" marks
// the number of an earlier output's second name.
constexpr std::string_view kRunMark = ".zqhost-run-";
constexpr std::string_view kLockEnding = ".lock";
constexpr std::string_view kEarlierMark = "-earlier";
constexpr std::size_t kRandomLength = 8;
// Lower case only, so that no two runs' names differ by case alone.
constexpr std::string_view kRandomLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
// How many times a run tries new names for its lock file before it gives up.
constexpr int kLockAttempts = 16;

// What an older zqhost added to an output's stem: ".zqhost-" and six letters or digits, then
// ".earlier" for an earlier output's second name.
constexpr std::string_view kOlderMark = ".zqhost-";
constexpr std::size_t kOlderRandomLength = 6;
constexpr std::string_view kOlderEarlier = ".earlier";
// How many files of one kind a sweep names before it only counts the rest.
constexpr std::size_t kNamedPerKind = 10;

enum class Lock { Taken, Held, Unsupported };

// Takes an flock on the file open at `fd` without waiting.
Lock TryLock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Lock::Held;
        if (errno != EINTR) return Lock::Unsupported;
    }
    return Lock::Taken;
}

// Whether `path` still names the file open at `fd`.
bool StillNamed(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// "PID-RANDOM" for a new lock file.
std::string NewRun() {
    std::random_device source;
    std::uniform_int_distribution<std::size_t> letter(0, kRandomLetters.size() - 1);
    std::string run = std::to_string(getpid()) + "-";
    for (std::size_t i = 0; i < kRandomLength; ++i) run += kRandomLetters[letter(source)];
    return run;
}

std::string LockFileName(const std::string& run) { return std::string(kRunMark) + run + std::string(kLockEnding); }

std::size_t LeadingDigits(std::string_view text) {
    std::size_t count = 0;
    while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
    return count;
}

enum class Kind { Lock, Temporary, Earlier };

struct RunFile {
    std::string run;
    Kind kind;
};

// What `name` is among a run's files, if it is one: ".zqhost-run-PID-RANDOM.lock",
// ".zqhost-run-PID-RANDOM.N.NAME" or ".zqhost-run-PID-RANDOM.N-earlier.NAME".
std::optional<RunFile> ParseRunFile(std::string_view name) {
    if (!name.starts_with(kRunMark)) return std::nullopt;
    std::string_view rest = name.substr(kRunMark.size());
    const std::size_t pid = LeadingDigits(rest);
    const std::size_t runLength = pid + 1 + kRandomLength;
    if (pid == 0 || rest.size() < runLength || rest[pid] != '-' ||
        rest.substr(pid + 1, kRandomLength).find_first_not_of(kRandomLetters) != std::string_view::npos) {
        return std::nullopt;
    }
    RunFile file{std::string(rest.substr(0, runLength)), Kind::Lock};
    rest.remove_prefix(runLength);
    if (rest == kLockEnding) return file;
    if (!rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t number = LeadingDigits(rest);
    if (number == 0) return std::nullopt;
    rest.remove_prefix(number);
    file.kind = Kind::Temporary;
    if (rest.starts_with(kEarlierMark)) {
        file.kind = Kind::Earlier;
        rest.remove_prefix(kEarlierMark.size());
    }
    if (rest.size() < 2 || rest.front() != '.') return std::nullopt;
    return file;
}

bool IsOlderRandomPart(std::string_view text) {
    if (text.size() != kOlderRandomLength) return false;
    for (const char c : text) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric) return false;
    }
    return true;
}

// True when `rest`, what follows the random part, is an extension, after ".earlier" when `earlier`.
// Every output has the extension of its format, and so had its temporaries.
bool IsOlderEnding(std::string_view rest, bool earlier) {
    if (earlier) {
        if (!rest.starts_with(kOlderEarlier)) return false;
        rest.remove_prefix(kOlderEarlier.size());
    }
    return rest.size() >= 2 && rest.front() == '.' && rest.find('.', 1) == std::string_view::npos;
}

// True for a name an older zqhost gave a temporary (`earlier` false) or an earlier file's second
// name: ".STEM.zqhost-XXXXXX.EXT" or ".STEM.zqhost-XXXXXX.earlier.EXT".
bool IsOlderName(std::string_view name, bool earlier) {
    if (name.size() < 2 || name.front() != '.') return false;
    for (std::size_t at = name.find(kOlderMark, 1); at != std::string_view::npos; at = name.find(kOlderMark, at + 1)) {
        const std::string_view after = name.substr(at + kOlderMark.size());
        if (IsOlderRandomPart(after.substr(0, kOlderRandomLength)) &&
            IsOlderEnding(after.substr(std::min(after.size(), kOlderRandomLength)), earlier)) {
            return true;
        }
    }
    return false;
}

// What a sweep of one folder tells: up to kNamedPerKind files of each kind by name, the rest by
// number, so that thousands of leftovers make a few lines.
class SweepNotes {
public:
    SweepNotes(const std::string& folder, const std::function<void(const std::string&)>& note)
        : folder_(folder), note_(note) {}
    ~SweepNotes() {
        if (!note_) return;
        if (kept_ > kNamedPerKind) {
            note_(std::to_string(kept_ - kNamedPerKind) + " more earlier outputs are kept in " + Quoted(folder_) +
                  " under such names");
        }
        if (older_ > kNamedPerKind) {
            note_(std::to_string(older_ - kNamedPerKind) + " more files in " + Quoted(folder_) +
                  " may be temporaries left by an older zqhost");
        }
    }
    SweepNotes(const SweepNotes&) = delete;
    SweepNotes& operator=(const SweepNotes&) = delete;

    void Kept(const std::string& path) {
        if (note_ && ++kept_ <= kNamedPerKind) {
            note_("an earlier output is kept as " + Quoted(path) + " (a run was ended before it could put it back)");
        }
    }
    void Older(const std::string& path) {
        if (note_ && ++older_ <= kNamedPerKind) {
            note_(Quoted(path) + " may be a temporary left by an older zqhost; it is left in place for you to remove");
        }
    }

private:
    const std::string& folder_;
    const std::function<void(const std::string&)>& note_;
    std::size_t kept_ = 0;
    std::size_t older_ = 0;
};

struct NamedFile {
    std::string name;
    Kind kind;
};

// Removes one file of a run that is gone. Returns false when it is kept: the second name of an
// earlier output that no other name holds. What is not a plain file is not the run's, and is left.
bool RemoveRunFile(const std::string& path, Kind kind, SweepNotes& notes) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
    if (kind == Kind::Earlier && status.st_nlink <= 1) {
        notes.Kept(path);
        return false;
    }
    unlink(path.c_str());
    return true;
}

// Sweeps the files of `run` when its lock file is there and its lock free: the run is gone, and no
// other sweep has finished with it (a sweep removes a lock file only while it holds its lock). The
// lock file goes last, once nothing of the run is kept, so that a sweep ended half-way is finished
// by the next.
void SweepRun(const fs::path& folder, const std::string& run, const std::vector<NamedFile>& files, SweepNotes& notes) {
    const std::string lockPath = (folder / LockFileName(run)).string();
    const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && TryLock(fd) == Lock::Taken && StillNamed(fd, lockPath)) {
        bool kept = false;
        for (const NamedFile& file : files) {
            if (file.kind != Kind::Lock && !RemoveRunFile((folder / file.name).string(), file.kind, notes)) kept = true;
        }
        if (!kept) unlink(lockPath.c_str());
    }
    close(fd);
}

// Names, never removes, a file an older zqhost may have left.
void NoteOlderFile(const std::string& path, bool earlier, SweepNotes& notes) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (earlier && status.st_nlink <= 1) {
        notes.Kept(path);
    } else {
        notes.Older(path);
    }
}

// Whether `folder` holds a file of `run` other than its lock file.
bool AnythingNamedAfter(const std::string& folder, const std::string& run) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::optional<RunFile> file = ParseRunFile(entry->path().filename().string());
        if (file && file->run == run && file->kind != Kind::Lock) return true;
    }
    return false;
}

}  // namespace

// A sweep that opened a new lock file between its creation and its flock would take the lock and
// remove the file as a gone run's. So the run checks, once it holds the lock, that the file is still
// under its name: a sweep removes a lock file only while it holds the lock, and no sweep can take
// it from here on. When the check fails, or a sweep holds the lock at that moment (and is about to
// remove the file), the run starts again under a new name; it makes no temporary before it has a
// lock file that passed. On a file system without flock, no sweep can take any lock either: the
// file is kept unlocked, and the run's files there are never swept.
RunLock::RunLock(const std::string& folder, unsigned permissions) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        std::string run = NewRun();
        std::string path = (fs::path(folder) / LockFileName(run)).string();
        const int fd =
            open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(permissions));
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error_ = std::strerror(errno);
            return;
        }
        if (TryLock(fd) != Lock::Held && StillNamed(fd, path)) {
            run_ = std::move(run);
            folder_ = folder;
            path_ = std::move(path);
            fd_ = fd;
            return;
        }
        close(fd);
    }
    error_ = "no lock file of the run could be made in " + Quoted(folder);
}

// The lock file is removed only when nothing named after it is left (a temporary that could not be
// removed, an earlier output a failed commit could not put back), so that a later sweep finishes
// what the run could not; and before its lock is let go, so that no sweep finds it free meanwhile.
RunLock::~RunLock() {
    if (fd_ < 0) return;
    if (!AnythingNamedAfter(folder_, run_)) unlink(path_.c_str());
    close(fd_);
}

RunLock::RunLock(RunLock&& other) noexcept
    : run_(std::move(other.run_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)),
      fd_(std::exchange(other.fd_, -1)) {}

std::string RunFileName(const std::string& run, std::size_t number, std::string_view finalName, bool earlier) {
    const std::string head = std::string(kRunMark) + run + "." + std::to_string(number);
    const std::string extension = fs::path(finalName).extension().string();
    const std::string_view stem = finalName.substr(0, finalName.size() - extension.size());
    // The stem is cut so that the longer of the two names, the earlier file's, fits a file name.
    const std::size_t fixed = head.size() + kEarlierMark.size() + 1 + extension.size();  // 1: the "." before NAME
    const std::size_t roomForStem = NAME_MAX > fixed ? NAME_MAX - fixed : 0;
    return head + (earlier ? std::string(kEarlierMark) : std::string()) + "." +
           std::string(stem.substr(0, roomForStem)) + extension;
}

void SweepAbandoned(const std::string& folder, const std::string& ownRun,
                    const std::function<void(const std::string&)>& note) {
    std::map<std::string, std::vector<NamedFile>> runs;
    std::vector<std::pair<std::string, bool>> older;  // a name, and whether it is an earlier output's
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (const std::optional<RunFile> file = ParseRunFile(name)) {
            if (file->run != ownRun) runs[file->run].push_back({std::move(name), file->kind});
            continue;
        }
        const bool earlier = IsOlderName(name, true);
        if (earlier || IsOlderName(name, false)) older.emplace_back(std::move(name), earlier);
    }
    SweepNotes notes(folder, note);
    for (auto& [run, files] : runs) {
        const auto isLock = [](const NamedFile& file) { return file.kind == Kind::Lock; };
        if (std::none_of(files.begin(), files.end(), isLock)) continue;
        std::sort(files.begin(), files.end(), [](const NamedFile& a, const NamedFile& b) { return a.name < b.name; });
        SweepRun(folder, run, files, notes);
    }
    std::sort(older.begin(), older.end());
    for (const auto& [name, earlier] : older) NoteOlderFile((fs::path(folder) / name).string(), earlier, notes);
}

}  // namespace zqhost
