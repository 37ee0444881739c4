// The effect module driven through EffectMain as the host application drives it: the module
// loaded with the system loader, global setup and parameter setup when the session starts, one
// render call per frame, global teardown when the session ends. Frames are handed over as "bgra"
// images in place, without copies: B, G, R, A bytes, rows top-down and tightly packed.
//
// Render may be called from several threads at once: each call builds records of its own, and the
// one Host behind the session serves them all. Render calls need a deep stack (the effect keeps
// scratch rows there), so call Render only on a thread made by ostrel::RunWithStack.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ostrel/host.h"
#include "ostrel/module.h"
#include "tools/frei0r/plugin_info.h"

namespace zqfrei0r {

// Global setup or parameter setup returned an error; what() names the command, the code and the
// effect's message.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct KeySettings {
    Method method = Method::Alpha;
    bool reverse = false;
};

// What one render call gave back.
struct RenderOutcome {
    std::int32_t code = 0;
    std::string message;  // the effect's message, empty when it set none
};

// A "bgra" image over `pixels` (width x height pixels, 4 bytes each); `pixels` may be null for a
// layer without an image. The effect only reads input and matte images, so a const frame may be
// lent as one.
zq::ImageBuffer BgraImage(const void* pixels, std::int32_t width, std::int32_t height);

class EffectSession {
public:
    // Loads the module (ostrel::ModuleError) and runs global and parameter setup (SetupError; a
    // failed parameter setup is followed by global teardown).
    explicit EffectSession(const std::string& modulePath);
    // Runs global teardown.
    ~EffectSession();
    EffectSession(const EffectSession&) = delete;
    EffectSession& operator=(const EffectSession&) = delete;

    // One render call keying `plate` by `matte` into `output`, at `milliseconds`.
    RenderOutcome Render(const zq::ImageBuffer& plate, const zq::ImageBuffer& matte, zq::ImageBuffer& output,
                         const KeySettings& settings, std::int32_t milliseconds);

private:
    void RunSetup(std::int32_t selector, const char* command);
    void Teardown();

    ostrel::Module module_;
    ostrel::Host host_;
    ostrel::EffectInstance setupInstance_;
};

}  // namespace zqfrei0r
