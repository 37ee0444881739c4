/*
 * Keeps frames as tightly packed rows of B, G, R, A samples and moves them to and from the host's
 * images. Conversion runs row by row through RA_Convert, with the format at either end looked up
 * from a pixel format code. Row sizes are checked before storage is taken, since the host counts
 * row bytes in 32 bits. Alpha association works on float samples only, so an integer picture has
 * to go through ToFloatPicture first.
 */
#include "tools/zqhost/image_files/frames.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "Rastra.h"
#include "RastraFormats.h"

namespace zqhost {

namespace {

// The quality argument the host passes to RA_Convert.
constexpr std::int32_t kConvertQuality = 4;

RastraPixelFormat RendererFormat(zq::PixelFormatCode code) {
    const RastraPixelFormat format = RA_RendererFormatOfCode(code);
    if (format == kRastraUnknownFormat) {
        throw std::invalid_argument("the image converter knows no pixel format 0x" + std::to_string(code));
    }
    return format;
}

// At 16 bytes per pixel, as in a float picture, the widest row that passes is 134217727 pixels, or
// 2147483632 bytes. The product is made in 64 bits so that it cannot wrap before it is compared.
std::int32_t CheckedRowBytes(std::int32_t width, std::size_t bytesPerPixel) {
    const auto bytes = static_cast<std::uint64_t>(width) * bytesPerPixel;
    if (width < 0 || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("an image " + std::to_string(width) + " pixels wide is too wide for the host");
    }
    return static_cast<std::int32_t>(bytes);
}

// Applies `change` to every pixel of a float picture, as four floats B, G, R, A.
template <typename Change>
void ForEachFloatPixel(Picture& picture, Change change) {
    // The other sample types have fewer bytes per pixel than four floats, so the loop would run
    // past the end of their storage.
    if (picture.type != SampleType::Float) throw std::logic_error("alpha association needs float samples");
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
    std::uint8_t* bytes = picture.bytes.data();
    for (std::size_t i = 0; i < pixels; ++i, bytes += sizeof(float) * 4) {
        float pixel[4];
        std::memcpy(pixel, bytes, sizeof pixel);
        change(pixel);
        std::memcpy(bytes, pixel, sizeof pixel);
    }
}

}  // namespace

std::size_t SampleBytes(SampleType type) {
    switch (type) {
        case SampleType::UInt8:
            return 1;
        case SampleType::UInt16:
            return 2;
        case SampleType::Float:
            return 4;
    }
    return 0;
}

zq::PixelFormatCode PictureFormat(SampleType type) {
    switch (type) {
        case SampleType::UInt8:
            return zq::MakePixelFormatCode("bgra");
        case SampleType::UInt16:
            return zq::MakePixelFormatCode("Bgra");
        case SampleType::Float:
            return zq::MakePixelFormatCode("BGra");
    }
    return 0;
}

// The row size is checked before memory is taken. The pixels start as zeros, which is transparent
// black, and a zero width or height gives a picture without bytes.
Picture::Picture(std::int32_t width, std::int32_t height, SampleType type) : width(width), height(height), type(type) {
    CheckedRowBytes(width, 4 * SampleBytes(type));
    if (height < 0) throw std::length_error("an image cannot have a negative height");
    bytes.assign(rowBytes() * static_cast<std::size_t>(height), 0);
}

std::size_t Picture::rowBytes() const { return static_cast<std::size_t>(width) * 4 * SampleBytes(type); }

// The index counts samples, not bytes, so wider types scale it: alpha of pixel (2, 1) in a picture
// 10 wide is sample (10 + 2) * 4 + 3 = 51, at byte 102 for 16-bit samples. The position is not
// checked against the size.
float Picture::Sample(std::int32_t x, std::int32_t y, int channel) const {
    const std::size_t index = (static_cast<std::size_t>(y) * width + x) * 4 + channel;
    switch (type) {
        case SampleType::UInt8:
            return static_cast<float>(bytes[index]) / 255.0f;
        case SampleType::UInt16: {
            std::uint16_t value;
            std::memcpy(&value, bytes.data() + index * 2, sizeof value);
            return static_cast<float>(value) / 65535.0f;
        }
        case SampleType::Float: {
            float value;
            std::memcpy(&value, bytes.data() + index * 4, sizeof value);
            return value;
        }
    }
    return 0.0f;
}

// Copied field by field so that the pixels are not duplicated on the way. The result has a size
// but no bytes, so its rows must not be read or written.
Picture ShapeOf(const Picture& picture) {
    Picture shape;
    shape.width = picture.width;
    shape.height = picture.height;
    shape.type = picture.type;
    shape.linear = picture.linear;
    shape.fileDepth = picture.fileDepth;
    shape.dateTime = picture.dateTime;
    shape.compression = picture.compression;
    return shape;
}

// Both checks come before the first change, so a refused size leaves the picture as it was. A
// vector keeps its capacity when it shrinks, so growing back after a short last band needs no new
// allocation.
void Reshape(Picture& picture, std::int32_t width, std::int32_t height, SampleType type) {
    CheckedRowBytes(width, 4 * SampleBytes(type));
    if (height < 0) throw std::length_error("an image cannot have a negative height");
    picture.width = width;
    picture.height = height;
    picture.type = type;
    picture.bytes.resize(picture.rowBytes() * static_cast<std::size_t>(height));
}

ostrel::ImageLayout HostLayoutOf(const Picture& shape, zq::PixelFormatCode format) {
    RendererFormat(format);
    CheckedRowBytes(shape.width, 16);
    return {format, shape.width, shape.height, 0, false};
}

// A kept image is not cleared, so the caller has to write every row it goes on to use. Replacing
// the image ends the life of the one that earlier references point to.
ostrel::HostImage& ReuseHostImage(std::optional<ostrel::HostImage>& slot, const ostrel::ImageLayout& layout) {
    const bool same = slot && slot->layout().format == layout.format && slot->layout().width == layout.width &&
                      slot->layout().height == layout.height && slot->layout().rowPadding == layout.rowPadding &&
                      slot->layout().bottomUp == layout.bottomUp;
    if (!same) {
        slot.reset();  // the old storage goes before the new is taken
        slot.emplace(layout);
    }
    return *slot;
}

// `rows` must be as wide as the image, and its rows must fit into the image from `firstRow` on;
// neither is checked here.
void ConvertRowsInto(const Picture& rows, ostrel::HostImage& image, std::int32_t firstRow) {
    const RastraPixelFormat from = RendererFormat(PictureFormat(rows.type));
    const RastraPixelFormat to = RendererFormat(image.layout().format);
    const std::int32_t rowsBytes = CheckedRowBytes(rows.width, 4 * SampleBytes(rows.type));
    for (std::int32_t y = 0; y < rows.height; ++y) {
        RA_Convert(rows.row(y), rowsBytes, from, image.row(firstRow + y), image.rowBytes(), to, rows.width, 1,
                   kConvertQuality);
    }
}

const std::uint8_t* PictureRowsOf(const ostrel::HostImage& image, SampleType type) {
    const bool packed = image.rowBytes() == static_cast<std::int32_t>(image.rowLength());
    // The height is tested because an empty image has no row 0 to point at.
    const bool held = image.layout().format == PictureFormat(type) && packed && image.layout().height > 0;
    return held ? image.row(0) : nullptr;
}

void ConvertRowsFrom(const ostrel::HostImage& image, std::int32_t firstRow, Picture& rows) {
    const RastraPixelFormat from = RendererFormat(image.layout().format);
    const RastraPixelFormat to = RendererFormat(PictureFormat(rows.type));
    const auto rowsBytes = static_cast<std::int32_t>(rows.rowBytes());
    for (std::int32_t y = 0; y < rows.height; ++y) {
        RA_Convert(image.row(firstRow + y), image.rowBytes(), from, rows.row(y), rowsBytes, to, rows.width, 1,
                   kConvertQuality);
    }
}

ostrel::HostImage ToHostImage(const Picture& picture, zq::PixelFormatCode format) {
    RendererFormat(PictureFormat(picture.type));
    CheckedRowBytes(picture.width, 4 * SampleBytes(picture.type));
    ostrel::HostImage image(HostLayoutOf(picture, format));
    ConvertRowsInto(picture, image, 0);
    return image;
}

// Only the size comes from the image; colour space, file depth, date and compression keep their
// defaults, for the caller to set.
Picture FromHostImage(const ostrel::HostImage& image, SampleType type) {
    const ostrel::ImageLayout& layout = image.layout();
    Picture picture(layout.width, layout.height, type);
    ConvertRowsFrom(image, 0, picture);
    return picture;
}

Picture ToFloatPicture(const Picture& picture) {
    Picture floats(picture.width, picture.height, SampleType::Float);
    floats.linear = picture.linear;
    floats.fileDepth = picture.fileDepth;
    floats.dateTime = picture.dateTime;
    std::uint8_t* out = floats.bytes.data();
    for (std::int32_t y = 0; y < picture.height; ++y) {
        for (std::int32_t x = 0; x < picture.width; ++x) {
            for (int channel = 0; channel < 4; ++channel, out += sizeof(float)) {
                const float value = picture.Sample(x, y, channel);
                std::memcpy(out, &value, sizeof value);
            }
        }
    }
    return floats;
}

void UnassociateAlpha(Picture& picture) {
    ForEachFloatPixel(picture, [](float* pixel) {
        const float alpha = pixel[kAlpha];
        // With zero alpha there is nothing to divide by, so the colours stay as they are.
        // Otherwise an associated red of 0.25 at alpha 0.5 becomes 0.5.
        if (alpha == 0.0f) return;
        pixel[kBlue] /= alpha;
        pixel[kGreen] /= alpha;
        pixel[kRed] /= alpha;
    });
}

// Undoes UnassociateAlpha up to rounding, 0.5 at alpha 0.5 going back to 0.25, except where alpha
// is zero: there finite colours become 0 and cannot be recovered.
void AssociateAlpha(Picture& picture) {
    ForEachFloatPixel(picture, [](float* pixel) {
        const float alpha = pixel[kAlpha];
        pixel[kBlue] *= alpha;
        pixel[kGreen] *= alpha;
        pixel[kRed] *= alpha;
    });
}

}  // namespace zqhost
