/*
 * Tags SDK codes as back-end values, rejecting none.
 */
#include "Solvane.h"

#include "SolvaneBackEnd.h"

namespace SV {

zelmediatypes::PixelFormat SDKToBEPixelFormat(OsPixelFormat code) {
    // The unsigned code zero-extends, leaving the tag bits intact.
    return zelmediatypes::PixelFormat{kSdkCodeTag | code};
}

}  // namespace SV
