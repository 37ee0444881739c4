// The module's one export. The host calls it for every command of the effect's life.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace zq {

enum CommandSelector : std::int32_t {
    kCmdAbout = 0,
    kCmdGlobalSetup = 1,
    kCmdGlobalTeardown = 3,
    kCmdParamSetup = 4,
    kCmdRender = 11,
};

}  // namespace zq

#if defined(_WIN32)
#define ZQ_EFFECT_EXPORT
#else
#define ZQ_EFFECT_EXPORT __attribute__((visibility("default")))
#endif

// Routes `selector` to its handler and returns the handler's error code; selectors without a
// handler return 0 and touch nothing. No exception ever leaves this function.
extern "C" ZQ_EFFECT_EXPORT std::int32_t EffectMain(std::int32_t selector, zq::HostContext* context,
                                                    zq::EffectResponse* response, zq::ParamList params,
                                                    zq::ImageBuffer* output);

// The signature as a host holds it after resolving the export.
using EffectMainFn = std::int32_t (*)(std::int32_t, zq::HostContext*, zq::EffectResponse*, zq::ParamList,
                                      zq::ImageBuffer*);
