/*
 * Chooses where each matte row is read from: a shared zero row, the matte's own memory or a
 * scratch row, so the result is for reading only.
 */
#include "render/matte_row.h"

#include "render/working_format.h"

namespace zq {

const WorkingPixel* FetchMatteRow(const void* matteData, std::int32_t matteRowBytes, PixelFormatCode matteCode,
                                  const WorkingPixel* emptyRow, WorkingPixel* conversionRow,
                                  std::int32_t conversionBytes, std::int32_t matteWidth, std::int32_t matteHeight,
                                  std::int32_t outputWidth, std::int32_t matteRow) {
    const std::int32_t dx = CentringOffset(outputWidth, matteWidth);
    if (matteRow < 0 || matteRow >= matteHeight) {
        return emptyRow;
    }
    const std::uint8_t* source = RowAddress(matteData, matteRowBytes, matteRow);
    if (matteCode == kWorkingPixelFormat) {
        if (matteWidth >= outputWidth) {
            // dx is zero or negative here, so subtracting it moves right: output 10 and matte 13
            // give dx = -1, and reading starts at matte column 1.
            return reinterpret_cast<const WorkingPixel*>(source) - dx;
        }
        CopyWorkingPixels(reinterpret_cast<const WorkingPixel*>(source), matteWidth, conversionRow + dx);
        return conversionRow;
    }
    const std::int32_t spanStart = dx > 0 ? dx : 0;
    ConvertRowToWorking(source, matteRowBytes, matteCode, conversionRow + spanStart, conversionBytes, matteWidth);
    // A wider matte was converted whole from the scratch row's start, so its left overhang is
    // skipped here.
    return conversionRow + (dx < 0 ? -dx : 0);
}

}  // namespace zq
