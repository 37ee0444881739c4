// Global setup and teardown: the string table's registration, the GlobalBlock that carries its
// handle from call to call, the declared pixel formats, the version and the flags.
#pragma once

#include <array>
#include <cstddef>

#include "RastraFormats.h"
#include "host/error_codes.h"
#include "host/host_records.h"

namespace zq {

// The codes of the table of pixel formats, in its order.
consteval std::array<PixelFormatCode, rastra::kFormatCount> CodesOfFormatTable() {
    std::array<PixelFormatCode, rastra::kFormatCount> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = rastra::kFormats[i].code;
    }
    return codes;
}

// The pixel formats the effect accepts, in the order they are declared to the host: constant data,
// fixed when the effect is compiled. Global setup declares exactly these and the render command
// accepts an output only in one of them.
inline constexpr std::array<PixelFormatCode, 11> SupportedPixelFormats = CodesOfFormatTable();
static_assert(SupportedPixelFormats.front() == kWorkingPixelFormat);

// Returns 0, the error of RegisterStringTable, or 4 when the GlobalBlock cannot be had. Reads
// neither `params` nor `output`.
ErrorCode GlobalSetup(HostContext* context, EffectResponse* response, ParamList params, ImageBuffer* output);

// Releases the string table and frees the GlobalBlock; clears both global-handle fields.
void GlobalTeardown(HostContext* context, EffectResponse* response);

}  // namespace zq
