// zqhost's own writer of 8-bit Targa files, which needs neither OpenImageIO's start-up nor its
// copies. It writes exactly what OpenImageIO would read back as the same pixels.
#pragma once

#include <cstdint>
#include <string>

#include "tools/zqhost/image_files/frames.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// True when `fileName` ends in an extension Targa files are written under (".tga", ".tpic", in any
// case): such a file can hold alpha.
bool IsTargaName(const std::string& fileName);

// True when WriteTargaRows writes a picture of `shape` into a file named like `formatOf`: an
// 8-bit picture and a Targa file name.
bool WritesTarga(const std::string& formatOf, const Picture& shape);

// Writes the picture of `shape` whose rows `fill` gives band by band into the existing file
// `fileName`, replacing what it holds: an uncompressed Targa, B G R A (or B G R without
// `withAlpha`), rows top-down, with the picture's date. With alpha, `pictureRows` (every row as a
// Picture of `shape` keeps them), when not null, are the file's pixels and are written as they are,
// in one go. `formatOf` names the file in messages. Throws FileError ("cannot write FORMATOF: ...").
void WriteTargaRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, bool withAlpha,
                    const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows = nullptr);

}  // namespace zqhost
