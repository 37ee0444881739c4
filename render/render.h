// The render command: checks the output's pixel format, reads the effect's settings, fetches the
// matte and keys the frame, or copies the input when there is no matte.
#pragma once

#include <cstdint>

#include "host/error_codes.h"
#include "host/host_records.h"

namespace zq {

// Returns 514 for an output format the effect does not accept (nothing else is done); otherwise
// the result of asking the host for the output's format (0, or 516 with a message in the response
// when the suite could not be had, rendering on as for an "argb" output), unless keying failed:
// then 515 for an image the kernels cannot address or 4 for a scratch row that could not be had,
// with the output left as it was.
ErrorCode Render(HostContext* context, EffectResponse* response, ParamList params, ImageBuffer* output);

// The dispatchers: without a broker they do nothing and return 0; otherwise they acquire the
// "PF Pixel Format Suite" straight from the broker (without a message when it is not supplied; the
// kernel then takes every image as "argb"), run the plain or, with `reverse` set, the reversed
// kernel, give the suite back, and return the kernel's result.
ErrorCode RunAlphaKey(const ImageBuffer* input, const ImageBuffer* matte, bool reverse, ImageBuffer* output,
                      const SuiteBroker* broker);
ErrorCode RunLumaKey(const ImageBuffer* input, const ImageBuffer* matte, bool reverse, ImageBuffer* output,
                     const SuiteBroker* broker);

}  // namespace zq
