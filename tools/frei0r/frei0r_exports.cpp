// The frei0r entry points of zadir_ozere_zod.so: a mixer2 plug-in (two inputs, one output) in the
// BGRA8888 colour model, whose instances are MatteTransitions. The plug-in keeps no state outside
// its instances: init and deinit have nothing to do, and every other call names its instance.
#include <new>

// The frei0r header declares C functions without saying so.
extern "C" {
#include <frei0r.h>
}

#include "tools/frei0r/matte_transition.h"
#include "tools/frei0r/plugin_info.h"

#define ZQ_FREI0R_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zqfrei0r::MatteTransition;

MatteTransition* TransitionOf(f0r_instance_t instance) { return static_cast<MatteTransition*>(instance); }

// The text behind a string parameter: the host passes the address of its f0r_param_string.
const char* StringParam(f0r_param_t param) {
    return param != nullptr ? *static_cast<const f0r_param_string*>(param) : nullptr;
}

}  // namespace

ZQ_FREI0R_EXPORT int f0r_init() { return 1; }

ZQ_FREI0R_EXPORT void f0r_deinit() {}

ZQ_FREI0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    info->name = zqfrei0r::kPluginName;
    info->author = zqfrei0r::kPluginAuthor;
    info->plugin_type = F0R_PLUGIN_TYPE_MIXER2;
    info->color_model = F0R_COLOR_MODEL_BGRA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = zqfrei0r::kPluginMajorVersion;
    info->minor_version = zqfrei0r::kPluginMinorVersion;
    info->num_params = zqfrei0r::kParamCount;
    info->explanation = zqfrei0r::kPluginExplanation;
}

ZQ_FREI0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
    if (info == nullptr) return;
    switch (index) {
        case zqfrei0r::kParamMethod:
            *info = {zqfrei0r::kMethodParamName, F0R_PARAM_STRING, zqfrei0r::kMethodParamExplanation};
            break;
        case zqfrei0r::kParamReverse:
            *info = {zqfrei0r::kReverseParamName, F0R_PARAM_BOOL, zqfrei0r::kReverseParamExplanation};
            break;
        default:
            break;
    }
}

ZQ_FREI0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    try {
        return MatteTransition::Create(width, height).release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

ZQ_FREI0R_EXPORT void f0r_destruct(f0r_instance_t instance) { delete TransitionOf(instance); }

ZQ_FREI0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    MatteTransition* transition = TransitionOf(instance);
    if (transition == nullptr || param == nullptr) return;
    try {
        switch (index) {
            case zqfrei0r::kParamMethod:
                transition->SetMethodText(StringParam(param));
                break;
            case zqfrei0r::kParamReverse:
                transition->SetReverse(zqfrei0r::BoolFromParam(*static_cast<const f0r_param_bool*>(param)));
                break;
            default:
                break;
        }
    } catch (...) {
        // Only the report of a method that names none can throw (no memory for its text); the
        // method stays as it was.
    }
}

ZQ_FREI0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    const MatteTransition* transition = TransitionOf(instance);
    if (transition == nullptr || param == nullptr) return;
    switch (index) {
        case zqfrei0r::kParamMethod:
            // The words are static text: the host must not write through the pointer, and it
            // stays valid as long as the plug-in is loaded.
            *static_cast<f0r_param_string*>(param) = const_cast<char*>(zqfrei0r::MethodWord(transition->method()));
            break;
        case zqfrei0r::kParamReverse:
            *static_cast<f0r_param_bool*>(param) = transition->reverse() ? 1.0 : 0.0;
            break;
        default:
            break;
    }
}

ZQ_FREI0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    // A mixer's host calls f0r_update2; a host that calls this anyway gets the plate unchanged.
    MatteTransition* transition = TransitionOf(instance);
    if (transition != nullptr) transition->Update(time, inframe, nullptr, outframe);
}

ZQ_FREI0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                  const uint32_t* inframe2, const uint32_t*, uint32_t* outframe) {
    MatteTransition* transition = TransitionOf(instance);
    if (transition != nullptr) transition->Update(time, inframe1, inframe2, outframe);
}
