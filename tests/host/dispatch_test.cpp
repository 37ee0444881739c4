// The loaded module's command dispatch: selectors without a handler answer 0 and touch nothing,
// not one byte of any record and not one host call; teardown answers 0 whatever its host calls
// answer; setup commands leave the output image alone; an exception thrown into the effect comes
// back as an error code.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "host/effect_main.h"
#include "host/error_codes.h"
#include "ostrel/host.h"
#include "ostrel/image.h"
#include "ostrel/module.h"
#include "ostrel/stack_thread.h"

namespace host_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes BytesOf(const void* address, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    return {bytes, bytes + size};
}

constexpr std::int32_t kSelectorsWithoutHandler[] = {0, 2, 5, 6, 7, 8, 9, 10, 12, 13, 100, -1, -11, INT_MIN, INT_MAX};

// Every byte the effect could reach through the records of one call.
struct Snapshot {
    Bytes context, response, params, output, outputPixels, inputPixels, block;
    bool operator==(const Snapshot&) const = default;
};

class HostDispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_ = std::make_unique<ostrel::Module>(ZQ_MODULE_PATH); }
    static void TearDownTestSuite() { module_.reset(); }

    void SetUp() override {
        const std::uint32_t marker = 0x7FA5D00D;
        output_.Fill(&marker, sizeof marker);
        input_.Fill(&marker, sizeof marker);
        instance_.SetInput(input_.buffer());
        instance_.SetMatte(matte_.buffer());
        instance_.SetTime(12, 1, 24);
        std::memset(instance_.response.message, 'm', sizeof instance_.response.message);
        instance_.response.flags = 0x5000;
        outputBuffer_ = output_.buffer();
    }

    std::int32_t Call(std::int32_t selector) {
        std::int32_t result = -1;
        ostrel::RunWithStack([&] { result = host_.Call(module_->entry(), selector, instance_, &outputBuffer_); });
        return result;
    }

    Snapshot Take() const {
        Snapshot s{BytesOf(&instance_.context, sizeof instance_.context),
                   BytesOf(&instance_.response, sizeof instance_.response),
                   BytesOf(&instance_.params, sizeof instance_.params),
                   BytesOf(&outputBuffer_, sizeof outputBuffer_),
                   BytesOf(output_.row(0), output_.rowLength()),
                   BytesOf(input_.row(0), input_.rowLength()),
                   {}};
        if (instance_.context.globalHandle != nullptr) s.block = BytesOf(*instance_.context.globalHandle, 8);
        return s;
    }

    void ExpectSelectorsDoNothing(const char* when) {
        for (const std::int32_t selector : kSelectorsWithoutHandler) {
            SCOPED_TRACE(std::string(when) + ", selector " + std::to_string(selector));
            host_.Prepare(instance_);
            const Snapshot before = Take();
            host_.ClearCalls();
            EXPECT_EQ(Call(selector), 0);
            EXPECT_TRUE(Take() == before) << "a record byte changed";
            EXPECT_EQ(host_.CallNames(), std::vector<std::string>{});
        }
    }

    static std::unique_ptr<ostrel::Module> module_;
    ostrel::Host host_;
    ostrel::EffectInstance instance_ = host_.NewInstance();
    ostrel::HostImage input_{{zq::MakePixelFormatCode("bgra"), 4, 1, 0, false}};
    ostrel::HostImage matte_{{zq::kWorkingPixelFormat, 4, 1, 0, false}};
    ostrel::HostImage output_{{zq::MakePixelFormatCode("bgra"), 4, 1, 8, false}};
    zq::ImageBuffer outputBuffer_{};
};

std::unique_ptr<ostrel::Module> HostDispatch::module_;

TEST_F(HostDispatch, SelectorsWithoutAHandlerTouchNothingBeforeOrAfterSetup) {
    ExpectSelectorsDoNothing("before setup");
    ASSERT_EQ(Call(zq::kCmdGlobalSetup), 0);
    ASSERT_EQ(Call(zq::kCmdParamSetup), 0);
    ExpectSelectorsDoNothing("after setup");
    EXPECT_EQ(Call(zq::kCmdGlobalTeardown), 0);
    ExpectSelectorsDoNothing("after teardown");
    EXPECT_TRUE(output_.GuardsIntact());
}

