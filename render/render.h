// The render command: checks the output's pixel format, reads the effect's settings, fetches the
// matte and keys the frame, or copies the input when there is no matte.
#pragma once

#include "host/error_codes.h"
#include "host/host_records.h"

namespace zq {

ErrorCode Render(HostContext* context, EffectResponse* response, ParamList params, ImageBuffer* output);

}  // namespace zq
