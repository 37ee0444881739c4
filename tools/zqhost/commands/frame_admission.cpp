/*
 * Refuses a frame by its declared size, and words the errors for frames that are too large or find
 * no memory, both giving the size in the same form.
 */
#include "tools/zqhost/commands/frame_admission.h"

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

namespace {

std::string SizeText(const Picture& shape) {
    return std::to_string(shape.width) + " x " + std::to_string(shape.height);
}

}  // namespace

void AdmitFrameSize(const Picture& shape, std::uint64_t maxPixels, const std::string& label) {
    // Each side is widened before multiplying, so 65536 x 65536 gives 4294967296 instead of
    // overflowing 32 bits.
    const std::uint64_t pixels = static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.height);
    // The limit itself is still admitted.
    if (pixels <= maxPixels) return;
    throw FileError("cannot read " + label + ": it declares " + SizeText(shape) + " pixels, more than --max-pixels " +
                    std::to_string(maxPixels));
}

OutOfMemory FrameOutOfMemory(const std::string& label, const Picture& shape, std::uint64_t bytes) {
    return OutOfMemory("out of memory reading " + label + ": its " + SizeText(shape) + " pixels need " +
                       std::to_string(bytes) + " bytes");
}

}  // namespace zqhost
