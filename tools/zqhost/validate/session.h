// One effect on the stand-in host, as a check drives it: the host, one instance's records, and
// the module's entry point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/effect_main.h"
#include "ostrel/host.h"

namespace zqhost::validate {

class Session {
public:
    explicit Session(EffectMainFn entry);

    ostrel::Host& host() { return host_; }
    ostrel::EffectInstance& instance() { return instance_; }
    zq::EffectResponse& response() { return instance_.response; }
    zq::HostContext& context() { return instance_.context; }
    EffectMainFn entry() const { return entry_; }

    std::int32_t Call(std::int32_t selector, zq::ImageBuffer* output = nullptr);

    // Global setup and parameter setup, each required to return 0.
    void SetUp();
    // Global teardown, required to return 0, then nothing outstanding.
    void TearDown();

    // Fails unless the host holds nothing the effect took: handles, string tables, suites,
    // fetched parameters and transient blocks.
    void RequireNothingOutstanding(const std::string& when);
    // Fails unless no suite, fetched parameter or transient block is held (handles and the
    // string table live from setup to teardown).
    void RequireNothingHeldAfterCall(const std::string& when);

    // The names of the calls recorded since the last ClearCalls.
    std::vector<std::string> CallNames() const { return host_.CallNames(); }

private:
    EffectMainFn entry_;
    ostrel::Host host_;
    ostrel::EffectInstance instance_;
};

// Counts how often `name` occurs in `calls`.
std::int64_t CountCalls(const std::vector<std::string>& calls, const std::string& name);

// "A, B, C" for a failure message.
std::string JoinNames(const std::vector<std::string>& names);

// Fails unless `actual` is exactly `expected`, naming the first position that differs.
void RequireSequence(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                     const std::string& what);

// The calls of `actual` that appear in `relevant`, in order.
std::vector<std::string> OnlyCalls(const std::vector<std::string>& actual, const std::vector<std::string>& relevant);

}  // namespace zqhost::validate
