// Solvane, the host's media-types library: translates the SDK's pixel-format codes into the
// back end's opaque pixel-format values.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(SOLVANE_BUILDING)
#define SOLVANE_API __declspec(dllexport)
#else
#define SOLVANE_API __declspec(dllimport)
#endif
#else
#define SOLVANE_API __attribute__((visibility("default")))
#endif

// A pixel-format code as the SDK names it: four ASCII letters in memory order.
using OsPixelFormat = std::uint32_t;

namespace zelmediatypes {
// The back end's pixel format: an opaque 8-byte value, passed on unchanged.
struct PixelFormat {
    std::uint64_t value;
};
}  // namespace zelmediatypes

namespace SV {
// The back end's value for an SDK pixel-format code. Every code has one; the value of a code that
// Rastra cannot convert translates (KN::BEToRAPixelFormat) into a renderer format RA_Convert rejects.
SOLVANE_API zelmediatypes::PixelFormat SDKToBEPixelFormat(OsPixelFormat code);
}  // namespace SV
