/*
 * Lets a test's script stand in for an effect. RunScript stores the script's address for the
 * calling thread and has the host call ScriptedEffectMain, which bundles the host's records and
 * runs that script. The address must be set before the host calls, and the script's result travels
 * back through the host to the test.
 */
#include "scripted_effect.h"

namespace ostrel_test {
namespace {

// The script of the call in progress on this thread.
thread_local const Script* currentScript = nullptr;

std::int32_t ScriptedEffectMain(std::int32_t, zq::HostContext* context, zq::EffectResponse* response,
                                zq::ParamList params, zq::ImageBuffer* output) {
    EffectCall call{*context, *response, params, output};
    return (*currentScript)(call);
}

}  // namespace

std::int32_t RunScript(ostrel::Host& host, ostrel::EffectInstance& instance, const Script& script,
                       std::int32_t selector, zq::ImageBuffer* output) {
    // Kept and put back after the call, so a script that itself calls RunScript finds its own
    // script current again afterwards.
    const Script* previous = currentScript;
    currentScript = &script;
    const std::int32_t result = host.Call(&ScriptedEffectMain, selector, instance, output);
    currentScript = previous;
    return result;
}

}  // namespace ostrel_test
