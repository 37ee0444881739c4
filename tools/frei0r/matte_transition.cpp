#include "tools/frei0r/matte_transition.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "ostrel/host.h"
#include "ostrel/stack_thread.h"
#include "tools/frei0r/fault_report.h"

namespace zqfrei0r {
namespace {

constexpr std::int32_t kBytesPerPixel = 4;
constexpr unsigned kWidestFrame = std::numeric_limits<std::int32_t>::max() / kBytesPerPixel;
constexpr unsigned kTallestFrame = std::numeric_limits<std::int32_t>::max();

constexpr zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");

// A "bgra" image over `pixels`, which may be null for a layer without an image. The effect only
// reads input and matte images, so a const frame may be lent as one.
zq::ImageBuffer BgraImage(const void* pixels, std::int32_t width, std::int32_t height) {
    zq::ImageBuffer image{};
    image.data = const_cast<void*>(pixels);
    image.rowBytes = width * kBytesPerPixel;
    image.width = width;
    image.height = height;
    ostrel::SetImageFormat(image, kBgra);
    return image;
}

}  // namespace

std::unique_ptr<MatteTransition> MatteTransition::Create(unsigned width, unsigned height, std::string modulePath) {
    if (width == 0 || height == 0 || width > kWidestFrame || height > kTallestFrame) return nullptr;
    return std::unique_ptr<MatteTransition>(new MatteTransition(
        static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), std::move(modulePath)));
}

MatteTransition::MatteTransition(std::int32_t width, std::int32_t height, std::string modulePath)
    : width_(width),
      height_(height),
      frameBytes_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kBytesPerPixel),
      modulePath_(std::move(modulePath)) {}

MatteTransition::~MatteTransition() = default;

void MatteTransition::ReportOnce(std::atomic<bool>& reported, const std::string& line) {
    if (!reported.exchange(true)) Report(line);
}

void MatteTransition::SetMethodText(const char* text) {
    const std::optional<Method> method = text != nullptr ? ParseMethod(text) : std::nullopt;
    if (method) {
        SetMethod(*method);
        return;
    }
    ReportOnce(methodFaultReported_,
               std::string("method must be \"alpha\" or \"luma\"; keeping \"") + MethodWord(this->method()) + "\"");
}

zqhost::Keyer* MatteTransition::StartedKeyer() {
    std::call_once(keyerStarted_, [this] {
        try {
            keyer_ = std::make_unique<zqhost::Keyer>(modulePath_);
        } catch (const std::exception& e) {
            ReportOnce(faultReported_, std::string(e.what()) + "; frames pass through as the plate");
        }
    });
    return keyer_.get();
}

bool MatteTransition::RenderFrame(std::int32_t milliseconds, const std::uint32_t* plate, const std::uint32_t* matte,
                                  std::uint32_t* output) {
    const zq::ImageBuffer plateImage = BgraImage(plate, width_, height_);
    const zq::ImageBuffer matteImage = BgraImage(matte, width_, height_);
    zq::ImageBuffer outputImage = BgraImage(output, width_, height_);
    const zqhost::KeySettings settings{method(), reverse()};
    bool rendered = false;
    // The Keyer starts on the render thread too: loading the module and its setup get the same
    // deep stack as rendering.
    ostrel::RunWithStack([&] {
        zqhost::Keyer* keyer = StartedKeyer();
        if (keyer == nullptr) return;
        // Records of this call's own, so that calls on other threads share nothing with it. The
        // frei0r time, in milliseconds, stands for the frame number: the effect passes it on.
        ostrel::EffectInstance instance = keyer->NewInstance();
        keyer->Render(instance, plateImage, matteImage, outputImage, settings, milliseconds);
        rendered = true;
    });
    return rendered;
}

void MatteTransition::PassPlate(const std::uint32_t* plate, std::uint32_t* output) const {
    if (output != plate) std::memmove(output, plate, frameBytes_);
}

void MatteTransition::Update(double seconds, const std::uint32_t* plate, const std::uint32_t* matte,
                             std::uint32_t* output) noexcept {
    if (plate == nullptr || output == nullptr) return;
    std::string fault;
    try {
        if (RenderFrame(MillisecondsOf(seconds), plate, matte, output)) return;
        // Without a Keyer the reason has been reported already.
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "rendering failed";
    }
    PassPlate(plate, output);
    if (fault.empty()) return;
    try {
        ReportOnce(faultReported_, fault +
                                       "; the frame passes through as the plate (later faults of this "
                                       "instance are not reported)");
    } catch (...) {
        // Nothing more can be said without memory; the plate is in place.
    }
}

}  // namespace zqfrei0r
