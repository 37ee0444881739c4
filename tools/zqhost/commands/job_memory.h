// How many frames fit in memory at once: each job holds a frame's plate and matte images, and the
// frames of the movies it reads and writes; the movies' decoders and encoders hold frames of
// their own whatever the jobs. A render asked for more jobs than the machine's memory holds is
// given fewer, with a note, rather than swapping or running out part-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/zqhost/image_files/frames.h"

namespace zqhost {

// The bytes "MemAvailable:" gives in the text of /proc/meminfo, or nothing when it has none.
std::optional<std::uint64_t> ParseMemAvailable(std::string_view meminfo);

// The memory this process may still take: MemAvailable, or else the free pages the system
// reports; nothing when neither can be had. The environment variable ZQHOST_TEST_AVAILABLE_MEMORY
// (bytes), for tests only, stands in for both.
std::optional<std::uint64_t> AvailableMemory();

// The bytes one job holds for frames of `width` x `height` pixels in a host format of
// `bytesPerPixel`: the plate's image and the matte's, and the bands of reading and writing.
std::uint64_t JobBytes(std::int32_t width, std::int32_t height, std::size_t bytesPerPixel);

// What a render counts on: the memory the process holds already, the bytes it takes whatever the
// jobs, and the bytes of each job.
struct MemoryNeeds {
    std::uint64_t resident = 0;
    std::uint64_t fixed = 0;
    std::uint64_t perJob = 0;
    // The whole of it, for `jobs` jobs.
    std::uint64_t Total(std::size_t jobs) const { return resident + fixed + perJob * jobs; }
};

// The bytes this process holds in memory now ("VmRSS:" of /proc/self/status), or 0.
std::uint64_t ResidentBytes();
// The bytes "VmRSS:" gives in the text of /proc/self/status, or 0.
std::uint64_t ParseResident(std::string_view status);

// True when OpenImageIO, not one of zqhost's own writers, writes a picture of `shape` (its
// compression set) at `depth` into a file named like `name`.
bool LibraryWritesImage(const std::string& name, const Picture& shape, FileDepth depth);
// The bytes one job's writing of a file named like `name` through OpenImageIO holds beyond the
// bands counted: EXR's bands of 16 MiB, copied into the file's channels and into half floats, and
// OpenEXR's compressed blocks; a few megabytes of strips for the other formats.
std::uint64_t LibraryWriterBytes(const std::string& name);
// The bytes one job's writing of a PNG of `shape` (its compression set) at `depth` holds when
// zqhost's own writer deflates it whole: its filtered rows and, at worst, as many compressed; 0
// for other files and for pictures deflated in pieces, which hold a band a thread.
std::uint64_t WholePngBytes(const std::string& name, const Picture& shape, FileDepth depth);

// The jobs, of `asked` and at least one, whose `jobBytes` each fit in `available` bytes.
std::size_t JobsThatFit(std::size_t asked, std::uint64_t jobBytes, std::uint64_t available);

// The jobs, of `asked` and at least one, that fit in `available` bytes with `needs` (the memory
// already held is not part of what is available).
std::size_t JobsThatFit(std::size_t asked, const MemoryNeeds& needs, std::uint64_t available);

// "--jobs lowered from 8 to 3: each job holds 512 MiB for its frames and 1.6 GiB of memory is
// available".
std::string LoweredJobsNote(std::size_t asked, std::size_t jobs, std::uint64_t jobBytes, std::uint64_t available);
// The same, with what the render counts on in all: "--jobs lowered from 8 to 3: each job holds
// 512 MiB for its frames, the movies 300 MiB beside, and 1.6 GiB of memory is available (counted
// on: 2.0 GiB in all)".
std::string LoweredJobsNote(std::size_t asked, std::size_t jobs, const MemoryNeeds& needs, std::uint64_t available);

}  // namespace zqhost
