// An OpenEXR header is a version word and, for each part, a list of attributes (name, type name,
// 32-bit size, value) ended by an empty name; a multi-part file ends its list of headers with one
// more empty name. The walk reads the names, types and sizes through a small window of the file
// and skips the values, but for the two types whose values declare sizes of their own.
#include "tools/zqhost/image_files/formats/exr_header.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{0x76, 0x2f, 0x31, 0x01};
constexpr std::uint32_t kLongNamesFlag = 0x400;
constexpr std::uint32_t kMultiPartFlag = 0x1000;
// OpenEXR's longest attribute and type names: 31 bytes, 255 in files flagged for long names.
constexpr std::size_t kShortNameBytes = 31;
constexpr std::size_t kLongNameBytes = 255;
// More parts than any file holds: a header of empty parts cannot make the walk run for long.
constexpr int kMostParts = 1 << 16;
// The longest text value read: a date, a part's type.
constexpr std::uint64_t kMostTextBytes = 4096;
// The largest block of pixels zqhost lets OpenEXR hold, as float samples.
constexpr std::uint64_t kMostBlockBytes = std::uint64_t{64} << 20;
// The widest row of a part zqhost reads, as float samples: 262,144 pixels of four channels.
constexpr std::uint64_t kMostRowBytes = std::uint64_t{4} << 20;

// The file's bytes from an offset on, through a window refilled as the walk moves on.
class HeaderBytes {
public:
    HeaderBytes(int fd, std::uint64_t fileBytes, const std::string& label)
        : fd_(fd), fileBytes_(fileBytes), label_(label) {}

    std::uint64_t offset() const { return offset_; }
    std::uint64_t left() const { return fileBytes_ - offset_; }

    [[noreturn]] void Refuse(const std::string& why) const { throw FileError("cannot read " + label_ + ": " + why); }

    std::uint8_t Byte() {
        if (offset_ >= fileBytes_) Refuse("its OpenEXR header is cut short");
        if (offset_ < windowStart_ || offset_ >= windowStart_ + windowBytes_) Fill();
        return window_[offset_++ - windowStart_];
    }
    std::uint32_t Word() {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) value |= std::uint32_t{Byte()} << shift;
        return value;
    }
    // A NUL-ended text of at most `most` bytes before its NUL.
    std::string Text(std::size_t most, const char* what) {
        std::string text;
        for (std::uint8_t byte = Byte(); byte != 0; byte = Byte()) {
            if (text.size() == most) Refuse("a header " + std::string(what) + " is longer than OpenEXR allows");
            text.push_back(static_cast<char>(byte));
        }
        return text;
    }
    void Skip(std::uint64_t bytes) { offset_ += bytes; }
    void Seek(std::uint64_t offset) { offset_ = offset; }

private:
    void Fill() {
        windowStart_ = offset_;
        const ssize_t read = pread(fd_, window_.data(), window_.size(), static_cast<off_t>(offset_));
        if (read <= 0) Refuse("its OpenEXR header cannot be read");
        windowBytes_ = static_cast<std::uint64_t>(read);
    }

    int fd_;
    std::uint64_t fileBytes_;
    const std::string& label_;
    std::uint64_t offset_ = 0;
    std::array<std::uint8_t, 4096> window_{};
    std::uint64_t windowStart_ = 0;
    std::uint64_t windowBytes_ = 0;
};

// A string vector's value: strings, each a 32-bit length and its bytes, filling `size` exactly.
void CheckStringVector(HeaderBytes& bytes, std::uint64_t size, const std::string& name) {
    const std::uint64_t end = bytes.offset() + size;
    while (bytes.offset() < end) {
        if (end - bytes.offset() < 4) bytes.Refuse("its header attribute '" + name + "' ends inside a string");
        const auto length = static_cast<std::int32_t>(bytes.Word());
        if (length < 0 || static_cast<std::uint64_t>(length) > end - bytes.offset()) {
            bytes.Refuse("its header attribute '" + name + "' holds a string of " + std::to_string(length) +
                         " bytes, more than the attribute holds");
        }
        bytes.Skip(static_cast<std::uint64_t>(length));
    }
}

// A preview's value: its width and height, then four bytes a pixel, filling `size` exactly.
void CheckPreview(HeaderBytes& bytes, std::uint64_t size, const std::string& name) {
    if (size < 8) bytes.Refuse("its header attribute '" + name + "' is too short for a preview");
    const std::uint64_t width = bytes.Word();
    const std::uint64_t height = bytes.Word();
    if (width * height * 4 != size - 8) {
        bytes.Refuse("its header attribute '" + name + "' declares a preview of " + std::to_string(width) + " x " +
                     std::to_string(height) + " pixels in " + std::to_string(size - 8) + " bytes");
    }
    bytes.Skip(size - 8);
}

