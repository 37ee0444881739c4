/*
 * Estimates how many frames can be rendered at once in the memory at hand. The system's figures
 * come from /proc, with sysconf as a fallback for available memory, and the text parsers are
 * separate from the file reading. The costs of a job are separate estimates in bytes; JobsThatFit
 * divides the available memory by the cost its caller passes in, and LoweredJobsNote words the
 * result for the user.
 */
#include "tools/zqhost/commands/job_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/formats/png_files.h"
#include "tools/zqhost/image_files/formats/targa_writer.h"
#include "tools/zqhost/image_files/formats/tiff_writer.h"

namespace zqhost {

namespace {

// The kernel's estimate of what new work can take without swapping, which includes cache it can
// reclaim.
constexpr std::string_view kMemAvailable = "MemAvailable:";
// /proc writes "kB" but counts in units of 1024 bytes.
constexpr std::uint64_t kKibibyte = 1024;
// Bands of about a megabyte each for reading and writing, and the rows they convert.
constexpr std::uint64_t kBandBytesPerJob = 4 * kLargeBandBytes;

// One decimal below ten units, none above, and none for plain bytes: 500 gives "500 bytes", 1536
// "1.5 KiB", 20971520 "20 MiB". Values past the last unit stay in TiB.
std::string BytesText(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 || value >= 10.0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

// Matches the label only at the start of a line. "MemAvailable:  2048 kB" gives 2097152; a missing
// or malformed line gives nothing, which sends AvailableMemory to its fallback.
std::optional<std::uint64_t> ParseMemAvailable(std::string_view meminfo) {
    for (std::size_t start = 0; start < meminfo.size();) {
        // A last line without a newline makes find return npos; the clamp ends it at the text's
        // end, and the next start then ends the loop.
        const std::size_t end = std::min(meminfo.find('\n', start), meminfo.size());
        std::string_view line = meminfo.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, kMemAvailable.size()) != kMemAvailable) continue;
        line.remove_prefix(kMemAvailable.size());
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        std::uint64_t kibibytes = 0;
        std::size_t digits = 0;
        for (; digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0; ++digits) {
            kibibytes = kibibytes * 10 + static_cast<std::uint64_t>(line[digits] - '0');
        }
        if (digits == 0 || line.substr(digits) != " kB") return std::nullopt;
        return kibibytes * kKibibyte;
    }
    return std::nullopt;
}

// A forced value bypasses both sources; one without digits reads as 0, for which JobsThatFit still
// grants one job.
std::optional<std::uint64_t> AvailableMemory() {
    // For tests only: a machine with little memory, without taking it.
    if (const char* forced = std::getenv("ZQHOST_TEST_AVAILABLE_MEMORY")) return std::strtoull(forced, nullptr, 10);
    // If the file cannot be opened, the text is empty and the parser finds nothing, so no separate
    // check is needed.
    std::ifstream meminfo("/proc/meminfo");
    const std::string text{std::istreambuf_iterator<char>(meminfo), std::istreambuf_iterator<char>()};
    if (const auto available = ParseMemAvailable(text)) return available;
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which would become a huge number once cast to unsigned.
    if (pages <= 0 || pageBytes <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
}

// Reports a missing or malformed entry as 0 rather than as nothing. "VmRSS:\t 5120 kB" gives
// 5242880.
std::uint64_t ParseResident(std::string_view status) {
    constexpr std::string_view kResident = "VmRSS:";
    const std::size_t at = status.find(kResident);
    if (at == std::string_view::npos) return 0;
    std::string_view line = status.substr(at + kResident.size());
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kibibytes = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0; ++digits) {
        kibibytes = kibibytes * 10 + static_cast<std::uint64_t>(line[digits] - '0');
    }
    // The whole "or" is the condition of the choice, since || binds tighter than ?:.
    return digits == 0 || line.substr(digits) != " kB" ? 0 : kibibytes * kKibibyte;
}

std::uint64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    const std::string text{std::istreambuf_iterator<char>(status), std::istreambuf_iterator<char>()};
    return ParseResident(text);
}

