/*
 * Loads the image module a single time and hands out its interface; a failed load is remembered
 * and thrown again on each call.
 */
#include "tools/zqhost/image_files/image_library.h"

#include "tools/zqhost/image_files/beside_program.h"

namespace zqhost {

const ImageLibrary& LoadedImageLibrary() {
    static const LoadedPart loaded =
        LoadBesideProgram(kImageLibraryFile, kImageLibraryEntry, "image library", CallEntry<ImageLibrary>);
    if (loaded.part == nullptr) throw FileError(loaded.error);
    return *static_cast<const ImageLibrary*>(loaded.part);
}

}  // namespace zqhost
