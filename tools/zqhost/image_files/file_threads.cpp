/*
 * Keeps two process-wide atomic settings and works out thread counts from the usable CPUs.
 */
#include "tools/zqhost/image_files/file_threads.h"

#include <algorithm>
#include <atomic>

#include "tools/zqhost/image_files/usable_cpus.h"

namespace zqhost {

namespace {

// 0 means not set: SetThreadsPerFile stores at least 1.
std::atomic<unsigned> threadsPerFile{0};
std::atomic<bool> pngsInPieces{false};

unsigned Cores() { return UsableCpus(); }

}  // namespace

void SetThreadsPerFile(unsigned threads) { threadsPerFile = std::max(1u, threads); }

unsigned ThreadsPerFile() {
    // Loaded once, so the test and the result see the same value.
    const unsigned threads = threadsPerFile;
    return threads == 0 ? Cores() : threads;
}

// 16 CPUs for 3 jobs give 5, 4 for 8 give 1; 0 jobs count as one.
unsigned ThreadsPerFileFor(unsigned jobs) { return std::max(1u, Cores() / std::max(1u, jobs)); }

void SetPngsInPieces(bool pieces) { pngsInPieces = pieces; }

bool PngsInPieces() { return pngsInPieces; }

}  // namespace zqhost
