#include "tools/frei0r/matte_transition.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "ostrel/stack_thread.h"
#include "tools/frei0r/module_location.h"

namespace zqfrei0r {
namespace {

constexpr char kReportPrefix[] = "zadir_ozere_zod: ";
constexpr std::int32_t kBytesPerPixel = 4;
constexpr unsigned kWidestFrame = std::numeric_limits<std::int32_t>::max() / kBytesPerPixel;
constexpr unsigned kTallestFrame = std::numeric_limits<std::int32_t>::max();

std::string DescribeRenderFailure(const RenderOutcome& outcome) {
    std::string text = "the effect's render returned error " + std::to_string(outcome.code);
    return outcome.message.empty() ? text : text + ": \"" + outcome.message + "\"";
}

}  // namespace

std::unique_ptr<MatteTransition> MatteTransition::Create(unsigned width, unsigned height) {
    if (width == 0 || height == 0 || width > kWidestFrame || height > kTallestFrame) return nullptr;
    return std::unique_ptr<MatteTransition>(
        new MatteTransition(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)));
}

MatteTransition::MatteTransition(std::int32_t width, std::int32_t height)
    : width_(width),
      height_(height),
      frameBytes_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kBytesPerPixel) {}

MatteTransition::~MatteTransition() = default;

void MatteTransition::ReportOnce(std::atomic<bool>& reported, const std::string& line) {
    if (reported.exchange(true)) return;
    const std::string text = kReportPrefix + line + "\n";
    std::fputs(text.c_str(), stderr);
}

void MatteTransition::SetMethodText(const char* text) {
    const std::optional<Method> method = text != nullptr ? ParseMethod(text) : std::nullopt;
    if (method) {
        SetMethod(*method);
        return;
    }
    ReportOnce(methodFaultReported_, std::string("method must be \"alpha\" or \"luma\"; keeping \"") +
                                         MethodWord(this->method()) + "\"");
}

EffectSession* MatteTransition::Session() {
    std::call_once(sessionStarted_, [this] {
        const ModuleLocation location = LocateModule();
        if (!location.error.empty()) {
            ReportOnce(faultReported_, location.error + "; frames pass through as the plate");
            return;
        }
        try {
            session_ = std::make_unique<EffectSession>(location.path);
        } catch (const std::exception& e) {
            ReportOnce(faultReported_, std::string(e.what()) + "; frames pass through as the plate");
        }
    });
    return session_.get();
}

std::optional<RenderOutcome> MatteTransition::RenderFrame(std::int32_t milliseconds, const std::uint32_t* plate,
                                                          const std::uint32_t* matte, std::uint32_t* output) {
    const zq::ImageBuffer plateImage = BgraImage(plate, width_, height_);
    const zq::ImageBuffer matteImage = BgraImage(matte, width_, height_);
    zq::ImageBuffer outputImage = BgraImage(output, width_, height_);
    const KeySettings settings{method(), reverse()};
    std::optional<RenderOutcome> outcome;
    // The session starts on the render thread too: loading the module and its setup get the
    // same deep stack as rendering.
    ostrel::RunWithStack([&] {
        if (EffectSession* session = Session()) {
            outcome = session->Render(plateImage, matteImage, outputImage, settings, milliseconds);
        }
    });
    return outcome;
}

void MatteTransition::PassPlate(const std::uint32_t* plate, std::uint32_t* output) const {
    if (output != plate) std::memmove(output, plate, frameBytes_);
}

void MatteTransition::Update(double seconds, const std::uint32_t* plate, const std::uint32_t* matte,
                             std::uint32_t* output) noexcept {
    if (plate == nullptr || output == nullptr) return;
    std::string fault;
    try {
        const std::optional<RenderOutcome> outcome = RenderFrame(MillisecondsOf(seconds), plate, matte, output);
        if (outcome && outcome->code == 0) return;
        // Without a session the reason has been reported already.
        if (outcome) fault = DescribeRenderFailure(*outcome);
    } catch (const std::exception& e) {
        fault = std::string("rendering failed: ") + e.what();
    } catch (...) {
        fault = "rendering failed";
    }
    PassPlate(plate, output);
    if (fault.empty()) return;
    try {
        ReportOnce(faultReported_, fault + "; the frame passes through as the plate (later faults of this "
                                           "instance are not reported)");
    } catch (...) {
        // Nothing more can be said without memory; the plate is in place.
    }
}

}  // namespace zqfrei0r
