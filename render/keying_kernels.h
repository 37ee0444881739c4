// The four keying kernels: each keys a whole output image from the input and the matte, row by
// row in the working format. Every output pixel is the input pixel, V, U and Y as raw words, with
// its alpha multiplied by a factor from the centred matte pixel under it (the zero pixel where the
// matte does not reach).
//
// `suite` answers the three images' pixel formats; without one every image is taken as "argb".
// The kernels never read outside an image's own width and height: output pixels beyond the
// input's size are keyed from the zero pixel.
//
// Results: 0; kErrBadImageGeometry when a size is negative, a width exceeds kMaxRowWidth or an
// image with pixels has no data, found before any row is obtained; kErrOutOfMemory when a scratch
// row cannot be had. On either failure nothing is written and every row taken is given back.
//
// Scratch rows of up to 256 KiB each live on the calling thread's stack: a call may use up to
// about 1 MiB of it, so hosts render on threads with at least 4 MiB.
#pragma once

#include "host/error_codes.h"
#include "host/host_records.h"

namespace zq {

ErrorCode KeyByMatteAlpha(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                          const PixelFormatSuite* suite);
ErrorCode KeyByMatteAlphaReversed(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                                  const PixelFormatSuite* suite);
ErrorCode KeyByMatteLuma(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                         const PixelFormatSuite* suite);
ErrorCode KeyByMatteLumaReversed(const ImageBuffer* input, const ImageBuffer* matte, ImageBuffer* output,
                                 const PixelFormatSuite* suite);

}  // namespace zq
