#include "Rastra.h"
#include "RastraFormats.h"

// Placeholder until the conversions land.
extern "C" std::int32_t RA_Convert(const void*, std::int32_t, RastraPixelFormat, void*, std::int32_t,
                                   RastraPixelFormat, std::int32_t, std::int32_t, std::int32_t) {
    return -1;
}
extern "C" RastraPixelFormat RA_RendererFormatOfCode(std::uint32_t) { return kRastraUnknownFormat; }
extern "C" std::uint32_t RA_CodeOfRendererFormat(RastraPixelFormat) { return 0; }
