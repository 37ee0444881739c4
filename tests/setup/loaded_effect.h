// A fixture that loads the built module with the system loader and drives it through the host
// stand-in, one effect instance per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/effect_main.h"
#include "ostrel/host.h"
#include "ostrel/module.h"

namespace setup_test {

inline constexpr char kSetupFailedMessage[] = "ZadirOzereZod could not be initialized.";
inline constexpr char kAcquireFailedMessage[] = "Not able to acquire ZQFX Suite.";

class LoadedEffect : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_ = std::make_unique<ostrel::Module>(ZQ_MODULE_PATH); }
    static void TearDownTestSuite() { module_.reset(); }

    std::int32_t Run(zq::CommandSelector selector) {
        return host_.Call(module_->entry(), selector, instance_, &output_);
    }
    std::int32_t SetUpGlobally() { return Run(zq::kCmdGlobalSetup); }
    std::int32_t SetUpParams() { return Run(zq::kCmdParamSetup); }
    std::int32_t TearDownGlobally() { return Run(zq::kCmdGlobalTeardown); }

    // The calls recorded since the last ClearCalls with the given name, in order.
    std::vector<ostrel::RecordedCall> CallsNamed(const std::string& name) const {
        std::vector<ostrel::RecordedCall> named;
        for (const ostrel::RecordedCall& call : host_.Calls()) {
            if (call.name == name) {
                named.push_back(call);
            }
        }
        return named;
    }

    // The string-table handle in the GlobalBlock that global setup created.
    std::int64_t BlockWord() const {
        const auto* block = static_cast<void* const*>(*instance_.response.globalHandle);
        return reinterpret_cast<std::int64_t>(*block);
    }

    std::int64_t EffectRef() const { return reinterpret_cast<std::int64_t>(instance_.context.effectRef); }

    static std::unique_ptr<ostrel::Module> module_;
    ostrel::Host host_;
    ostrel::EffectInstance instance_ = host_.NewInstance();
    zq::ImageBuffer output_{};
};

inline std::unique_ptr<ostrel::Module> LoadedEffect::module_;

}  // namespace setup_test
