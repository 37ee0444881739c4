// The keyer's one export: the table of the frei0r calls it serves to zadir_ozere_zod.so
// (keyer_entry_points.h), in the BGRA8888 colour model, whose instances are MatteTransitions.
#include <exception>
#include <new>

// The frei0r header declares C functions without saying so.
extern "C" {
#include <frei0r.h>
}

#include "tools/frei0r/fault_report.h"
#include "tools/frei0r/keyer_entry_points.h"
#include "tools/frei0r/matte_transition.h"
#include "tools/frei0r/module_location.h"
#include "tools/frei0r/plugin_info.h"

namespace {

using zqfrei0r::MatteTransition;

MatteTransition* TransitionOf(void* instance) { return static_cast<MatteTransition*>(instance); }

// The text behind a string parameter: the host passes the address of its f0r_param_string.
const char* StringParam(const void* param) {
    return param != nullptr ? *static_cast<const f0r_param_string*>(param) : nullptr;
}

// An instance keys only with a module to load: without one there is no instance, so that the
// host fails the frames (keyer_entry_points.h) rather than being handed the plate as if keyed.
void* Construct(unsigned width, unsigned height) {
    try {
        const zqfrei0r::ModuleLocation location = zqfrei0r::LocateModule();
        if (!location.error.empty()) {
            zqfrei0r::ReportOncePerProcess(location.error + "; nothing is keyed");
            return nullptr;
        }
        return MatteTransition::Create(width, height, location.path).release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void Destruct(void* instance) { delete TransitionOf(instance); }

void SetParamValue(void* instance, void* param, int index) {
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

void GetParamValue(void* instance, void* param, int index) {
    const MatteTransition* transition = TransitionOf(instance);
    if (transition == nullptr || param == nullptr) return;
    switch (index) {
        case zqfrei0r::kParamMethod:
            // The words are static text: the host must not write through the pointer, and it
            // stays valid as long as the keyer is loaded (it is never unloaded).
            *static_cast<f0r_param_string*>(param) = const_cast<char*>(zqfrei0r::MethodWord(transition->method()));
            break;
        case zqfrei0r::kParamReverse:
            *static_cast<f0r_param_bool*>(param) = transition->reverse() ? 1.0 : 0.0;
            break;
        default:
            break;
    }
}

void Update2(void* instance, double time, const uint32_t* plate, const uint32_t* matte, uint32_t* output) {
    MatteTransition* transition = TransitionOf(instance);
    if (transition != nullptr) transition->Update(time, plate, matte, output);
}

constexpr zqfrei0r::KeyerEntryPoints kEntryPoints{
    zqfrei0r::kKeyerTableVersion, Construct, Destruct, SetParamValue, GetParamValue, Update2,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zqfrei0r::KeyerEntryPoints*
zadir_ozere_zod_keyer_entry_points() {
    return &kEntryPoints;
}
