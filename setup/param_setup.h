// Parameter setup: declares "Matte:", "Composite Using:" and "Reverse" to the host.
#pragma once

#include "host/error_codes.h"
#include "host/host_records.h"

namespace zq {

// Returns 0, the first non-zero result of AddParam, or 4 when a copied text cannot be had.
// Reads neither `params` nor `output`.
ErrorCode ParamSetup(HostContext* context, EffectResponse* response, ParamList params, ImageBuffer* output);

}  // namespace zq
