/*
 * Gathers small consecutive writes in memory and sends them out with pwrite, so the descriptor's
 * own offset plays no part. Held bytes are one contiguous run from heldAt_, flushed before
 * anything that cannot join it, so bytes reach the file in call order. Close must end a successful
 * write: the destructor drops what is held.
 */
#include "tools/zqhost/image_files/formats/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

namespace {

// Pieces this large go to the file as they are, without a copy.
constexpr std::size_t kDirectBytes = std::size_t{64} << 10;

}  // namespace

OutputFile::OutputFile(const std::string& fileName, std::string failure)
    : fd_(open(fileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)), failure_(std::move(failure)) {
    if (fd_ < 0) Fail(errno);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
}

void OutputFile::WriteAt(const std::uint8_t* data, std::size_t bytes, std::uint64_t at) {
    position_ = at + bytes;
    // With 100 bytes held from offset 0, a write at 100 joins them; one at 40 flushes them first.
    if (!held_.empty() && heldAt_ + held_.size() != at) Flush();
    if (bytes >= kDirectBytes) {
        Flush();
        WriteNow(data, bytes, at);
        return;
    }
    if (held_.size() + bytes > kLargeBandBytes) Flush();
    if (held_.empty()) heldAt_ = at;
    held_.insert(held_.end(), data, data + bytes);
}

void OutputFile::Close() {
    Flush();
    const int fd = fd_;
    // Cleared before close, so that the destructor does not close the descriptor again when Fail
    // throws.
    fd_ = -1;
    if (close(fd) != 0) Fail(errno);
}

void OutputFile::Flush() {
    WriteNow(held_.data(), held_.size(), heldAt_);
    held_.clear();
}

void OutputFile::WriteNow(const std::uint8_t* data, std::size_t bytes, std::uint64_t at) {
    while (bytes > 0) {
        const ssize_t written =
            pwrite(fd_, data, std::min<std::size_t>(bytes, std::size_t{1} << 30), static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) continue;
        // Zero bytes written sets no errno and could repeat forever, so it is reported as a full
        // disk.
        if (written <= 0) Fail(written < 0 ? errno : ENOSPC);
        data += written;
        bytes -= static_cast<std::size_t>(written);
        at += static_cast<std::uint64_t>(written);
    }
}

void OutputFile::Fail(int error) const { throw FileError(failure_ + std::strerror(error)); }

}  // namespace zqhost
