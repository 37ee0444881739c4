/*
 * Drives one effect instance through the loaded module's entry point and filters the calls that
 * the host recorded. SetImages comes first, then Render, which clears the record before it calls
 * the module, so both filters then report on the latest render. They keep the order of the calls
 * and return copies.
 */
#include "module_support.h"

#include <algorithm>

namespace zqtest {

ModuleHost::ModuleHost() : module_(ZQ_MODULE_PATH), instance_(host_.NewInstance()) {}

std::int32_t ModuleHost::Render(zq::ImageBuffer& output) {
    std::int32_t result = -1;
    host_.ClearCalls();
    OnRenderThread([&] { result = host_.Call(module_.entry(), zq::kCmdRender, instance_, &output); });
    return result;
}

std::vector<std::string> ModuleHost::CallNames(const std::vector<std::string>& names) const {
    std::vector<std::string> selected;
    for (const std::string& name : host_.CallNames()) {
        if (names.empty() || std::find(names.begin(), names.end(), name) != names.end()) {
            selected.push_back(name);
        }
    }
    return selected;
}

std::vector<ostrel::RecordedCall> ModuleHost::CallsNamed(const std::string& name) const {
    std::vector<ostrel::RecordedCall> selected;
    for (const ostrel::RecordedCall& call : host_.Calls()) {
        if (call.name == name) {
            selected.push_back(call);
        }
    }
    return selected;
}

void ModuleHost::SetImages(ostrel::HostImage& input, ostrel::HostImage* matte) {
    instance_.SetInput(input.buffer());
    if (matte != nullptr) {
        instance_.SetMatte(matte->buffer());
    } else {
        // An empty buffer has to overwrite the matte set by an earlier call, which would otherwise
        // stay in the instance for the next render.
        zq::ImageBuffer none{};
        instance_.SetMatte(none);
    }
}

}  // namespace zqtest
