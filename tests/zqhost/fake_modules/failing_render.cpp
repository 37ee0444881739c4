// A module whose setup succeeds and whose render fails with error 1234 and a message, for every
// frame whose time is at least ZQ_FAIL_FROM_TIME (0 when unset). Earlier frames succeed without
// drawing, so a sequence can fail part-way. Frames from ZQ_SLOW_FROM_TIME on (when set) take a
// fifth of a second, and the first of them creates the file ZQ_SLOW_MARKER names (when set), so
// that a test knows when to interrupt a render.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

std::int32_t TimeFrom(const char* variable, std::int32_t unset) {
    const char* text = std::getenv(variable);
    return text == nullptr ? unset : std::atoi(text);
}

void SlowDown() {
    if (const char* marker = std::getenv("ZQ_SLOW_MARKER")) {
        if (std::FILE* file = std::fopen(marker, "wx")) std::fclose(file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

extern "C" FAKE_EXPORT std::int32_t EffectMain(std::int32_t selector, zq::HostContext* context,
                                               zq::EffectResponse* response, zq::ParamList, zq::ImageBuffer*) {
    if (selector != kRenderSelector) return 0;
    if (context->currentTime >= TimeFrom("ZQ_SLOW_FROM_TIME", INT32_MAX)) SlowDown();
    if (context->currentTime < TimeFrom("ZQ_FAIL_FROM_TIME", 0)) return 0;
    response->flags |= zq::kResponseFlagMessage;
    context->utilities->copyText(response->message, kRenderMessage);
    return kRenderError;
}
