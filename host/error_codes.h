// Error codes returned by the command handlers and EffectMain. Codes that come from the host
// (RegisterStringTable, AddParam) are passed on as they come.
#pragma once

#include <cstdint>

namespace zq {

using ErrorCode = std::int32_t;

constexpr ErrorCode kErrNone = 0;
// Memory could not be had: the global block, a copied text, a scratch row.
constexpr ErrorCode kErrOutOfMemory = 4;
// An internal failure that is not a shortage of memory; never expected in practice.
constexpr ErrorCode kErrInternal = 1;
// The output image is in a pixel format the effect does not accept.
constexpr ErrorCode kErrUnsupportedPixelFormat = 514;
// An image's geometry is outside what the effect can address: a negative size, a row of more
// than 2^31 - 1 bytes (widths above 134,217,727), or a row offset outside the signed 32-bit range.
constexpr ErrorCode kErrBadImageGeometry = 515;
// A host suite could not be acquired or released.
constexpr ErrorCode kErrSuite = 516;

}  // namespace zq
