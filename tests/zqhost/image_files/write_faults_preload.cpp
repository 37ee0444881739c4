// Preloaded into zqhost by the write-fault tests: the Nth write (write, pwrite or fsync) to one of
// zqhost's temporaries fails with the errno ZQ_FAULT_ERRNO names, as a failing disk would.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> writesSeen{0};

bool IsTemporary(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return std::strstr(target, ".zqhost-") != nullptr;
}

// True when this call is the one to fail: the ZQ_FAULT_AT-th on a temporary (1 the first).
bool Fails(int fd) {
    const char* at = std::getenv("ZQ_FAULT_AT");
    if (at == nullptr || !IsTemporary(fd)) return false;
    if (++writesSeen != std::atol(at)) return false;
    const char* name = std::getenv("ZQ_FAULT_ERRNO");
    errno = name != nullptr && std::strcmp(name, "ENOSPC") == 0 ? ENOSPC : EIO;
    return true;
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    if (Fails(fd)) return -1;
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return next(fd, bytes, size);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
    if (Fails(fd)) return -1;
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return next(fd, bytes, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
    if (Fails(fd)) return -1;
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    return next(fd, bytes, size, offset);
}

extern "C" int fsync(int fd) {
    if (Fails(fd)) return -1;
    static const auto next = Next<int (*)(int)>("fsync");
    return next(fd);
}