// Negative sizes become 0 before the cast, which would otherwise make them enormous. Multiplying
// in 64 bits matters: 16384x16384 at 16 bytes is 4 GiB, beyond 32 bits.
std::uint64_t JobBytes(std::int32_t width, std::int32_t height, std::size_t bytesPerPixel) {
    const std::uint64_t image = static_cast<std::uint64_t>(std::max(width, 0)) *
                                static_cast<std::uint64_t>(std::max(height, 0)) * bytesPerPixel;
    return 2 * image + kBandBytesPerJob;
}

// A new writer of zqhost's own has to be added here, or its files would still count as written by
// the library.
bool LibraryWritesImage(const std::string& name, const Picture& shape, FileDepth depth) {
    return !WritesTarga(name, shape) && !WritesTiff(name, shape, depth) && !WritesPng(name, shape, depth);
}

std::uint64_t LibraryWriterBytes(const std::string& name) {
    // Measured with OpenImageIO 2.4 and OpenEXR 3.1: about 90 MiB a job for EXR, 18 MiB for TIFF.
    constexpr std::uint64_t kExrWriterBytes = 96 * kKibibyte * kKibibyte;
    constexpr std::uint64_t kOtherWriterBytes = 24 * kKibibyte * kKibibyte;
    // A name without a dot yields an empty extension and so the smaller figure.
    std::string extension = name.substr(std::min(name.size(), name.find_last_of('.')));
    // The unsigned char parameter keeps tolower defined for bytes outside ASCII.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".exr" ? kExrWriterBytes : kOtherWriterBytes;
}

std::uint64_t WholePngBytes(const std::string& name, const Picture& shape, FileDepth depth) {
    if (!WritesPng(name, shape, depth)) return 0;
    // Counted with alpha, the larger, whenever the picture without it would be deflated whole.
    if (PngFilteredBytes(shape, false) > kPngWholeStreamBytes) return 0;
    return 2 * PngFilteredBytes(shape, true);
}

// Grants at least one job even if it does not fit, and at most those asked for: 10 GiB at 3 GiB a
// job allows 3 of 8. Raising asked to 1 keeps clamp's bounds in order.
std::size_t JobsThatFit(std::size_t asked, std::uint64_t jobBytes, std::uint64_t available) {
    if (jobBytes == 0) return std::max<std::size_t>(asked, 1);
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(available / jobBytes, 1, std::max<std::size_t>(asked, 1)));
}

std::size_t JobsThatFit(std::size_t asked, const MemoryNeeds& needs, std::uint64_t available) {
    // Without the comparison the unsigned subtraction would wrap round when the fixed part exceeds
    // what is available.
    return JobsThatFit(asked, needs.perJob, available > needs.fixed ? available - needs.fixed : 0);
}

std::string LoweredJobsNote(std::size_t asked, std::size_t jobs, std::uint64_t jobBytes, std::uint64_t available) {
    return "--jobs lowered from " + std::to_string(asked) + " to " + std::to_string(jobs) + ": each job holds " +
           BytesText(jobBytes) + " for its frames and " + BytesText(available) + " of memory is available";
}

std::string LoweredJobsNote(std::size_t asked, std::size_t jobs, const MemoryNeeds& needs, std::uint64_t available) {
    std::string note = "--jobs lowered from " + std::to_string(asked) + " to " + std::to_string(jobs) +
                       ": each job holds " + BytesText(needs.perJob) + " for its frames";
    if (needs.fixed > 0) note += ", the movies " + BytesText(needs.fixed) + " beside,";
    // The total is for the lowered number of jobs, not for the number asked.
    return note + " and " + BytesText(available) +
           " of memory is available (counted on: " + BytesText(needs.Total(jobs)) + " in all)";
}

}  // namespace zqhost
