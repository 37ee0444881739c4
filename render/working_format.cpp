#include "render/working_format.h"

#include "Kinetra.h"
#include "Solvane.h"

namespace zq {

RastraPixelFormat RendererFormatOf(PixelFormatCode code) {
    return KN::BEToRAPixelFormat(SV::SDKToBEPixelFormat(static_cast<OsPixelFormat>(code)));
}

void ConvertRowToWorking(const void* row, std::int32_t rowBytes, PixelFormatCode code, WorkingPixel* destination,
                         std::int32_t destinationRowBytes, std::int32_t width) {
    RA_Convert(row, rowBytes, RendererFormatOf(code), destination, destinationRowBytes, kWorkingRendererFormat,
               width, 1, 4);
}

void ConvertRowFromWorking(const WorkingPixel* row, std::int32_t rowBytes, void* destination,
                           std::int32_t destinationRowBytes, PixelFormatCode code, std::int32_t width) {
    RA_Convert(row, rowBytes, kWorkingRendererFormat, destination, destinationRowBytes, RendererFormatOf(code),
               width, 1, 4);
}

const WorkingPixel* RowToWorking(const void* row, std::int32_t rowBytes, WorkingPixel* scratch,
                                 std::int32_t scratchBytes, PixelFormatCode code, std::int32_t width) {
    if (code == kWorkingPixelFormat) {
        return static_cast<const WorkingPixel*>(row);
    }
    ConvertRowToWorking(row, rowBytes, code, scratch, scratchBytes, width);
    return scratch;
}

}  // namespace zq
