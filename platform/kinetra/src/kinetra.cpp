/*
 * Passes only codes whose masked bits equal the SDK tag to Rastra's lookup; others yield
 * kRastraUnknownFormat.
 */
#include "Kinetra.h"

#include "RastraFormats.h"
#include "SolvaneBackEnd.h"

namespace KN {

RastraPixelFormat BEToRAPixelFormat(zelmediatypes::PixelFormat format) {
    if ((format.value & SV::kSdkCodeTagMask) != SV::kSdkCodeTag) {
        return kRastraUnknownFormat;
    }
    return RA_RendererFormatOfCode(static_cast<std::uint32_t>(format.value));
}

}  // namespace KN
