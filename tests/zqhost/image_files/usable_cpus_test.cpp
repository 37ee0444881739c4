// The CPUs a cgroup's quota allows, from the texts of its files. The process's own affinity mask
// is tested end to end, zqhost run under taskset (render_check_test.cpp).
#include "tools/zqhost/image_files/usable_cpus.h"

#include <gtest/gtest.h>

#include <optional>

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

TEST(UsableCpus, AtLeastOne) { EXPECT_GE(zqhost::UsableCpus(), 1u); }

}  // namespace
