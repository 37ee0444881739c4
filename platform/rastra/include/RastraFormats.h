// Rastra's own table of renderer formats: which pixel-format code each renderer format number
// stands for. Kinetra translates through it; the effect never sees it.
#pragma once

#include <cstdint>

#include "Rastra.h"

// The renderer format number of the working format (four floats V, U, Y, A, BT.601).
constexpr RastraPixelFormat kRastraWorkingFormat = 2309;
// A renderer format number that no format has; RA_Convert does nothing for it.
constexpr RastraPixelFormat kRastraUnknownFormat = -1;

extern "C" {
// The renderer format of a pixel-format code, or kRastraUnknownFormat.
RASTRA_API RastraPixelFormat RA_RendererFormatOfCode(std::uint32_t code);
// The pixel-format code of a renderer format, or 0.
RASTRA_API std::uint32_t RA_CodeOfRendererFormat(RastraPixelFormat format);
}
