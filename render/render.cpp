/*
 * Turns one render request into a keyed frame. Render settles the output's format first and gives
 * up on an unlisted one; then it reads the settings, fetches the matte and sends the images
 * through RunLumaKey or RunAlphaKey to RunKernel, which holds the pixel format suite around the
 * kernel call. The matte is released only after the kernel has returned, because the kernel reads
 * its pixels.
 */
#include "render/render.h"

#include <algorithm>

#include "host/suite_access.h"
#include "render/keying_kernels.h"
#include "setup/global_setup.h"

namespace zq {
namespace {

using KernelFn = ErrorCode (*)(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                               const PixelFormatSuite* suite);

ErrorCode RunKernel(KernelFn kernel, const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                    const SuiteBroker* broker) {
    if (broker == nullptr) {
        return kErrNone;
    }
    // Starts null, and the acquire's own result is not looked at: a suite still null afterwards is
    // passed to the kernel as it is and not released.
    const void* suite = nullptr;
    broker->acquireSuite(kPixelFormatSuiteName, kPixelFormatSuiteVersion, &suite);
    const ErrorCode status = kernel(input, matte, output, static_cast<const PixelFormatSuite*>(suite));
    if (suite != nullptr) {
        broker->releaseSuite(kPixelFormatSuiteName, kPixelFormatSuiteVersion);
    }
    return status;
}

// The output's pixel-format code as the host reports it, "argb" when it cannot be asked. `result`
// receives the outcome of the suite access.
PixelFormatCode QueryOutputFormat(HostContext* context, EffectResponse* response, const ImageBuffer* output,
                                  ErrorCode* result) {
    const void* suite = nullptr;
    *result = AcquireHostSuite(context, response, kPixelFormatSuiteName, kPixelFormatSuiteVersion, nullptr, &suite);
    // Set before the query, so that without a suite the caller still gets a defined code.
    PixelFormatCode code = kFallbackPixelFormat;
    if (suite != nullptr) {
        static_cast<const PixelFormatSuite*>(suite)->queryPixelFormat(output, &code);
        *result = ReleaseHostSuite(context, response, kPixelFormatSuiteName, kPixelFormatSuiteVersion, nullptr);
    }
    return code;
}

bool Supported(PixelFormatCode code) {
    return std::find(SupportedPixelFormats.begin(), SupportedPixelFormats.end(), code) != SupportedPixelFormats.end();
}

void CopyInputToOutput(const HostContext* context, const ImageBuffer* input, ImageBuffer* output) {
    // Each rectangle spans its own image, so the two differ whenever the input and output sizes
    // do.
    const PixelRect source{0, 0, input->width, input->height};
    const PixelRect destination{0, 0, output->width, output->height};
    context->utilities->copyImage(context->effectRef, input, output, &source, &destination);
}

}  // namespace

ErrorCode RunAlphaKey(const ImageBuffer* input, const ImageBuffer* matte, bool reverse, ImageBuffer* output,
                      const SuiteBroker* broker) {
    return RunKernel(reverse ? KeyByMatteAlphaReversed : KeyByMatteAlpha, input, matte, output, broker);
}

ErrorCode RunLumaKey(const ImageBuffer* input, const ImageBuffer* matte, bool reverse, ImageBuffer* output,
                     const SuiteBroker* broker) {
    return RunKernel(reverse ? KeyByMatteLumaReversed : KeyByMatteLuma, input, matte, output, broker);
}

ErrorCode Render(HostContext* context, EffectResponse* response, ParamList params, ImageBuffer* output) {
    ErrorCode result = kErrNone;
    // A suite error may already be in result here; it does not stop the render and is handed back
    // at the end.
    if (!Supported(QueryOutputFormat(context, response, output, &result))) {
        return kErrUnsupportedPixelFormat;
    }
    const bool reverse = params[kParamReverse]->value.checkbox.value != 0;
    const ImageBuffer* input = &params[kParamInput]->value.layer;
    const std::int32_t method = params[kParamMethod]->value.popup.value;

    // Zeroed so that the host never sees stale stack bytes; nothing in it is read unless the
    // fetch succeeds.
    ParamRecord matte{};
    const HostCallbacks& callbacks = context->callbacks;
    const HostError fetched = callbacks.fetchParam(context->effectRef, kParamMatte, context->currentTime,
                                                   context->timeStep, context->timeScale, &matte);
    // A fetch can succeed and still bring no pixels. That record was checked out all the same, so
    // it is released below, while a failed fetch leaves nothing to release.
    if (fetched != 0 || matte.value.layer.data == nullptr) {
        CopyInputToOutput(context, input, output);
        if (fetched == 0) {
            callbacks.releaseParam(context->effectRef, &matte);
        }
        return result;
    }
    // Popup values from 2 up select luma; 1 and anything lower select alpha.
    const ErrorCode keyed = method > 1 ? RunLumaKey(input, &matte.value.layer, reverse, output, context->suiteBroker)
                                       : RunAlphaKey(input, &matte.value.layer, reverse, output, context->suiteBroker);
    callbacks.releaseParam(context->effectRef, &matte);
    // A keying error outranks a suite error: with 4 in keyed and 516 in result, the caller gets 4.
    return keyed != kErrNone ? keyed : result;
}

}  // namespace zq
