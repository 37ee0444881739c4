// Image files through OpenImageIO, in a module of its own beside zqhost (zqhost-openimageio.so):
// loaded the first time a file needs it, so that rendering the files zqhost reads and writes
// itself pays neither the library's start-up nor its memory.
//
// The module and zqhost are built together, with the same compiler and C++ runtime, so the
// interface between them is an ordinary C++ class; the module throws FileError like the rest.
#pragma once

#include <memory>
#include <string>

#include "tools/zqhost/image_files/image_io.h"

namespace zqhost {

class ImageLibrary {
public:
    // Checks that the file `name` is an image the library reads. Throws FileError when it is not.
    virtual void CheckReadableImage(const std::string& name) const = 0;
    // The first image of the file `fileName` handed to `receiver` band by band, as
    // FrameSource::ReadRows. `label` names it in messages. Throws FileError.
    virtual void ReadRows(const std::string& fileName, const std::string& label, RowReceiver& receiver,
                          ReadBuffers& buffers) const = 0;
    // As zqhost's CheckWritable, for a format the library writes.
    virtual void CheckWritable(const std::string& finalName, bool withAlpha) const = 0;
    // As zqhost's WriteRows.
    virtual void WriteRows(const std::string& fileName, const std::string& formatOf, const Picture& shape,
                           FileDepth depth, bool withAlpha, const RowFiller& fill, WriteBuffers& buffers) const = 0;
    // The threads the library may use on one file's pixels (at least 1).
    virtual void SetThreads(unsigned threads) const = 0;

protected:
    ~ImageLibrary() = default;
};

// The module's file name, and the function it exports: `const ImageLibrary* ZqhostImageLibrary()`.
inline constexpr const char* kImageLibraryFile = "zqhost-openimageio.so";
inline constexpr const char* kImageLibraryEntry = "ZqhostImageLibrary";

// The library, loaded on first use from the folder of the running program (never from a search
// path). Thread-safe. Throws FileError when it cannot be loaded.
const ImageLibrary& LoadedImageLibrary();

}  // namespace zqhost