TEST_F(HostDispatch, SetupCommandsLeaveTheOutputImageAlone) {
    const Snapshot before = Take();
    ASSERT_EQ(Call(zq::kCmdGlobalSetup), 0);
    ASSERT_EQ(Call(zq::kCmdParamSetup), 0);
    const Snapshot after = Take();
    EXPECT_EQ(after.output, before.output);
    EXPECT_EQ(after.outputPixels, before.outputPixels);
    EXPECT_EQ(after.params, before.params);
    EXPECT_EQ(Call(zq::kCmdGlobalTeardown), 0);
}

// Teardown does not examine what its host calls answer: it answers 0 and gives back everything
// whether the host refuses, fails or is missing the services it calls.
TEST_F(HostDispatch, TeardownAnswersZeroWhateverItsHostCallsAnswer) {
    struct Case {
        const char* name;
        ostrel::Service service;
        ostrel::Behaviour behaviour;
    };
    const Case cases[] = {
        {"release refused", ostrel::Service::ReleaseStringTable, ostrel::Behaviour::Fail},
        {"dispose refused", ostrel::Service::DisposeHandle, ostrel::Behaviour::Fail},
        {"dispose does nothing", ostrel::Service::DisposeHandle, ostrel::Behaviour::ReturnNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::Host host;
        ostrel::EffectInstance instance = host.NewInstance();
        ASSERT_EQ(host.Call(module_->entry(), zq::kCmdGlobalSetup, instance, nullptr), 0);
        host.Plan(c.service, c.behaviour, 33);
        EXPECT_EQ(host.Call(module_->entry(), zq::kCmdGlobalTeardown, instance, nullptr), 0);
        EXPECT_EQ(instance.context.globalHandle, nullptr);
        EXPECT_EQ(instance.response.globalHandle, nullptr);
    }
    // Without any setup: no handle to reach, still 0.
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    EXPECT_EQ(host.Call(module_->entry(), zq::kCmdGlobalTeardown, instance, nullptr), 0);
}

// An exception a host service throws into the effect never comes back out of EffectMain: memory
// running out is answered with the out-of-memory code, anything else with the internal-failure
// code, never with success. The render has given its suite back before the throwing fetch.
TEST_F(HostDispatch, ExceptionsThrownIntoTheEffectBecomeErrorCodes) {
    using Fetch = zq::FetchParamFn;
    struct Case {
        const char* what;
        Fetch fetch;
        std::int32_t result;
    };
    const Case cases[] = {
        {"std::bad_alloc",
         [](zq::EffectRef, std::int32_t, std::int32_t, std::int32_t, std::int32_t, zq::ParamRecord*) -> zq::HostError {
             throw std::bad_alloc();
         },
         zq::kErrOutOfMemory},
        {"std::runtime_error",
         [](zq::EffectRef, std::int32_t, std::int32_t, std::int32_t, std::int32_t, zq::ParamRecord*) -> zq::HostError {
             throw std::runtime_error("host service failed");
         },
         zq::kErrInternal},
        {"an int",
         [](zq::EffectRef, std::int32_t, std::int32_t, std::int32_t, std::int32_t, zq::ParamRecord*) -> zq::HostError {
             throw 7;
         },
         zq::kErrInternal},
    };
    ASSERT_EQ(Call(zq::kCmdGlobalSetup), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t result = -1;
        bool escaped = false;
        ostrel::RunWithStack([&] {
            const ostrel::Host::Scope scope(host_, instance_);
            instance_.context.callbacks.fetchParam = c.fetch;
            try {
                result = module_->entry()(zq::kCmdRender, &instance_.context, &instance_.response,
                                          instance_.paramList.data(), &outputBuffer_);
            } catch (...) {
                escaped = true;
            }
        });
        EXPECT_FALSE(escaped);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(host_.OutstandingSuites(), 0);
    }
    EXPECT_EQ(Call(zq::kCmdGlobalTeardown), 0);
}

}  // namespace
}  // namespace host_test
