// Fault injection and concurrency against the real module, in this process, so that the sanitizer
// builds see every access: the host's allocators failing every Nth call for several seeds, random
// host services failing, and renders on eight threads at once (the thread sanitizer's case).
#include <gtest/gtest.h>

#include <string>

#include "ostrel/module.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/runner.h"

namespace zqhost::validate {
namespace {

struct SeededCheck {
    const char* check;
    std::uint64_t seed;
};

CheckResult RunHere(const std::string& id, std::uint64_t seed) {
    ostrel::Module module(ZQ_MODULE_PATH);
    const Check* check = FindCheck(id);
    if (check == nullptr) return {Outcome::Fail, "no check " + id};
    return RunInThisProcess(*check, CheckContext{ZQ_MODULE_PATH, module.entry(), seed});
}

class Stress : public testing::TestWithParam<SeededCheck> {};

TEST_P(Stress, Passes) {
    const CheckResult result = RunHere(GetParam().check, GetParam().seed);
    EXPECT_EQ(result.outcome, Outcome::Pass) << result.details;
    RecordProperty("note", result.details);
    std::printf("%s (seed %llu): %s\n", GetParam().check, static_cast<unsigned long long>(GetParam().seed),
                result.details.c_str());
}

constexpr SeededCheck kStressChecks[] = {
    {"faults-transient-allocator", 1},  {"faults-transient-allocator", 2},  {"faults-transient-allocator", 0xDEADBEEF},
    {"faults-host-allocator", 1},       {"faults-host-allocator", 7},       {"faults-host-allocator", 0xDEADBEEF},
    {"faults-random-host-services", 1}, {"faults-random-host-services", 3}, {"faults-random-host-services", 0xDEADBEEF},
    {"render-concurrent-threads", 1},   {"render-random-frames", 11},
};

INSTANTIATE_TEST_SUITE_P(Battery, Stress, testing::ValuesIn(kStressChecks),
                         [](const testing::TestParamInfo<SeededCheck>& info) {
                             std::string name = info.param.check;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name + "_seed_" + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace zqhost::validate
