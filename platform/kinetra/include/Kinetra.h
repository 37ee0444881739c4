// Kinetra, the host's back-end bridge: translates back-end pixel formats into Rastra's renderer
// format numbers.
#pragma once

#include <cstdint>

#include "Rastra.h"
#include "Solvane.h"

#if defined(_WIN32)
#if defined(KINETRA_BUILDING)
#define KINETRA_API __declspec(dllexport)
#else
#define KINETRA_API __declspec(dllimport)
#endif
#else
#define KINETRA_API __attribute__((visibility("default")))
#endif

namespace KN {
// The renderer format of `format`, or a value RA_Convert does not know for a format it cannot
// convert.
KINETRA_API RastraPixelFormat BEToRAPixelFormat(zelmediatypes::PixelFormat format);
}  // namespace KN
