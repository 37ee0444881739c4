// YUV movie frames between their own planes and the host's YUV formats. A frame kept in its own
// planes is handed to the effect in the host format of its matrix, and only the alpha the effect
// keys goes back: the encoder is given the plate's Y, U and V planes as they were decoded.
//
// Into the host format, samples are mapped as the host's formats define them: Y to 0..1 and U, V
// to -0.5..0.5, from the stream's range (limited: Y 16..235 and U, V 16..240 at 8 bits, scaled by
// the depth; full: 0 to the largest level), alpha to 0..1; a stream without alpha is opaque.
// Subsampled chroma is repeated over the pixels it covers: the effect copies colour as it is, and
// the colours handed to it never reach the output.
#pragma once

#include <optional>

#include "host/host_records.h"
#include "tools/zqhost/image_files/movies/av_support.h"

namespace zqhost::movies {

// The host format a frame of `layout` and `yuv`'s matrix is handed in: "VUYA" (float) or "vUYa"
// (8-bit) for BT.709, "VUya" or "vuya" for BT.601; float for samples deeper than 8 bits, so that
// alpha keeps every level. Nothing for a layout not IsSeparatePlanesYuv or another matrix.
std::optional<zq::PixelFormatCode> HostFormatOf(AVPixelFormat layout, const YuvDetails& yuv);

// Writes `frame` (IsSeparatePlanesYuv) into `target`, `frame.width` x `frame.height` pixels of
// `format` (a HostFormatOf format). Throws FileError for another layout or format.
void FillHostRows(const AVFrame& frame, const YuvDetails& yuv, zq::PixelFormatCode format, const HostRows& target);

// Writes the alpha channel of `keyed` (rows of `format`, as large as `frame`) into `frame`'s
// alpha plane, at its depth: float alpha rounded to the nearest level and clamped, 8-bit alpha
// scaled to the plane's levels.
void StoreKeyedAlpha(const HostRows& keyed, zq::PixelFormatCode format, AVFrame& frame);

}  // namespace zqhost::movies
