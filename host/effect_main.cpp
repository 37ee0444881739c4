/*
 * Turns each host command into one handler call: EffectMain wraps Dispatch in a try block, and
 * Dispatch picks the handler by selector, hands it the host's pointers unchecked and passes its
 * code back.
 */
#include "host/effect_main.h"

#include <new>

#include "host/error_codes.h"
#include "render/render.h"
#include "setup/global_setup.h"
#include "setup/param_setup.h"

namespace zq {
namespace {

ErrorCode Dispatch(std::int32_t selector, HostContext* context, EffectResponse* response, ParamList params,
                   ImageBuffer* output) {
    switch (selector) {
        case kCmdAbout:
            return kErrNone;
        case kCmdGlobalSetup:
            return GlobalSetup(context, response, params, output);
        case kCmdGlobalTeardown:
            // No status is taken from teardown, so the host gets 0 unless an exception escapes it.
            GlobalTeardown(context, response);
            return kErrNone;
        case kCmdParamSetup:
            return ParamSetup(context, response, params, output);
        case kCmdRender:
            return Render(context, response, params, output);
        default:
            // Selector 2, for example, matches no case and ends here as a success, not an error.
            return kErrNone;
    }
}

}  // namespace
}  // namespace zq

// Exceptions never cross into the host: running out of memory becomes the out-of-memory code and
// anything else the internal-failure code.
extern "C" std::int32_t EffectMain(std::int32_t selector, zq::HostContext* context, zq::EffectResponse* response,
                                   zq::ParamList params, zq::ImageBuffer* output) {
    try {
        return zq::Dispatch(selector, context, response, params, output);
    } catch (const std::bad_alloc&) {
        // Also catches std::bad_array_new_length, which derives from bad_alloc, so an oversized
        // array request gives 4, not 1.
        return zq::kErrOutOfMemory;
    } catch (...) {
        return zq::kErrInternal;
    }
}