std::int32_t Signed(std::uint32_t word) { return static_cast<std::int32_t>(word); }

// A short text value of `size` bytes.
std::string Value(HeaderBytes& bytes, std::uint64_t size) {
    std::string value(static_cast<std::size_t>(size), '\0');
    for (char& c : value) c = static_cast<char>(bytes.Byte());
    return value;
}

// The values zqhost reads of the attributes that describe a part's pixels.
void ReadDescription(HeaderBytes& bytes, const std::string& name, const std::string& type, std::uint64_t size,
                     ExrPart& part) {
    if (name == "channels" && type == "chlist") {
        const std::uint64_t end = bytes.offset() + size;
        for (std::string channel = bytes.Text(kLongNameBytes, "channel name"); !channel.empty();
             channel = bytes.Text(kLongNameBytes, "channel name")) {
            ExrChannel entry{channel, Signed(bytes.Word()), 0, 0};
            bytes.Word();  // pLinear and three reserved bytes
            entry.xSampling = Signed(bytes.Word());
            entry.ySampling = Signed(bytes.Word());
            part.channels.push_back(entry);
            if (bytes.offset() >= end) bytes.Refuse("its header's channel list runs past its size");
        }
        // OpenEXR reads the list up to its empty name, whatever size it declares.
        if (bytes.offset() != end) bytes.Refuse("its header's channel list ends before its size");
    } else if (name == "dataWindow" && type == "box2i" && size == 16) {
        part.dataWindow = {Signed(bytes.Word()), Signed(bytes.Word()), Signed(bytes.Word()), Signed(bytes.Word())};
    } else if (name == "lineOrder" && type == "lineOrder" && size == 1) {
        part.lineOrder = bytes.Byte();
    } else if (name == "compression" && type == "compression" && size == 1) {
        part.compression = bytes.Byte();
    } else if (name == "tiles" && type == "tiledesc" && size == 9) {
        part.tileWidth = bytes.Word();
        part.tileHeight = bytes.Word();
        part.tileLevels = bytes.Byte() & 0x0f;
    } else if (name == "capDate" && type == "string" && size <= kMostTextBytes) {
        part.capDate = Value(bytes, size);
    } else if (name == "type" && type == "string") {
        part.deep = size > kMostTextBytes || Value(bytes, size).rfind("deep", 0) == 0;
    }
}

// The size of a value of `type` when its type fixes it: OpenEXR reads such a value by its type,
// whatever size it declares, and goes on reading the next attribute after it, so a value whose
// declared size differs would be walked otherwise than OpenEXR reads it.
std::optional<std::uint64_t> FixedSizeOf(std::string_view type) {
    struct Fixed {
        std::string_view type;
        std::uint64_t bytes;
    };
    constexpr std::array<Fixed, 24> kFixed{{
        {"box2i", 16},      {"box2f", 16},
        {"compression", 1}, {"lineOrder", 1},
        {"envmap", 1},      {"deepImageState", 1},
        {"float", 4},       {"double", 8},
        {"int", 4},         {"v2i", 8},
        {"v2f", 8},         {"v2d", 16},
        {"v3i", 12},        {"v3f", 12},
        {"v3d", 24},        {"m33f", 36},
        {"m33d", 72},       {"m44f", 64},
        {"m44d", 128},      {"chromaticities", 32},
        {"keycode", 28},    {"timecode", 8},
        {"rational", 8},    {"tiledesc", 9},
    }};
    for (const Fixed& entry : kFixed) {
        if (entry.type == type) return entry.bytes;
    }
    return std::nullopt;
}

// One attribute, its name already read.
void CheckAttribute(HeaderBytes& bytes, const std::string& name, std::size_t nameBytes, ExrPart& part) {
    const std::string type = bytes.Text(nameBytes, "attribute type");
    const auto size = static_cast<std::int32_t>(bytes.Word());
    if (size < 0) bytes.Refuse("its header attribute '" + name + "' declares a negative size");
    const auto declared = static_cast<std::uint64_t>(size);
    if (declared > bytes.left()) {
        bytes.Refuse("its header attribute '" + name + "' declares " + std::to_string(declared) +
                     " bytes, more than the " + std::to_string(bytes.left()) + " left in the file");
    }
    const std::optional<std::uint64_t> fixed = FixedSizeOf(type);
    if (fixed && declared != *fixed) {
        bytes.Refuse("its header attribute '" + name + "' declares " + std::to_string(declared) + " bytes for a " +
                     type + " of " + std::to_string(*fixed));
    }
    const std::uint64_t start = bytes.offset();
    part.attributes.push_back(name);
    if (type == "stringvector") {
        CheckStringVector(bytes, declared, name);
    } else if (type == "preview") {
        CheckPreview(bytes, declared, name);
    } else {
        ReadDescription(bytes, name, type, declared, part);
    }
    bytes.Seek(start + declared);
}

