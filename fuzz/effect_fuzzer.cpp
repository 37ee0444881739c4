// Fuzzes the effect through EffectMain, with the stand-in host: each input decodes to a whole
// life (host services failing as the input says, global setup, parameter setup, up to three
// renders, teardown). Images get geometry from the input (sizes 0 to 4096 and the edges of the
// stack rows, padded, negative, overlapping and zero row bytes, sizes the effect must refuse), any
// of the eleven formats or an unknown code, and storage of exactly the bytes their rows cover, so
// that the sanitizers see every access outside them.
//
// Beyond crashes and sanitizer reports, each run must keep these: every result is 0 or an error
// code; a refused render (4, 514, 515) leaves the output as it was; inputs and mattes are never
// written; nothing is held after a call or after teardown; and a render with every service
// working gives the reference's pixels bit for bit.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_bytes.h"
#include "ostrel/host.h"
#include "ostrel/image.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/random.h"
#include "tools/zqhost/validate/reference.h"

namespace zqfuzz {
namespace {

using ostrel::Behaviour;
using ostrel::Service;
using zqhost::validate::kAcceptedFormats;

[[noreturn]] void Violation(const std::string& what) {
    std::fprintf(stderr, "effect fuzzer: %s\n", what.c_str());
    std::abort();
}

// ---- images --------------------------------------------------------------------------------------

constexpr zq::PixelFormatCode kUnknownFormats[] = {zq::MakePixelFormatCode("VUYa"), zq::MakePixelFormatCode("ABCD"),
                                                   0x00000001u, 0xFFFFFFFFu};
constexpr std::int64_t kLargestArea = 1 << 16;
constexpr std::int32_t kRefusedWidths[] = {-1, INT_MIN, 134217728, INT_MAX};

zq::PixelFormatCode DecodeFormat(FuzzBytes& in) {
    const std::uint32_t pick = in.Below(16);
    return pick < kAcceptedFormats.size() ? kAcceptedFormats[pick] : kUnknownFormats[pick % 4];
}

std::int32_t DecodeSize(FuzzBytes& in, std::int32_t same, bool width) {
    switch (in.Below(8)) {
        case 0:
            return 0;
        case 1:
            return 1 + static_cast<std::int32_t>(in.Below(4));
        case 2:
            return 5 + static_cast<std::int32_t>(in.Below(60));
        case 3:
            return 65 + static_cast<std::int32_t>(in.U16() % 448);
        case 4:
            return width ? 513 + static_cast<std::int32_t>(in.U16() % 3584)
                         : 1 + static_cast<std::int32_t>(in.Below(8));
        case 5:
            return width ? 16383 + static_cast<std::int32_t>(in.Below(4)) : 2;
        default:
            return same;
    }
}

// An image whose storage is exactly the bytes its rows cover, or, for geometry the effect must
// refuse, a few bytes only.
struct FuzzImage {
    zq::PixelFormatCode format = zq::kWorkingPixelFormat;
    zq::ImageBuffer buffer{};
    std::vector<std::uint8_t> storage;
    std::size_t rowLength = 0;
    bool refused = false;  // geometry outside what the effect can address
    bool overlap = false;  // rows closer together than their length

