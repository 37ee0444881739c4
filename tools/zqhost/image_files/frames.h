// Frames as zqhost holds them between the files and the effect: a Picture is four interleaved
// channels B, G, R, A with straight (not premultiplied) alpha, rows top-down and tightly packed,
// in one of three sample types. Each sample type is one of the host's own pixel formats ("bgra",
// "Bgra", "BGra"), so that the host's converter, RA_Convert, carries frames into the format the
// effect is handed them in and back, and 8-bit frames come back exactly through "VUya".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "ostrel/image.h"

namespace zqhost {

enum class SampleType { UInt8, UInt16, Float };
// How the file a picture came from stored its samples, so that output can be written alike.
enum class FileDepth { UInt8, UInt16, Half, Float };

// Bytes of one sample: 1, 2 or 4.
std::size_t SampleBytes(SampleType type);
// The host's pixel format of a Picture of `type`: "bgra", "Bgra" or "BGra".
zq::PixelFormatCode PictureFormat(SampleType type);

struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    SampleType type = SampleType::UInt8;
    bool linear = false;  // colours are linear light: previews encode them for display
    FileDepth fileDepth = FileDepth::UInt8;
    // When the source was made, "YYYY:MM:DD hh:mm:ss", or empty. Output files carry their
    // plate's, so that the same inputs always give the same bytes.
    std::string dateTime;
    // How the file compressed its samples, as OpenImageIO names it ("zip", "lzw", "none", with a
    // level as in "zip:9" when written), or empty when unknown or the writer's own default.
    std::string compression;
    std::vector<std::uint8_t> bytes;  // width x height x 4 samples

    Picture() = default;
    Picture(std::int32_t width, std::int32_t height, SampleType type);
    std::size_t rowBytes() const;
    std::uint8_t* row(std::int32_t y) { return bytes.data() + rowBytes() * static_cast<std::size_t>(y); }
    const std::uint8_t* row(std::int32_t y) const { return bytes.data() + rowBytes() * static_cast<std::size_t>(y); }
    // Sample `channel` (0 B, 1 G, 2 R, 3 A) of pixel (x, y) as a float: 0..1 for integer samples.
    float Sample(std::int32_t x, std::int32_t y, int channel) const;
};

// Channel positions inside a Picture's pixel.
enum PictureChannel : int { kBlue = 0, kGreen = 1, kRed = 2, kAlpha = 3 };

// The picture's size, sample type, colour space, file depth, date and compression, without its
// pixels.
Picture ShapeOf(const Picture& picture);
// Gives `picture` `height` rows of `width` pixels of `type`, keeping the storage it has when it is
// large enough; the pixels are left as they are. Throws std::length_error like the constructor.
void Reshape(Picture& picture, std::int32_t width, std::int32_t height, SampleType type);

// The layout of a host image of the picture's size in `format`. Throws std::length_error when a
// row is too long for the host's 32-bit row bytes.
ostrel::ImageLayout HostLayoutOf(const Picture& shape, zq::PixelFormatCode format);
// Keeps the image in `slot` when it has `layout`, and makes one that has otherwise, so that the
// frames of a sequence reuse one image's storage.
ostrel::HostImage& ReuseHostImage(std::optional<ostrel::HostImage>& slot, const ostrel::ImageLayout& layout);
// The rows of `image` when it keeps them exactly as a Picture of `type` does (B G R A samples of
// that type, rows packed top-down one after another), so that they can be read or filled as the
// picture's own bytes; null otherwise.
const std::uint8_t* PictureRowsOf(const ostrel::HostImage& image, SampleType type);
// Converts every row of `rows` into the rows of `image` from `firstRow` on, with RA_Convert.
void ConvertRowsInto(const Picture& rows, ostrel::HostImage& image, std::int32_t firstRow);
// Converts the rows of `image` from `firstRow` on into every row of `rows` (as wide as the image).
void ConvertRowsFrom(const ostrel::HostImage& image, std::int32_t firstRow, Picture& rows);

// A host image of the picture's size in `format`, filled by converting every row with RA_Convert.
// Throws std::length_error when a row is too long for the host's 32-bit row bytes.
ostrel::HostImage ToHostImage(const Picture& picture, zq::PixelFormatCode format);
// Converts every row of `image` into a new Picture of `type` of the same size.
Picture FromHostImage(const ostrel::HostImage& image, SampleType type);

// The same picture with float samples (integers mapped to 0..1).
Picture ToFloatPicture(const Picture& picture);

// Float pictures only: divides the colours by alpha wherever alpha is non-zero (associated to
// straight), or multiplies them by it (straight to associated).
void UnassociateAlpha(Picture& picture);
void AssociateAlpha(Picture& picture);

}  // namespace zqhost
