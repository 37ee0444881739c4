#include "tools/zqhost/image_files/temporary_sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMark = ".zqhost-";
constexpr std::string_view kEarlier = ".earlier";
constexpr std::size_t kRandomPart = 6;
// A file changed this recently may be one another run has just made and not yet locked.
constexpr std::time_t kSettledSeconds = 2;

bool IsRandomPart(std::string_view text) {
    if (text.size() != kRandomPart) return false;
    for (const char c : text) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric) return false;
    }
    return true;
}

// True when `rest`, what follows the random part, is an extension (or nothing), after ".earlier"
// when `earlier`.
bool IsEnding(std::string_view rest, bool earlier) {
    if (earlier) {
        if (rest.substr(0, kEarlier.size()) != kEarlier) return false;
        rest.remove_prefix(kEarlier.size());
    }
    return rest.empty() || (rest.front() == '.' && rest.find('.', 1) == std::string_view::npos);
}

// Removes `path` when it is abandoned; returns false when it is an earlier output held by no other
// name, kept.
bool SweepOne(const std::string& path, bool earlier) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path.c_str(), O_RDONLY | kFlags);
    // A temporary has the mode of the output it replaces, which may be write-only.
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | kFlags);
    if (fd < 0) return true;
    struct stat status {};
    bool kept = false;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_ctime + kSettledSeconds < std::time(nullptr) &&
        TryLock(fd)) {
        kept = earlier && status.st_nlink <= 1;
        if (!kept) unlink(path.c_str());
    }
    close(fd);
    return !kept;
}

}  // namespace

bool IsTemporaryName(std::string_view name, bool earlier) {
    if (name.size() < 2 || name.front() != '.') return false;
    for (std::size_t at = name.find(kMark, 1); at != std::string_view::npos; at = name.find(kMark, at + 1)) {
        const std::string_view after = name.substr(at + kMark.size());
        if (IsRandomPart(after.substr(0, kRandomPart)) &&
            IsEnding(after.substr(std::min(after.size(), kRandomPart)), earlier)) {
            return true;
        }
    }
    return false;
}

bool TryLock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void SweepAbandoned(const std::string& folder, const std::function<void(const std::string&)>& note) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const bool earlier = IsTemporaryName(name, true);
        if (!earlier && !IsTemporaryName(name, false)) continue;
        const std::string path = entry->path().string();
        if (!SweepOne(path, earlier) && note) {
            note("an earlier output is kept as " + Quoted(path) + " (a run was ended before it could put it back)");
        }
    }
}

}  // namespace zqhost
