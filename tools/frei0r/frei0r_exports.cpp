// The frei0r entry points of zadir_ozere_zod.so: a mixer2 plug-in (two inputs, one output) in the
// BGRA8888 colour model. The plug-in and its parameters are declared from here; instances are
// made and driven by the keyer (keyer_entry_points.h), loaded when the first one is made.
#include <new>

// The frei0r header declares C functions without saying so.
extern "C" {
#include <frei0r.h>
}

#include "tools/frei0r/keyer_loader.h"
#include "tools/frei0r/plugin_declarations.h"

#define ZQ_FREI0R_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const zqfrei0r::KeyerEntryPoints* Keyer() { return zqfrei0r::LoadedKeyer(); }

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

// Null when the keyer or the effect module cannot be found or loaded (said once on standard
// error), or when frames of this size cannot be keyed.
ZQ_FREI0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    const zqfrei0r::KeyerEntryPoints* keyer = Keyer();
    return keyer != nullptr ? keyer->construct(width, height) : nullptr;
}

// Instances exist only once the keyer is loaded, and it is never unloaded.
ZQ_FREI0R_EXPORT void f0r_destruct(f0r_instance_t instance) {
    if (instance != nullptr) Keyer()->destruct(instance);
}

ZQ_FREI0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance != nullptr) Keyer()->setParamValue(instance, param, index);
}

ZQ_FREI0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance != nullptr) Keyer()->getParamValue(instance, param, index);
}

ZQ_FREI0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    // A mixer's host calls f0r_update2; a host that calls this anyway gets the plate unchanged.
    if (instance != nullptr) Keyer()->update2(instance, time, inframe, nullptr, outframe);
}

ZQ_FREI0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                  const uint32_t* inframe2, const uint32_t*, uint32_t* outframe) {
    if (instance != nullptr) Keyer()->update2(instance, time, inframe1, inframe2, outframe);
}
