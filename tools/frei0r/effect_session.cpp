/*
 * Sends the effect module its commands through host_.Call, one selector at a time, and turns the
 * answers into exceptions or outcomes. The constructor runs both setups and the destructor the
 * teardown on the shared setupInstance_, while Render uses a new instance for each call. A nonzero
 * setup code is thrown as SetupError; a render code is returned to the caller.
 */
#include "tools/frei0r/effect_session.h"

#include <cstring>

#include "host/effect_main.h"

namespace zqfrei0r {
namespace {

constexpr zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");

// The message the effect left in `response`, or an empty text when it set no message flag.
std::string MessageOf(const zq::EffectResponse& response) {
    if ((response.flags & zq::kResponseFlagMessage) == 0) return {};
    // strnlen stops at the end of the field, so a message that fills it without a terminator is
    // still read within bounds.
    return std::string(response.message, strnlen(response.message, sizeof response.message));
}

std::string DescribeSetupFailure(const char* command, std::int32_t code, const std::string& message) {
    std::string text = std::string("the effect's ") + command + " returned error " + std::to_string(code);
    // Code 5 with the message no memory ends the text as: returned error 5: "no memory".
    return message.empty() ? text : text + ": \"" + message + "\"";
}

}  // namespace

zq::ImageBuffer BgraImage(const void* pixels, std::int32_t width, std::int32_t height) {
    zq::ImageBuffer image{};
    image.data = const_cast<void*>(pixels);
    // Rows are packed without padding, so 1920 pixels take 7680 bytes.
    image.rowBytes = width * 4;
    image.width = width;
    image.height = height;
    ostrel::SetImageFormat(image, kBgra);
    return image;
}

EffectSession::EffectSession(const std::string& modulePath) : module_(modulePath) {
    host_.SetRecording(false);
    setupInstance_ = host_.NewInstance();
    RunSetup(zq::kCmdGlobalSetup, "global setup");
    try {
        RunSetup(zq::kCmdParamSetup, "parameter setup");
    } catch (...) {
        // The destructor does not run when the constructor throws, so the teardown owed for the
        // finished global setup has to happen here. A failed global setup is outside the try and
        // gets no teardown.
        Teardown();
        throw;
    }
}

EffectSession::~EffectSession() {
    try {
        Teardown();
    } catch (...) {
        // The host stand-in could not record the call; the module is unloaded all the same.
    }
}

void EffectSession::Teardown() {
    zq::ImageBuffer noImage{};
    host_.Call(module_.entry(), zq::kCmdGlobalTeardown, setupInstance_, &noImage);
}

void EffectSession::RunSetup(std::int32_t selector, const char* command) {
    zq::ImageBuffer noImage{};
    const std::int32_t result = host_.Call(module_.entry(), selector, setupInstance_, &noImage);
    if (result != 0) throw SetupError(DescribeSetupFailure(command, result, MessageOf(setupInstance_.response)));
}

RenderOutcome EffectSession::Render(const zq::ImageBuffer& plate, const zq::ImageBuffer& matte,
                                    zq::ImageBuffer& output, const KeySettings& settings,
                                    std::int32_t milliseconds) {
    // Records of this call's own, so that calls on other threads share nothing with it.
    ostrel::EffectInstance instance = host_.NewInstance();
    instance.SetInput(plate);
    instance.SetMatte(matte);
    instance.SetMethod(static_cast<std::int32_t>(settings.method));
    instance.SetReverse(settings.reverse ? 1 : 0);
    instance.SetTime(milliseconds, 1, kTimeScale);
    const std::int32_t code = host_.Call(module_.entry(), zq::kCmdRender, instance, &output);
    // A message left alongside code 0 is dropped.
    return RenderOutcome{code, code != 0 ? MessageOf(instance.response) : std::string()};
}

}  // namespace zqfrei0r
