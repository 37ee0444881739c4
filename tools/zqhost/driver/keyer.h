// Drives a loaded effect module through EffectMain as the host application does: global setup
// and parameter setup once, one render call per frame, global teardown last. Frames may be
// rendered from several threads at once, each thread with an EffectInstance of its own (its own
// records), all sharing the one Host and the one global setup. Render calls need a deep stack:
// call Render only on threads made by ostrel::RunWithStack.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/host.h"
#include "ostrel/image.h"
#include "ostrel/module.h"
#include "tools/zqhost/image_files/frames.h"

namespace zqhost {

// The effect returned an error from one of its commands.
class EffectError : public std::runtime_error {
public:
    // `command` names the call ("global setup", "render of frame 12"); `message` is the text the
    // effect put in the response, empty when it set no message.
    EffectError(const std::string& command, std::int32_t code, const std::string& message);
    std::int32_t code() const { return code_; }
    const std::string& effectMessage() const { return effectMessage_; }

private:
    std::int32_t code_;
    std::string effectMessage_;
};

enum class KeyMethod : std::int32_t {
    Alpha = 1,  // the "Composite Using:" popup's first choice, "Matte Alpha"
    Luma = 2,   // its second, "Matte Luma"
};

struct KeySettings {
    KeyMethod method = KeyMethod::Alpha;
    bool reverse = false;
};

class Keyer {
public:
    // Loads the module through its property list (ostrel::ModuleError when it cannot be loaded,
    // carries no property list or lacks the entry point the list names) and runs global setup
    // and parameter setup (EffectError when either fails).
    explicit Keyer(const std::string& modulePath);
    // Runs global teardown.
    ~Keyer();
    Keyer(const Keyer&) = delete;
    Keyer& operator=(const Keyer&) = delete;

    // Records for one rendering thread.
    ostrel::EffectInstance NewInstance();
    // One render call: the input layer `plate`, the matte layer `matte`, the settings, and the
    // frame number as the current time, into `output`, which may be `plate` itself (the effect
    // reads each input row whole before it writes that row). Throws EffectError when render fails.
    void Render(ostrel::EffectInstance& instance, ostrel::HostImage& plate, ostrel::HostImage& matte,
                ostrel::HostImage& output, const KeySettings& settings, std::int64_t frame);
    // The same over images the caller lays out itself (each with its pixel format set through
    // ostrel::SetImageFormat), such as frames another host lends in place.
    void Render(ostrel::EffectInstance& instance, const zq::ImageBuffer& plate, const zq::ImageBuffer& matte,
                zq::ImageBuffer& output, const KeySettings& settings, std::int64_t frame);

    // Messages the effect left at setup while still succeeding (a suite it could not get).
    const std::vector<std::string>& setupWarnings() const { return setupWarnings_; }

private:
    void RunSetup(std::int32_t selector, const char* command);
    void Teardown();

    ostrel::Module module_;
    ostrel::Host host_;
    ostrel::EffectInstance setupInstance_;
    std::vector<std::string> setupWarnings_;
};

// Keys one frame: hands `plate` and `matte` to the effect in `format`, renders into an output of
// the plate's size in the same format, and returns the output as a picture like the plate (same
// sample type, file depth, colour space and date). Throws EffectError.
Picture KeyPicture(Keyer& keyer, ostrel::EffectInstance& instance, const Picture& plate, const Picture& matte,
                   zq::PixelFormatCode format, const KeySettings& settings, std::int64_t frame);

// The message the effect left in `response`, or an empty text when it set no message flag.
std::string ResponseMessage(const zq::EffectResponse& response);

}  // namespace zqhost
