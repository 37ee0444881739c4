// zqhost's own OpenEXR reader and writer, through OpenEXR's library directly: neither
// OpenImageIO's start-up nor its copies, every band decoded straight into the rows that keep it,
// on OpenEXR's thread pool. The reader takes single-part flat images of R, G, B and optionally A,
// all half or all float, scanline or tiled (one level), in any compression OpenEXR reads, and
// gives exactly what zqhost's OpenImageIO reader gives; every other EXR is left to OpenImageIO.
// EXR holds associated alpha: the reader un-associates it, the writer associates it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/zqhost/image_files/frames.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// True when `fileName` is an EXR file ReadExrRows takes. Reads no pixels; false for a file that
// cannot be opened. Throws FileError for a header that declares what its file cannot hold.
bool IsDirectExr(const std::string& fileName);

// Reads `fileName` band by band into `receiver` through `buffers` and returns true; returns false,
// having handed nothing to `receiver`, when the file is not an EXR this reader takes. `label`
// names the file in messages. Throws FileError ("cannot read LABEL: ...") when a file it takes
// turns out broken.
bool ReadExrRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers);

// True when `fileName` ends in ".exr" (in any case).
bool IsExrName(const std::string& fileName);

// True when WriteExrRows writes a picture of `shape` at `depth` into a file named like
// `formatOf`: an EXR name, half or float samples, a compression it names (or none named), and
// float samples or alpha (integer samples written without alpha are OpenImageIO's to convert,
// which it does its own way).
bool WritesExr(const std::string& formatOf, const Picture& shape, FileDepth depth, bool withAlpha);

// Writes the picture of `shape` whose rows `fill` gives band by band into the existing file
// `fileName`, replacing what it holds: scanlines of R G B A (or R G B without `withAlpha`) at
// `depth`, alpha associated, in the picture's compression (zip without one), with its date.
// `formatOf` names the file in messages. Throws FileError ("cannot write FORMATOF: ...").
void WriteExrRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
                  bool withAlpha, const RowFiller& fill, WriteBuffers& buffers);

}  // namespace zqhost
