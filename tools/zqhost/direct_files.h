// Readers and writers of the commonest image files without OpenImageIO, so that rendering such
// files needs neither its start-up nor its copies: uncompressed 8- and 16-bit RGB and RGBA TIFF
// in, 8-bit Targa out. They give exactly what OpenImageIO gives for the same file; anything they
// do not take is left to it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/zqhost/frames.h"
#include "tools/zqhost/image_rows.h"

namespace zqhost {

// Opens `fileName` for reading without waiting on a pipe or device. Returns the descriptor of a
// regular file, with its size in `size`; otherwise -1, and, when `whyNot` is given, why: "no such
// file", "it is a folder", "it is not a regular file" or the system's reason. Only a regular file
// is taken: the readers seek, and opening a pipe would wait for a writer.
int OpenRegularFile(const std::string& fileName, std::uint64_t& size, std::string* whyNot = nullptr);

// True when the header of `fileName` says it is a TIFF file ReadTiffRows takes. Reads no pixels;
// false for a file that cannot be opened.
bool IsDirectTiff(const std::string& fileName);

// Reads `fileName` band by band into `receiver` through `buffers`, as the OpenImageIO reader would,
// and returns true; returns false, having handed nothing to `receiver`, when the file is not a
// TIFF file this reader takes. `label` names the file in messages. Throws FileError
// ("cannot read LABEL: ...") when an accepted file cannot be read whole.
bool ReadTiffRows(const std::string& fileName, const std::string& label, RowReceiver& receiver,
                  ReadBuffers& buffers);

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
