/*
 * Works out how many processors the process may use: the CPUs in its affinity mask, lowered to the
 * smallest cgroup CPU quota that applies. On Linux the text of /proc/self/cgroup gives the cgroup
 * paths; each one that concerns the CPU is followed from its own folder up to the mount, and the
 * quota files on the way are parsed into CPU counts. A file that cannot be read or holds no usable
 * limit counts as no limit, not as an error. Elsewhere the hardware's count stands alone. The
 * answer is at least 1.
 */
#include "tools/zqhost/image_files/usable_cpus.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace zqhost {

namespace {

// Gives nothing unless the whole text is one number, so the "max" of an unlimited cgroup becomes
// no quota. The newline that ends a kernel file must go first, or the check against the end of the
// text would fail.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::int64_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// quota / period, rounded up, at least 1; nothing when either is not a positive number.
std::optional<unsigned> CpusOf(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    // A cgroup v1 quota of -1, meaning no limit, parses as a number and is dropped here.
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // A quota of 150000 in a period of 100000 gives 249999 / 100000 = 2.
    const std::int64_t cpus = (*quota + *period - 1) / *period;
    return static_cast<unsigned>(std::clamp<std::int64_t>(cpus, 1, 1 << 20));
}

#if defined(__linux__)

std::optional<std::string> FileText(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

unsigned AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // 0 stands for a mask that could not be read, and the caller then falls back on the hardware's
    // count.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The smallest quota of `folder` and of every folder above it up to `root`: a parent's limit
// holds for its children too.
template <typename QuotaOf>
std::optional<unsigned> SmallestQuotaUpTo(const std::string& root, std::string folder, QuotaOf quotaOf) {
    std::optional<unsigned> smallest;
    for (;;) {
        const std::optional<unsigned> cpus = quotaOf(root + folder);
        if (cpus && (!smallest || *cpus < *smallest)) smallest = cpus;
        if (folder.empty() || folder == "/") return smallest;
        // "/a/b" becomes "/a" and then "", so `root` itself is read last.
        folder.erase(folder.find_last_of('/'));
    }
}

#endif

}  // namespace

std::optional<unsigned> CgroupQuotaCpus(std::string_view procSelfCgroup, const std::string& cgroupRoot) {
#if defined(__linux__)
    std::optional<unsigned> smallest;
    const auto keep = [&](std::optional<unsigned> cpus) {
        if (cpus && (!smallest || *cpus < *smallest)) smallest = cpus;
    };
    std::istringstream lines{std::string(procSelfCgroup)};
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        // An empty controller list marks the cgroup v2 line, "0::/PATH".
        if (controllers.empty()) {
            keep(SmallestQuotaUpTo(cgroupRoot, path, [](const std::string& folder) {
                const auto text = FileText(folder + "/cpu.max");
                return text ? CpusOfCpuMax(*text) : std::nullopt;
            }));
            continue;
        }
        std::istringstream names(controllers);
        bool cpu = false;
        for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        // A v1 hierarchy may be mounted under its joint name, such as "cpu,cpuacct", or as plain
        // "cpu"; a mount that is absent adds no limit.
        for (const std::string& mount : {cgroupRoot + "/" + controllers, cgroupRoot + "/cpu"}) {
            keep(SmallestQuotaUpTo(mount, path, [](const std::string& folder) {
                const auto quota = FileText(folder + "/cpu.cfs_quota_us");
                const auto period = FileText(folder + "/cpu.cfs_period_us");
                return quota && period ? CpusOfCfsQuota(*quota, *period) : std::nullopt;
            }));
        }
    }
    return smallest;
#else
    (void)procSelfCgroup;
    (void)cgroupRoot;
    return std::nullopt;
#endif
}

namespace {

unsigned WorkOutUsableCpus() {
#if defined(__linux__)
    unsigned cpus = AffinityCpus();
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    const std::optional<std::string> cgroups = FileText("/proc/self/cgroup");
    const std::optional<unsigned> quota = cgroups ? CgroupQuotaCpus(*cgroups, "/sys/fs/cgroup") : std::nullopt;
    // The hardware's count may be 0 when unknown; the quota then stands alone.
    if (quota && (cpus == 0 || *quota < cpus)) cpus = *quota;
    return std::max(1u, cpus);
#else
    return std::max(1u, std::thread::hardware_concurrency());
#endif
}

}  // namespace

std::optional<unsigned> CpusOfCpuMax(std::string_view cpuMax) {
    const std::size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return CpusOf(WholeNumber(cpuMax.substr(0, space)), WholeNumber(cpuMax.substr(space + 1)));
}

std::optional<unsigned> CpusOfCfsQuota(std::string_view quota, std::string_view period) {
    return CpusOf(WholeNumber(quota), WholeNumber(period));
}

unsigned UsableCpus() {
    // Worked out on the first call only, so later changes of affinity or quota go unseen; the
    // language makes concurrent first calls wait for the one result.
    static const unsigned cpus = WorkOutUsableCpus();
    return cpus;
}

}  // namespace zqhost
