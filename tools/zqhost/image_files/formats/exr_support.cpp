/*
 * Sizes OpenEXR's process-wide thread pool under a lock that each ExrPoolUse holds shared until
 * destroyed, so a resize waits for those alive, and maps compressions to names and back through
 * one table.
 */
#include "tools/zqhost/image_files/formats/exr_support.h"

#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "tools/zqhost/image_files/file_threads.h"
#include "tools/zqhost/image_files/usable_cpus.h"

namespace zqhost {

namespace {

// Guards poolThreads: read under a shared or exclusive lock, written only under the exclusive one.
std::shared_mutex poolMutex;
int poolThreads = -1;  // as last set; -1 before the first file

struct NamedCompression {
    std::string_view name;
    Imf::Compression compression;
};
constexpr std::array<NamedCompression, 10> kCompressions{{
    {"none", Imf::NO_COMPRESSION},
    {"rle", Imf::RLE_COMPRESSION},
    {"zips", Imf::ZIPS_COMPRESSION},
    {"zip", Imf::ZIP_COMPRESSION},
    {"piz", Imf::PIZ_COMPRESSION},
    {"pxr24", Imf::PXR24_COMPRESSION},
    {"b44", Imf::B44_COMPRESSION},
    {"b44a", Imf::B44A_COMPRESSION},
    {"dwaa", Imf::DWAA_COMPRESSION},
    {"dwab", Imf::DWAB_COMPRESSION},
}};

}  // namespace

ExrPoolUse::ExrPoolUse() {
    const unsigned threads = ThreadsPerFile();
    // With 4 threads per file on 16 usable CPUs, the pool gets 16 and the file 4; with 1, both get
    // 0.
    const int wanted = threads > 1 ? static_cast<int>(UsableCpus()) : 0;
    fileThreads_ = threads > 1 ? static_cast<int>(threads) : 0;
    std::shared_lock<std::shared_mutex> shared(poolMutex);
    if (poolThreads != wanted) {
        // Taking the mutex exclusively while still holding it shared would deadlock.
        shared.unlock();
        {
            const std::unique_lock<std::shared_mutex> sole(poolMutex);
            // Another thread may have resized the pool between the two locks.
            if (poolThreads != wanted) {
                Imf::setGlobalThreadCount(wanted);
                poolThreads = wanted;
            }
        }
        shared.lock();
    }
    lock_ = std::move(shared);
}

// Matches the whole name, case included, so "dwaa:45" must lose its level first.
std::optional<Imf::Compression> ExrCompressionNamed(std::string_view name) {
    for (const auto& entry : kCompressions) {
        if (entry.name == name) return entry.compression;
    }
    return std::nullopt;
}

std::string ExrCompressionName(Imf::Compression compression) {
    for (const auto& entry : kCompressions) {
        if (entry.compression == compression) return std::string(entry.name);
    }
    // Empty for a compression outside the table.
    return {};
}

}  // namespace zqhost
