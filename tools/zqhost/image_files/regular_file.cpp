/*
 * Opens the name first and then examines the descriptor, so that type and size belong to the very
 * file returned, even if the name is replaced meanwhile.
 */
#include "tools/zqhost/image_files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zqhost {

int OpenRegularFile(const std::string& fileName, std::uint64_t& size, std::string* whyNot) {
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (whyNot != nullptr) *whyNot = errno == ENOENT ? "no such file" : std::strerror(errno);
        return -1;
    }
    // Zeroed so that a failed fstat leaves a mode that is no folder's for the message below.
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (whyNot != nullptr) *whyNot = S_ISDIR(status.st_mode) ? "it is a folder" : "it is not a regular file";
        close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return fd;
}

}  // namespace zqhost
