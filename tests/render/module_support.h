// A host for the render-command tests: the built module loaded with the system loader, one host
// stand-in and one effect instance, with render calls made on a 4 MiB render thread.
#pragma once

#include <string>
#include <vector>

#include "ostrel/host.h"
#include "ostrel/image.h"
#include "ostrel/module.h"
#include "render_support.h"

namespace zqtest {

class ModuleHost {
public:
    ModuleHost();

    ostrel::Host& host() { return host_; }
    ostrel::EffectInstance& instance() { return instance_; }
    const ostrel::EffectInstance& instance() const { return instance_; }

    // One render call with `output`, on a render thread. Recording starts afresh.
    std::int32_t Render(zq::ImageBuffer& output);
    // The names of the calls the last render made, in order, limited to `names` when given.
    std::vector<std::string> CallNames(const std::vector<std::string>& names = {}) const;
    std::vector<ostrel::RecordedCall> CallsNamed(const std::string& name) const;

    void SetImages(ostrel::HostImage& input, ostrel::HostImage* matte);  // null matte: no image

private:
    ostrel::Module module_;
    ostrel::Host host_;
    ostrel::EffectInstance instance_;
};

}  // namespace zqtest
