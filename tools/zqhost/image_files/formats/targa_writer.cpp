// 8-bit pictures written as uncompressed Targa without OpenImageIO: an 18-byte header, the pixels
// B G R A (or B G R) with rows top-down, a TGA 2.0 extension area carrying the picture's date and
// whether alpha is straight, and the TGA 2.0 footer that points at it.
#include "tools/zqhost/image_files/formats/targa_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/formats/date_fields.h"
#include "tools/zqhost/image_files/formats/output_file.h"

namespace zqhost {

namespace {

constexpr std::size_t kHeaderBytes = 18;
constexpr std::size_t kExtensionBytes = 495;
constexpr std::size_t kFooterBytes = 26;
constexpr std::int32_t kLargestSide = 65535;
constexpr std::uint8_t kUncompressedTrueColour = 2;
constexpr std::uint8_t kTopLeftOrigin = 0x20;
constexpr std::uint8_t kEightAlphaBits = 0x08;
// Where the extension area keeps the date (six 16-bit numbers) and the kind of alpha.
constexpr std::size_t kExtensionDate = 367;
constexpr std::size_t kExtensionAlphaKind = 494;
constexpr std::uint8_t kStraightAlpha = 3;
constexpr char kSignature[] = "TRUEVISION-XFILE.";

void Put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::uint8_t* at, std::uint64_t value) {
    Put16(at, static_cast<std::uint32_t>(value & 0xFFFF));
    Put16(at + 2, static_cast<std::uint32_t>((value >> 16) & 0xFFFF));
}

// The extension area's date from "YYYY:MM:DD hh:mm:ss": month, day, year, hour, minute, second,
// each kept to its low 16 bits as read, with no range check, as image libraries write it; all
// zero for a text that is not six such numbers.
std::array<std::uint16_t, 6> DateFieldsOf(const std::string& dateTime) {
    const auto date = ParseDateFields(dateTime);
    if (!date) return {};
    const auto low16 = [](std::int64_t value) { return static_cast<std::uint16_t>(value & 0xFFFF); };
    return {low16(date->month), low16(date->day),    low16(date->year),
            low16(date->hour),  low16(date->minute), low16(date->second)};
}

std::array<std::uint8_t, kHeaderBytes> HeaderOf(const Picture& shape, bool withAlpha) {
    std::array<std::uint8_t, kHeaderBytes> header{};
    header[2] = kUncompressedTrueColour;
    Put16(&header[12], static_cast<std::uint32_t>(shape.width));
    Put16(&header[14], static_cast<std::uint32_t>(shape.height));
    header[16] = withAlpha ? 32 : 24;
    header[17] = withAlpha ? kTopLeftOrigin | kEightAlphaBits : kTopLeftOrigin;
    return header;
}

// The extension area, found at `extensionOffset`, and the footer after it.
std::array<std::uint8_t, kExtensionBytes + kFooterBytes> TrailerOf(const Picture& shape, bool withAlpha,
                                                                   std::uint64_t extensionOffset) {
    std::array<std::uint8_t, kExtensionBytes + kFooterBytes> trailer{};
    Put16(&trailer[0], kExtensionBytes);
    const auto date = DateFieldsOf(shape.dateTime);
    for (std::size_t i = 0; i < date.size(); ++i) Put16(&trailer[kExtensionDate + 2 * i], date[i]);
    trailer[kExtensionAlphaKind] = withAlpha ? kStraightAlpha : 0;
    std::uint8_t* footer = trailer.data() + kExtensionBytes;
    Put32(footer, extensionOffset);
    std::memcpy(footer + 8, kSignature, sizeof kSignature);
    return trailer;
}

// B G R A rows into B G R.
void DropAlpha(const Picture& rows, std::vector<std::uint8_t>& out) {
    const std::size_t pixels = static_cast<std::size_t>(rows.width) * static_cast<std::size_t>(rows.height);
    out.resize(pixels * 3);
    const std::uint8_t* in = rows.bytes.data();
    std::uint8_t* colour = out.data();
    for (std::size_t i = 0; i < pixels; ++i) {
        colour[3 * i] = in[4 * i];
        colour[3 * i + 1] = in[4 * i + 1];
        colour[3 * i + 2] = in[4 * i + 2];
    }
}

// Throws unless a Targa file can hold a picture of `shape`: sides of 1 to 65535 pixels, and an
// extension area that starts within the first 4 GiB, where the footer can point at it.
void CheckTargaSize(const Picture& shape, bool withAlpha, const std::string& failure) {
    const std::string size = std::to_string(shape.width) + " x " + std::to_string(shape.height);
    if (shape.width < 1 || shape.height < 1) {
        throw FileError(failure + "Image resolution must be at least 1x1, you asked for " + size);
    }
    if (shape.width > kLargestSide || shape.height > kLargestSide) {
        throw FileError(failure + "TGA image resolution maximum is 65535, you asked for " + size);
    }
    const std::uint64_t pixelBytes =
        static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.height) * (withAlpha ? 4 : 3);
    if (kHeaderBytes + pixelBytes > std::numeric_limits<std::uint32_t>::max()) {
        throw FileError(failure + "a Targa file holds at most 4 GiB of pixels, you asked for " + size +
                        (withAlpha ? " with alpha" : ""));
    }
}

}  // namespace

bool IsTargaName(const std::string& fileName) {
    std::string extension = std::filesystem::path(fileName).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == ".tga" || extension == ".tpic";
}

bool WritesTarga(const std::string& formatOf, const Picture& shape) {
    return shape.type == SampleType::UInt8 && IsTargaName(formatOf);
}

// The pixels of the picture of `shape` that `fill` gives, band by band into `file`; returns
// their bytes.
std::uint64_t WriteBands(OutputFile& file, const Picture& shape, bool withAlpha, const RowFiller& fill,
                         WriteBuffers& buffers) {
    const std::int32_t band = BandRows(kLargeBandBytes, static_cast<std::size_t>(shape.width) * 4, shape.height);
    std::uint64_t pixelBytes = 0;
    for (std::int32_t first = 0; first < shape.height; first += band) {
        Reshape(buffers.rows, shape.width, std::min(band, shape.height - first), SampleType::UInt8);
        fill(first, buffers.rows);
        if (!withAlpha) DropAlpha(buffers.rows, buffers.samples);
        const std::vector<std::uint8_t>& bytes = withAlpha ? buffers.rows.bytes : buffers.samples;
        file.Write(bytes.data(), bytes.size());
        pixelBytes += bytes.size();
    }
    return pixelBytes;
}

void WriteTargaRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, bool withAlpha,
                    const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows) {
    const std::string failure = "cannot write " + Quoted(formatOf) + ": ";
    CheckTargaSize(shape, withAlpha, failure);
    OutputFile file(fileName, failure);
    const auto header = HeaderOf(shape, withAlpha);
    file.Write(header.data(), header.size());
    std::uint64_t pixelBytes = 0;
    if (withAlpha && pictureRows != nullptr) {
        pixelBytes = static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.height) * 4;
        file.Write(pictureRows, pixelBytes);
    } else {
        pixelBytes = WriteBands(file, shape, withAlpha, fill, buffers);
    }
    const auto trailer = TrailerOf(shape, withAlpha, kHeaderBytes + pixelBytes);
    file.Write(trailer.data(), trailer.size());
    file.Close();
}

}  // namespace zqhost
