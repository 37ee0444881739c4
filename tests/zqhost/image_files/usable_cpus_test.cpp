// The CPUs a cgroup's quota allows, from the texts of its files. The process's own affinity mask
// is tested end to end, zqhost run under taskset (render_check_test.cpp).
#include "tools/zqhost/image_files/usable_cpus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(UsableCpus, AQuotaAllowsItsCpusRoundedUp) {
    struct Case {
        const char* cpuMax;
        std::optional<unsigned> cpus;
    };
    const Case cases[] = {
        {"200000 100000\n", 2u},  // docker --cpus=2
        {"150000 100000", 2u},    // 1.5 CPUs: two threads may each run part of the time
        {"50000 100000\n", 1u},   // half a CPU is still one
        {"100000 100000", 1u},       {"max 100000\n", std::nullopt}, {"", std::nullopt},
        {"200000", std::nullopt},    {"0 100000", std::nullopt},     {"200000 0", std::nullopt},
        {"-1 100000", std::nullopt}, {"2x 100000", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(zqhost::CpusOfCpuMax(c.cpuMax), c.cpus) << "'" << c.cpuMax << "'";
}

TEST(UsableCpus, CgroupVersionOneQuotasAreReadTheSameWay) {
    EXPECT_EQ(zqhost::CpusOfCfsQuota("300000\n", "100000\n"), 3u);
    EXPECT_EQ(zqhost::CpusOfCfsQuota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(zqhost::CpusOfCfsQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(zqhost::CpusOfCfsQuota("", "100000\n"), std::nullopt);
}

#if defined(__linux__)
// A cgroup tree in a scratch folder, as /sys/fs/cgroup would hold it (Linux only: elsewhere there
// are no cgroups, and no quota is read).
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("zqhost-cgroups-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void Write(const std::string& file, const std::string& text) {
        const std::filesystem::path path = root_ / file;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
};

TEST_F(CgroupTree, VersionTwoTakesTheSmallestQuotaOfTheCgroupAndThoseAboveIt) {
    Write("cpu.max", "max 100000\n");
    Write("farm/cpu.max", "300000 100000\n");
    Write("farm/job_7/cpu.max", "max 100000\n");
    Write("farm/job_7/step_0/cpu.max", "500000 100000\n");
    EXPECT_EQ(zqhost::CgroupQuotaCpus("0::/farm/job_7/step_0\n", root()), 3u);
    EXPECT_EQ(zqhost::CgroupQuotaCpus("0::/farm/job_7\n", root()), 3u);
    EXPECT_EQ(zqhost::CgroupQuotaCpus("0::/\n", root()), std::nullopt);
    // A container sees its own cgroup as the root, under a path of the host's that is not there.
    Write("cpu.max", "150000 100000\n");
    EXPECT_EQ(zqhost::CgroupQuotaCpus("0::/host/slice/container\n", root()), 2u);
}

TEST_F(CgroupTree, VersionOneReadsTheCpuControllersQuota) {
    Write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    Write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    Write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n");
    Write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    const std::string cgroups = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n";
    EXPECT_EQ(zqhost::CgroupQuotaCpus(cgroups, root()), 2u);
    EXPECT_EQ(zqhost::CgroupQuotaCpus("12:memory:/docker/abc\n", root()), std::nullopt);
    EXPECT_EQ(zqhost::CgroupQuotaCpus("", root()), std::nullopt);
}

#endif

TEST(UsableCpus, AtLeastOne) { EXPECT_GE(zqhost::UsableCpus(), 1u); }

}  // namespace
