// Global setup and teardown: the string table's registration, the GlobalBlock that carries its
// handle from call to call, the declared pixel formats, the version and the flags.
#pragma once

#include <array>

#include "host/error_codes.h"
#include "host/host_records.h"

namespace zq {

// The pixel formats the effect accepts, in the order they are declared to the host. Global setup
// declares exactly these and the render command accepts an output only in one of them.
inline constexpr std::array<PixelFormatCode, 11> SupportedPixelFormats = {
    MakePixelFormatCode("VUya"), MakePixelFormatCode("vUYa"), MakePixelFormatCode("BGra"),
    MakePixelFormatCode("ARgb"), MakePixelFormatCode("Vuya"), MakePixelFormatCode("Bgra"),
    MakePixelFormatCode("Argb"), MakePixelFormatCode("vuya"), MakePixelFormatCode("VUYA"),
    MakePixelFormatCode("argb"), MakePixelFormatCode("bgra"),
};
static_assert(SupportedPixelFormats.front() == kWorkingPixelFormat);

// Returns 0, the error of RegisterStringTable, or 4 when the GlobalBlock cannot be had. Reads
// neither `params` nor `output`.
ErrorCode GlobalSetup(HostContext* context, EffectResponse* response, ParamList params, ImageBuffer* output);

// Releases the string table and frees the GlobalBlock; clears both global-handle fields.
void GlobalTeardown(HostContext* context, EffectResponse* response);

}  // namespace zq
