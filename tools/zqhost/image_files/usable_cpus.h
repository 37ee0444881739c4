// How many CPUs this process may use: those of its affinity mask (taskset, Slurm's task binding,
// a container's cpuset), fewer when its cgroup's CPU quota allows less (a container's --cpus,
// systemd's CPUQuota, Slurm's cgroup plugin). zqhost sizes its jobs and each file's threads by
// it, so that a task given two CPUs of a large machine runs two frames at once, not one per core.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zqhost {

// The CPUs this process may use, at least 1; worked out once and kept.
unsigned UsableCpus();

// The CPUs a cgroup v2 "cpu.max" text ("QUOTA PERIOD", or "max PERIOD" for no limit) allows,
// rounded up; nothing when it sets no limit or cannot be read.
std::optional<unsigned> CpusOfCpuMax(std::string_view cpuMax);
// The same for cgroup v1's cpu.cfs_quota_us (-1 for no limit) and cpu.cfs_period_us texts.
std::optional<unsigned> CpusOfCfsQuota(std::string_view quota, std::string_view period);
// The smallest CPU quota of the cgroups that `procSelfCgroup` (the text of /proc/self/cgroup)
// lists, under `cgroupRoot` (/sys/fs/cgroup), each with every cgroup above it: v2 ("0::/path",
// cpu.max) and v1 (a line whose controllers include "cpu", cpu.cfs_quota_us over
// cpu.cfs_period_us, mounted at ROOT/CONTROLLERS or ROOT/cpu). Nothing when none sets a limit.
std::optional<unsigned> CgroupQuotaCpus(std::string_view procSelfCgroup, const std::string& cgroupRoot);

}  // namespace zqhost