// The rows OpenEXR keeps in one block of a part: a tile's height, or the scanlines its compression
// codes together.
std::uint64_t BlockRows(const ExrPart& part) {
    if (part.tileHeight != 0) return part.tileHeight;
    switch (part.compression) {
        case 0:  // none
        case 1:  // rle
        case 2:  // zips
            return 1;
        case 3:  // zip
        case 5:  // pxr24
            return 16;
        case 9:  // dwab
            return 256;
        default:  // piz, b44, b44a, dwaa
            return 32;
    }
}

// OpenEXR, and OpenImageIO above it, hold blocks of a part's full width in buffers of their own,
// as many rows as a block codes whatever rows the image has, several at once: a file of a few
// bytes declaring a data window millions of pixels wide would take gigabytes before a pixel is
// read.
void CheckBlocks(HeaderBytes& bytes, const ExrPart& part) {
    const auto& window = part.dataWindow;
    const std::int64_t width = std::int64_t{window[2]} - window[0] + 1;
    if (width <= 0) return;  // OpenEXR refuses it
    const std::uint64_t channels = std::max<std::size_t>(part.channels.size(), 1);
    const std::uint64_t blockBytes = static_cast<std::uint64_t>(width) * BlockRows(part) * channels * sizeof(float);
    const std::uint64_t tileBytes = std::uint64_t{part.tileWidth} * part.tileHeight * channels * sizeof(float);
    if (blockBytes > kMostBlockBytes || tileBytes > kMostBlockBytes) {
        bytes.Refuse("its blocks of " + std::to_string(BlockRows(part)) + " rows of " + std::to_string(width) +
                     " pixels are larger than zqhost reads");
    }
    // OpenImageIO reads scanlines in runs of many rows at the full width, whatever rows the image
    // has.
    if (static_cast<std::uint64_t>(width) * channels * sizeof(float) > kMostRowBytes) {
        bytes.Refuse("its rows of " + std::to_string(width) + " pixels are wider than zqhost reads");
    }
}

// The attributes of one part, up to the empty name that ends them, into `part`. False when the
// part is empty (the end of a multi-part file's headers).
bool CheckPart(HeaderBytes& bytes, std::size_t nameBytes, ExrPart& part) {
    bool any = false;
    for (std::string name = bytes.Text(nameBytes, "attribute name"); !name.empty();
         name = bytes.Text(nameBytes, "attribute name")) {
        CheckAttribute(bytes, name, nameBytes, part);
        any = true;
    }
    if (any) CheckBlocks(bytes, part);
    return any;
}

}  // namespace

bool HasExrMagic(int fd, std::uint64_t fileBytes) {
    std::array<std::uint8_t, 4> magic{};
    return fileBytes >= magic.size() && pread(fd, magic.data(), magic.size(), 0) == 4 && magic == kMagic;
}

std::optional<ExrHeader> CheckExrHeader(int fd, std::uint64_t fileBytes, const std::string& label) {
    if (!HasExrMagic(fd, fileBytes)) return std::nullopt;
    HeaderBytes bytes(fd, fileBytes, label);
    bytes.Skip(kMagic.size());
    ExrHeader header;
    header.version = bytes.Word();
    const std::size_t nameBytes = (header.version & kLongNamesFlag) != 0 ? kLongNameBytes : kShortNameBytes;
    header.parts = 1;
    if ((header.version & kMultiPartFlag) == 0) {
        CheckPart(bytes, nameBytes, header.first);
        header.headerBytes = bytes.offset();
        return header;
    }
    header.parts = 0;
    for (ExrPart part; CheckPart(bytes, nameBytes, header.parts == 0 ? header.first : part); part = {}) {
        if (++header.parts == kMostParts) bytes.Refuse("its OpenEXR header declares more parts than zqhost reads");
    }
    header.headerBytes = bytes.offset();
    return header;
}

}  // namespace zqhost
