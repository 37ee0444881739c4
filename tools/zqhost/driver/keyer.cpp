/*
 * Loads an effect module and sends commands to its entry point through one Host, turning nonzero
 * results into EffectError. Construction runs global setup and then parameter setup on
 * setupInstance_, and global teardown later gets the same records. Rendering works on the caller's
 * instance instead: layers, settings and time are stored there before the render call. KeyPicture
 * wraps one such render in conversions from and to Picture.
 */
#include "tools/zqhost/driver/keyer.h"

#include <cstring>

#include "host/effect_main.h"
#include "tools/zqhost/driver/effect_module.h"

namespace zqhost {

namespace {

std::string DescribeFailure(const std::string& command, std::int32_t code, const std::string& message) {
    std::string text = "the effect's " + command + " returned error " + std::to_string(code);
    return message.empty() ? text + " (it left no message)" : text + ": \"" + message + "\"";
}

// Clears what a previous call left for the user, so that a message belongs to this call.
void ClearMessage(zq::EffectResponse& response) {
    // Other response flags keep their values; just the message bit and its text are reset.
    response.flags &= ~zq::kResponseFlagMessage;
    std::memset(response.message, 0, sizeof response.message);
}

// Frame numbers beyond the host's 32-bit time wrap around; the effect only passes time on.
std::int32_t TimeOfFrame(std::int64_t frame) { return static_cast<std::int32_t>(frame & 0x7fffffff); }

}  // namespace

EffectError::EffectError(const std::string& command, std::int32_t code, const std::string& message)
    : std::runtime_error(DescribeFailure(command, code, message)), code_(code), effectMessage_(message) {}

std::string ResponseMessage(const zq::EffectResponse& response) {
    if ((response.flags & zq::kResponseFlagMessage) == 0) return {};
    // The length is bounded by the array, so a message that fills it without a closing null is
    // still read within its bounds.
    const std::size_t length = strnlen(response.message, sizeof response.message);
    return std::string(response.message, length);
}

Keyer::Keyer(const std::string& modulePath) : module_(LoadEffectModule(modulePath)) {
    host_.SetRecording(false);
    setupInstance_ = host_.NewInstance();
    RunSetup(zq::kCmdGlobalSetup, "global setup");
    // A constructor that throws never gets its destructor run, so a failed parameter setup must
    // undo the finished global setup here. A failed global setup leaves through the line above
    // without a teardown.
    try {
        RunSetup(zq::kCmdParamSetup, "parameter setup");
    } catch (...) {
        Teardown();
        throw;
    }
}

// The body runs before the members are destroyed, so the module is still loaded and setupInstance_
// still exists during the call.
Keyer::~Keyer() { Teardown(); }

void Keyer::Teardown() {
    zq::ImageBuffer noImage{};
    // The result is dropped, because the callers are a destructor and a handler that is already
    // passing on another exception.
    host_.Call(module_.entry(), zq::kCmdGlobalTeardown, setupInstance_, &noImage);
}

void Keyer::RunSetup(std::int32_t selector, const char* command) {
    ClearMessage(setupInstance_.response);
    zq::ImageBuffer noImage{};
    const std::int32_t result = host_.Call(module_.entry(), selector, setupInstance_, &noImage);
    // The text is read before the result is judged since both outcomes use it: an error carries it
    // in the exception, a success keeps it as a warning.
    const std::string message = ResponseMessage(setupInstance_.response);
    if (result != 0) throw EffectError(command, result, message);
    if (!message.empty()) setupWarnings_.push_back(std::string(command) + ": " + message);
}

ostrel::EffectInstance Keyer::NewInstance() { return host_.NewInstance(); }

void Keyer::Render(ostrel::EffectInstance& instance, ostrel::HostImage& plate, ostrel::HostImage& matte,
                   ostrel::HostImage& output, const KeySettings& settings, std::int64_t frame) {
    zq::ImageBuffer outputBuffer = output.buffer();
    Render(instance, plate.buffer(), matte.buffer(), outputBuffer, settings, frame);
}

void Keyer::Render(ostrel::EffectInstance& instance, const zq::ImageBuffer& plate, const zq::ImageBuffer& matte,
                   zq::ImageBuffer& output, const KeySettings& settings, std::int64_t frame) {
    instance.SetInput(plate);
    instance.SetMatte(matte);
    instance.SetMethod(static_cast<std::int32_t>(settings.method));
    instance.SetReverse(settings.reverse ? 1 : 0);
    // The mask keeps the time non-negative: frame 2147483647 passes unchanged and 2147483648
    // becomes 0.
    instance.SetTime(TimeOfFrame(frame), 1, 1);
    ClearMessage(instance.response);
    const std::int32_t result = host_.Call(module_.entry(), zq::kCmdRender, instance, &output);
    if (result != 0) {
        throw EffectError("render of frame " + std::to_string(frame), result, ResponseMessage(instance.response));
    }
}

Picture KeyPicture(Keyer& keyer, ostrel::EffectInstance& instance, const Picture& plate, const Picture& matte,
                   zq::PixelFormatCode format, const KeySettings& settings, std::int64_t frame) {
    ostrel::HostImage input = ToHostImage(plate, format);
    ostrel::HostImage matteImage = ToHostImage(matte, format);
    ostrel::HostImage output({format, plate.width, plate.height, 0, false});
    keyer.Render(instance, input, matteImage, output, settings, frame);
    Picture keyed = FromHostImage(output, plate.type);
    // FromHostImage gets just the output and a sample type, so the plate's colour space, depth and
    // date are carried over here.
    keyed.linear = plate.linear;
    keyed.fileDepth = plate.fileDepth;
    keyed.dateTime = plate.dateTime;
    return keyed;
}

}  // namespace zqhost