    const std::uint8_t* Row(std::int32_t y) const {
        return static_cast<const std::uint8_t*>(buffer.data) + std::int64_t{buffer.rowBytes} * y;
    }
};

// Row bytes stay multiples of 4, so that every pixel's channels lie at addresses aligned to their
// size, as a host's images always are.
std::int32_t DecodeRowBytes(FuzzBytes& in, std::int64_t rowLength, bool& overlap) {
    const std::int64_t padding = 4 * std::int64_t{in.Below(16)};
    std::int64_t rowBytes = rowLength;
    switch (in.Below(6)) {
        case 1:
            rowBytes = rowLength + padding;
            break;
        case 2:
            rowBytes = -rowLength;
            break;
        case 3:
            rowBytes = -(rowLength + padding);
            break;
        case 4:
            rowBytes = rowLength > 0 ? rowLength - 4 - padding % rowLength : 0;
            break;
        case 5:
            rowBytes = 0;
            break;
        default:
            break;
    }
    overlap = (rowBytes < 0 ? -rowBytes : rowBytes) < rowLength;
    return static_cast<std::int32_t>(rowBytes);
}

FuzzImage DecodeImage(FuzzBytes& in, std::int32_t sameWidth, std::int32_t sameHeight, std::uint64_t seed) {
    FuzzImage image;
    image.format = DecodeFormat(in);
    std::int32_t width = DecodeSize(in, sameWidth, true);
    std::int32_t height = DecodeSize(in, sameHeight, false);
    if (in.Below(16) == 0) {
        image.refused = true;
        width = in.Bit() ? kRefusedWidths[in.Below(4)] : width;
        height = width >= 0 && width <= 134217727 ? -1 - static_cast<std::int32_t>(in.Below(3)) : height;
    }
    image.buffer.width = width;
    image.buffer.height = height;
    ostrel::SetImageFormat(image.buffer, image.format);
    const int pixelBytes = ostrel::BytesPerPixel(image.format) != 0 ? ostrel::BytesPerPixel(image.format) : 16;
    if (image.refused) {
        image.storage.assign(64, 0x3C);
        image.buffer.data = image.storage.data();
        image.buffer.rowBytes = 16;
        return image;
    }
    if (std::int64_t{width} * height > kLargestArea) height = static_cast<std::int32_t>(kLargestArea / width);
    image.buffer.height = height;
    image.rowLength = static_cast<std::size_t>(width) * static_cast<std::size_t>(pixelBytes);
    image.buffer.rowBytes = DecodeRowBytes(in, static_cast<std::int64_t>(image.rowLength), image.overlap);
    const std::int64_t span = std::int64_t{image.buffer.rowBytes} * (height > 0 ? height - 1 : 0);
    const std::int64_t low = span < 0 ? span : 0;
    const std::int64_t high = (span > 0 ? span : 0) + static_cast<std::int64_t>(image.rowLength);
    image.storage.resize(height > 0 ? static_cast<std::size_t>(high - low) : 0);
    zqhost::validate::SplitMix random(seed);
    for (std::size_t i = 0; i < image.storage.size(); i += 8) {
        const std::uint64_t bits = random.Next();
        std::memcpy(image.storage.data() + i, &bits, std::min<std::size_t>(8, image.storage.size() - i));
    }
    image.buffer.data = height > 0 && width > 0 ? image.storage.data() - low : nullptr;
    return image;
}

zqhost::validate::ImageView ViewOf(const FuzzImage& image) {
    zqhost::validate::ImageView view;
    view.data = static_cast<const std::uint8_t*>(image.buffer.data);
    view.rowBytes = image.buffer.rowBytes;
    view.width = image.buffer.width;
    view.height = image.buffer.height;
    view.format = image.format;
    return view;
}

bool Accepted(zq::PixelFormatCode code) {
    for (zq::PixelFormatCode accepted : kAcceptedFormats) {
        if (code == accepted) return true;
    }
    return false;
}

// ---- host services -------------------------------------------------------------------------------

struct PlannedServices {
    std::vector<std::int32_t> errors;  // codes a failing service may have passed on
    bool any = false;
    bool releasesFail = false;  // the host then counts what it was not given back
};

constexpr Service kServices[] = {
    Service::FetchParam,          Service::ReleaseParam,       Service::AddParam,         Service::RegisterStringTable,
    Service::LookupString,        Service::ReleaseStringTable, Service::CopyImage,        Service::NewHandle,
    Service::DisposeHandle,       Service::FormatText,         Service::CopyText,         Service::SuiteBroker,
    Service::AcquireSuite,        Service::ReleaseSuite,       Service::PixelFormatSuite, Service::UtilitySuite,
    Service::RegisterPixelFormat, Service::ResetPixelFormats,  Service::QueryPixelFormat, Service::UtilityEntry12,
    Service::TransientAllocate,
};

// Services a host may leave out altogether; the rest every host provides.
bool MayBeAbsent(Service service) {
    return service == Service::SuiteBroker || service == Service::PixelFormatSuite ||
           service == Service::UtilitySuite || service == Service::TransientAllocate;
}

bool IsRelease(Service service) {
    return service == Service::ReleaseParam || service == Service::ReleaseSuite || service == Service::DisposeHandle ||
           service == Service::ReleaseStringTable;
}

PlannedServices PlanServices(FuzzBytes& in, ostrel::Host& host) {
    PlannedServices planned;
    const std::uint32_t count = in.Below(4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Service service = kServices[in.Below(sizeof kServices / sizeof kServices[0])];
        ostrel::ServicePlan plan;
        const std::uint32_t behaviour = in.Below(4);
        plan.behaviour = behaviour == 0 ? Behaviour::Fail : Behaviour::ReturnNull;
        if (behaviour == 2 && service == Service::RegisterStringTable) plan.behaviour = Behaviour::FailAndClearSlot;
        if (behaviour == 3 && MayBeAbsent(service)) plan.behaviour = Behaviour::Absent;
        // A failure reports a non-zero code: a "failure" answering 0 would be a success.
        plan.error = static_cast<std::int16_t>(in.U16());
        if (plan.error == 0) plan.error = 1;
        plan.firstFailingCall = in.Below(5);
        plan.every = 1 + in.Below(3);
        host.Plan(service, plan);
        planned.errors.push_back(plan.error);
        planned.any = true;
        planned.releasesFail = planned.releasesFail || IsRelease(service);
    }
    return planned;
}

// ---- invariants ----------------------------------------------------------------------------------

void RequireResult(std::int32_t result, const PlannedServices& planned, const char* command) {
    for (std::int32_t allowed : {0, 4, 514, 515, 516}) {
        if (result == allowed) return;
    }
    for (std::int32_t allowed : planned.errors) {
        if (result == allowed) return;
    }
    Violation(std::string(command) + " returned " + std::to_string(result) + ", which no failure explains");
}

void RequireNothingHeld(const ostrel::Host& host, const PlannedServices& planned, const char* when) {
    const bool held = host.OutstandingTransientBlocks() != 0 ||
                      (!planned.releasesFail && (host.OutstandingSuites() != 0 || host.OutstandingParams() != 0));
    if (held) Violation(std::string("resources held ") + when);
}

void RequireUnchanged(const FuzzImage& image, const std::vector<std::uint8_t>& before, const char* name) {
    if (image.storage != before) Violation(std::string("the ") + name + " image was written");
}

// Compares a render's output with the reference's, channel by channel.
void RequireReferencePixels(const FuzzImage& input, const FuzzImage& matte, const FuzzImage& output,
                            std::int32_t method, std::int32_t reverse) {
    zqhost::validate::ExpectedImage expected;
    expected.rowLength = output.rowLength;
    expected.width = output.buffer.width;
    expected.height = output.buffer.height;
    expected.format = output.format;
    expected.pixels.assign(output.rowLength * static_cast<std::size_t>(expected.height), 0);
    zqhost::validate::ReferenceKey(ViewOf(input), ViewOf(matte), zqhost::validate::KernelFor(method, reverse),
                                   expected);
    const int channelBytes = ostrel::BytesPerPixel(output.format) / 4;
    const bool working = output.format == zq::kWorkingPixelFormat;
    for (std::int32_t y = 0; y < expected.height; ++y) {
        for (std::size_t at = 0; at < output.rowLength; at += static_cast<std::size_t>(channelBytes)) {
            std::uint32_t actual = 0;
            std::uint32_t wanted = 0;
            std::memcpy(&actual, output.Row(y) + at, static_cast<std::size_t>(channelBytes));
            std::memcpy(&wanted, expected.Row(y) + at, static_cast<std::size_t>(channelBytes));
            const bool copied = working && (at / 4) % 4 != 3;
            if (!zqhost::validate::SameChannelValue(actual, wanted, channelBytes, copied)) {
                Violation("output row " + std::to_string(y) + ", byte " + std::to_string(at) +
                          " differs from the reference");
            }
        }
    }
}

// ---- one life of the effect ----------------------------------------------------------------------

void RenderOnce(FuzzBytes& in, ostrel::Host& host, ostrel::EffectInstance& instance, const PlannedServices& planned) {
    const std::int32_t width = DecodeSize(in, 7, true);
    const std::int32_t height = DecodeSize(in, 5, false);
    FuzzImage output = DecodeImage(in, width, height, in.U64());
    FuzzImage input = DecodeImage(in, width, height, in.U64());
    FuzzImage matte = DecodeImage(in, width, height, in.U64());
    const bool anyRefused = output.refused || input.refused || matte.refused;
    // Images the effect must refuse reach it only on the keying path: on the copy path the host's
    // own copy would read them.
    const bool matteHasImage = anyRefused || in.Below(8) != 0;
    if (anyRefused) host.Plan(Service::FetchParam, Behaviour::Normal);
    zq::ImageBuffer matteBuffer = matte.buffer;
    // A matte without pixels still has an image: a null data pointer would mean none.
    std::uint8_t emptyMatte[16] = {};
    if (matteBuffer.data == nullptr) matteBuffer.data = emptyMatte;
    if (!matteHasImage) matteBuffer.data = nullptr;
    instance.SetInput(input.buffer);
    instance.SetMatte(matteBuffer);
    const std::int32_t method = static_cast<std::int8_t>(in.Byte());
    const std::int32_t reverse = static_cast<std::int8_t>(in.Byte()) % 3;
    instance.SetMethod(method);
    instance.SetReverse(reverse);
    instance.matteFetchError = anyRefused || in.Below(8) != 0 ? 0 : static_cast<std::int16_t>(in.U16());

    const std::vector<std::uint8_t> outputBefore = output.storage;
    const std::vector<std::uint8_t> inputBefore = input.storage;
    const std::vector<std::uint8_t> matteBefore = matte.storage;
    zq::ImageBuffer outputBuffer = output.buffer;
    const std::int32_t result = host.Call(&EffectMain, zq::kCmdRender, instance, &outputBuffer);

    PlannedServices allowed = planned;
    allowed.errors.push_back(instance.matteFetchError);
    RequireResult(result, allowed, "render");
    if (!Accepted(output.format) && result != 514 && !planned.any) Violation("an unknown output format was rendered");
    if (result == 4 || result == 514 || result == 515) RequireUnchanged(output, outputBefore, "refused output");
    if (anyRefused && result == 0 && !planned.any) Violation("an image the effect cannot address was rendered");
    RequireUnchanged(input, inputBefore, "input");
    RequireUnchanged(matte, matteBefore, "matte");
    RequireNothingHeld(host, planned, "after a render");
    const bool checkable = !planned.any && result == 0 && matteHasImage && instance.matteFetchError == 0 &&
                           !output.overlap && Accepted(output.format) && Accepted(input.format) &&
                           Accepted(matte.format);
    if (checkable) RequireReferencePixels(input, matte, output, method, reverse);
}

void RunLife(const std::uint8_t* data, std::size_t size) {
    FuzzBytes in(data, size);
    ostrel::Host host;
    host.SetRecording(false);
    const PlannedServices planned = PlanServices(in, host);
    ostrel::EffectInstance instance = host.NewInstance();
    const bool setUp = in.Below(8) != 0;
    std::int32_t setupResult = -1;
    if (setUp) {
        setupResult = host.Call(&EffectMain, zq::kCmdGlobalSetup, instance, nullptr);
        RequireResult(setupResult, planned, "global setup");
        if (setupResult != 0 && host.OutstandingHandles() + host.OutstandingStringTables() != 0 &&
            !planned.releasesFail) {
            Violation("a failed global setup left a handle or a string table behind");
        }
    }
    if (setupResult == 0 && in.Below(8) != 0) {
        RequireResult(host.Call(&EffectMain, zq::kCmdParamSetup, instance, nullptr), planned, "parameter setup");
    }
    const std::uint32_t renders = 1 + in.Below(3);
    for (std::uint32_t i = 0; i < renders; ++i) RenderOnce(in, host, instance, planned);
    if (host.Call(&EffectMain, zq::kCmdGlobalTeardown, instance, nullptr) != 0) Violation("teardown did not return 0");
    RequireNothingHeld(host, planned, "after teardown");
    if (!planned.releasesFail && host.OutstandingHandles() + host.OutstandingStringTables() != 0) {
        Violation("a handle or a string table outlived teardown");
    }
}

}  // namespace
}  // namespace zqfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zqfuzz::RunLife(data, size);
    return 0;
}
