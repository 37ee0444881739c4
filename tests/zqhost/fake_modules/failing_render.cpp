// A module whose setup succeeds and whose render fails with error 1234 and a message, for every
// frame whose time is at least ZQ_FAIL_FROM_TIME (0 when unset). Earlier frames succeed without
// drawing, so a sequence can fail part-way.
#include <cstdlib>
#include <cstring>

#include "host/host_records.h"

#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

constexpr std::int32_t kRenderSelector = 11;  // the host's render command
constexpr std::int32_t kRenderError = 1234;
constexpr char kRenderMessage[] = "fake render failure";

std::int32_t FailFromTime() {
    const char* text = std::getenv("ZQ_FAIL_FROM_TIME");
    return text == nullptr ? 0 : std::atoi(text);
}

}  // namespace

extern "C" FAKE_EXPORT std::int32_t EffectMain(std::int32_t selector, zq::HostContext* context,
                                               zq::EffectResponse* response, zq::ParamList, zq::ImageBuffer*) {
    if (selector != kRenderSelector || context->currentTime < FailFromTime()) return 0;
    response->flags |= zq::kResponseFlagMessage;
    context->utilities->copyText(response->message, kRenderMessage);
    return kRenderError;
}
