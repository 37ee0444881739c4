/*
 * Gathers an image writer's consecutive small writes in memory and sends them to the file in
 * larger pieces, remembering the first error. Writes, sequential or positioned, go through pwrite,
 * which either extends the held bytes or flushes them first. Reads, flush and close also send held
 * bytes out. Once a failure is recorded, later writes return 0, so the caller should look at the
 * failure only after close, which can itself add one.
 */
#include "tools/zqhost/image_files/openimageio/checked_output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zqhost {

namespace {

// Bytes held back before they go to the file in one write: writers hand over rows and chunks of a
// few kilobytes each.
constexpr std::size_t kHeldBytes = std::size_t{1} << 20;

// Writes all of `bytes` at `offset`; returns 0 or the errno of the failure (ENOSPC for a write that
// made no progress).
int WriteAll(int fd, const std::uint8_t* bytes, std::size_t size, std::int64_t offset) {
    // pwrite may be interrupted or take only part of the bytes, so the loop goes on from where it
    // stopped.
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return ENOSPC;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return 0;
}

}  // namespace

CheckedOutputFile::CheckedOutputFile(const std::string& fileName) : IOProxy(fileName, Write) {
    // Without O_CREAT the file must already exist; a missing one is recorded as the failure.
    fd_ = ::open(fileName.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) {
        Fail(errno);
        m_mode = Closed;
    }
    held_.reserve(kHeldBytes);
}

CheckedOutputFile::~CheckedOutputFile() { close(); }

void CheckedOutputFile::Fail(int error) const {
    if (failure_.empty()) failure_ = std::strerror(error);
}

bool CheckedOutputFile::FlushHeld() const {
    if (held_.empty()) return true;
    const int error = fd_ < 0 ? EBADF : WriteAll(fd_, held_.data(), held_.size(), heldAt_);
    // Held bytes are dropped even when the write failed; the recorded failure then stops further
    // writes.
    held_.clear();
    if (error != 0) Fail(error);
    return error == 0;
}

void CheckedOutputFile::close() {
    // Makes a second close harmless, such as the destructor's after an explicit one.
    if (fd_ < 0) return;
    FlushHeld();
    if (::close(fd_) != 0) Fail(errno);
    fd_ = -1;
    m_mode = Closed;
}

bool CheckedOutputFile::seek(int64_t offset) {
    if (offset < 0) return false;
    m_pos = offset;
    return true;
}

size_t CheckedOutputFile::read(void* buf, size_t size) {
    const size_t got = pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(got);
    return got;
}

size_t CheckedOutputFile::write(const void* buf, size_t size) {
    const size_t written = pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(written);
    return written;
}

size_t CheckedOutputFile::pread(void* buf, size_t size, int64_t offset) {
    // Held bytes must reach the file first, or the read would miss them.
    if (fd_ < 0 || !FlushHeld()) return 0;
    const ssize_t got = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    return got < 0 ? 0 : static_cast<size_t>(got);
}

// Bytes that continue the bytes held back are added to them; any other write first sends those.
size_t CheckedOutputFile::pwrite(const void* buf, size_t size, int64_t offset) {
    if (fd_ < 0 || offset < 0 || !failure_.empty()) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    const bool continues = !held_.empty() && offset == heldAt_ + static_cast<int64_t>(held_.size());
    if (!continues && !FlushHeld()) return 0;
    if (held_.empty()) heldAt_ = offset;
    // With 1048000 bytes held, 4096 more would pass 1048576, so the held ones go out and the new
    // ones start a fresh run.
    if (held_.size() + size > kHeldBytes && !FlushHeld()) return 0;
    if (size >= kHeldBytes) {
        const int error = WriteAll(fd_, bytes, size, offset);
        if (error != 0) {
            Fail(error);
            return 0;
        }
    } else {
        if (held_.empty()) heldAt_ = offset;
        held_.insert(held_.end(), bytes, bytes + size);
    }
    // Taking the maximum keeps the end in place when a writer goes back to patch a header.
    end_ = std::max<std::uint64_t>(end_, static_cast<std::uint64_t>(offset) + size);
    return size;
}

size_t CheckedOutputFile::size() const { return static_cast<size_t>(end_); }

void CheckedOutputFile::flush() const { FlushHeld(); }

}  // namespace zqhost
