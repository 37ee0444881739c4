/*
 * Keeps one process-wide pixel limit in an atomic, so a reader on one thread can fetch it while
 * another sets it.
 */
#include "tools/zqhost/image_files/file_limits.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace zqhost {

namespace {

std::atomic<std::uint64_t> mostPixelsPerFile{std::numeric_limits<std::uint64_t>::max()};

}  // namespace

// A limit of 0 is stored as 1.
void SetMostPixelsPerFile(std::uint64_t pixels) { mostPixelsPerFile = std::max<std::uint64_t>(1, pixels); }

std::uint64_t MostPixelsPerFile() { return mostPixelsPerFile; }

}  // namespace zqhost
