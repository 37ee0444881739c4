// zqhost's own reader of plain TIFF files, so that rendering them needs neither OpenImageIO's
// start-up nor its copies: uncompressed 8- and 16-bit RGB and RGBA. It gives exactly what
// OpenImageIO gives for the same file; anything it does not take is left to OpenImageIO.
#pragma once

#include <string>

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// True when the header of `fileName` says it is a TIFF file ReadTiffRows takes. Reads no pixels;
// false for a file that cannot be opened.
bool IsPlainTiff(const std::string& fileName);

// Reads `fileName` band by band into `receiver` through `buffers`, as the OpenImageIO reader would,
// and returns true; returns false, having handed nothing to `receiver`, when the file is not a
// TIFF file this reader takes. `label` names the file in messages. Throws FileError
// ("cannot read LABEL: ...") when an accepted file cannot be read whole: its strips run past its
// end, or it is too short to hold the pixels it declares. Such a file is not handed on.
bool ReadTiffRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers);

}  // namespace zqhost
