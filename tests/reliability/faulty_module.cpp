// An effect module with one planted fault, chosen when it is built (ZQ_FAULT names a Fault), so
// that the tests can show the conformance battery catching each kind of fault a module can have.
// Every command the fault does not touch behaves as the real effect's.
#include <chrono>
#include <csignal>
#include <thread>

#include "Rastra.h"
#include "host/effect_main.h"
#include "render/render.h"
#include "setup/global_setup.h"
#include "setup/param_setup.h"

namespace {

enum class Fault {
    OverrunRowEnd,               // writes a byte past the last output row
    AlphaLastBit,                // flips the last bit of one keyed alpha
    WritesInput,                 // changes a byte of the input image
    CrashOnWidth7,               // crashes on an output 7 pixels wide
    HangOnWidth3,                // never returns from a render of an output 3 pixels wide
    KeepsSuite,                  // acquires the pixel format suite once more and keeps it
    IgnoresRefusedRegistration,  // reports success when the string table is refused
    UnknownSelectorWrites,       // writes a response flag for selector 7
    SwappedMethod,               // keys "Matte Alpha" by luma and "Matte Luma" by alpha
    SuccessWithoutScratch,       // reports success when a scratch row cannot be had
    LeaksTransientBlock,         // takes a transient block on every render and never frees it
    TeardownKeepsHandle,         // never disposes of its global block
    ReportsOtherVersion,         // reports a version other than its property list's
};

constexpr Fault kFault = Fault::ZQ_FAULT;

bool HasPixels(const zq::ImageBuffer& image) { return image.data != nullptr && image.width > 0 && image.height > 0; }

// A top-down output in the working format without padding: its last row ends where the image ends.
bool PackedWorkingRows(const zq::ImageBuffer& image) { return HasPixels(image) && image.rowBytes == image.width * 16; }

void RenderBefore(zq::HostContext* context, zq::ParamList params, zq::ImageBuffer* output) {
    if constexpr (kFault == Fault::CrashOnWidth7) {
        if (output->width == 7) std::raise(SIGSEGV);
    }
    if constexpr (kFault == Fault::HangOnWidth3) {
        while (output->width == 3) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if constexpr (kFault == Fault::KeepsSuite) {
        const void* suite = nullptr;
        if (context->suiteBroker != nullptr) {
            context->suiteBroker->acquireSuite(zq::kPixelFormatSuiteName, zq::kPixelFormatSuiteVersion, &suite);
        }
    }
    if constexpr (kFault == Fault::LeaksTransientBlock) {
        void* block = nullptr;
        void* blockInfo = nullptr;
        RA_AllocateTransientMemoryBlock(64, &block, &blockInfo);
    }
    if constexpr (kFault == Fault::WritesInput) {
        zq::ImageBuffer& input = params[zq::kParamInput]->value.layer;
        if (HasPixels(input)) ++*static_cast<std::uint8_t*>(input.data);
    }
}

std::int32_t RenderAfter(std::int32_t result, zq::ImageBuffer* output) {
    if constexpr (kFault == Fault::OverrunRowEnd) {
        if (result == 0 && PackedWorkingRows(*output)) {
            auto* rows = static_cast<std::uint8_t*>(output->data);
            rows[static_cast<std::size_t>(output->rowBytes) * static_cast<std::size_t>(output->height)] ^= 0x5A;
        }
    }
    if constexpr (kFault == Fault::AlphaLastBit) {
        if (result == 0 && PackedWorkingRows(*output)) static_cast<std::uint8_t*>(output->data)[12] ^= 1;
    }
    if constexpr (kFault == Fault::SuccessWithoutScratch) {
        if (result == zq::kErrOutOfMemory) return 0;
    }
    return result;
}

std::int32_t FaultyRender(zq::HostContext* context, zq::EffectResponse* response, zq::ParamList params,
                          zq::ImageBuffer* output) {
    RenderBefore(context, params, output);
    if constexpr (kFault == Fault::SwappedMethod) {
        zq::ParamRecord method = *params[zq::kParamMethod];
        method.value.popup.value = method.value.popup.value > 1 ? 1 : 2;
        zq::ParamRecord* swapped[zq::kParamCount] = {params[0], params[1], &method, params[3]};
        return RenderAfter(zq::Render(context, response, swapped, output), output);
    }
    return RenderAfter(zq::Render(context, response, params, output), output);
}

zq::HostError KeepHandle(zq::MemoryHandle) { return 0; }

void Teardown(zq::HostContext* context, zq::EffectResponse* response) {
    if constexpr (kFault == Fault::TeardownKeepsHandle) {
        zq::HostContext copy = *context;
        zq::HostUtilities utilities = *context->utilities;
        utilities.disposeHandle = KeepHandle;
        copy.utilities = &utilities;
        zq::GlobalTeardown(&copy, response);
        context->globalHandle = copy.globalHandle;
        return;
    }
    zq::GlobalTeardown(context, response);
}

std::int32_t Setup(zq::HostContext* context, zq::EffectResponse* response, zq::ParamList params,
                   zq::ImageBuffer* output) {
    const std::int32_t result = zq::GlobalSetup(context, response, params, output);
    if constexpr (kFault == Fault::IgnoresRefusedRegistration) return 0;
    if constexpr (kFault == Fault::ReportsOtherVersion) response->version += 0x00010000;
    return result;
}

}  // namespace

extern "C" std::int32_t EffectMain(std::int32_t selector, zq::HostContext* context, zq::EffectResponse* response,
                                   zq::ParamList params, zq::ImageBuffer* output) {
    switch (selector) {
        case zq::kCmdGlobalSetup:
            return Setup(context, response, params, output);
        case zq::kCmdGlobalTeardown:
            Teardown(context, response);
            return 0;
        case zq::kCmdParamSetup:
            return zq::ParamSetup(context, response, params, output);
        case zq::kCmdRender:
            return FaultyRender(context, response, params, output);
        case 7:
            if constexpr (kFault == Fault::UnknownSelectorWrites) response->flags |= 1;
            return 0;
        default:
            return 0;
    }
}
