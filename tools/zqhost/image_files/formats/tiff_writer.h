// zqhost's own writer of uncompressed TIFF files, which needs neither OpenImageIO's start-up nor
// its copies. It writes what OpenImageIO reads back, and zqhost's own TIFF reader takes, as the
// same pixels, date and compression as OpenImageIO's own uncompressed TIFF.
#pragma once

#include <cstdint>
#include <string>

#include "tools/zqhost/image_files/frames.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// True when `fileName` ends in ".tif" or ".tiff" (in any case): such a file can hold alpha.
bool IsTiffName(const std::string& fileName);

// True when WriteTiffRows writes a picture of `shape` at `depth` into a file named like
// `formatOf`: a TIFF name (".tif", ".tiff"), the compression "none", 8-bit samples written at 8
// bits or 16-bit samples at 16, and pixels that fit a classic TIFF file (under 4 GiB).
bool WritesTiff(const std::string& formatOf, const Picture& shape, FileDepth depth);

// Writes the picture of `shape` whose rows `fill` gives band by band into the existing file
// `fileName`, replacing what it holds: a little-endian TIFF, R G B A with unassociated alpha (or
// R G B without `withAlpha`), in strips, with the picture's date. `formatOf` names the file in
// messages. Throws FileError ("cannot write FORMATOF: ...").
void WriteTiffRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, bool withAlpha,
                   const RowFiller& fill, WriteBuffers& buffers);

}  // namespace zqhost
