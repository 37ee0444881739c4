// The header of an OpenEXR file checked before OpenEXR reads it. OpenEXR takes each header
// attribute's declared size at its word and allocates it before reading the value: a file of a
// few hundred bytes that declares a string of 2 GB costs 2 GB. The check walks every attribute of
// every part without reading any value it need not, and refuses a file whose declared sizes the
// file cannot hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqhost {

// A channel of a part as its header lists it.
struct ExrChannel {
    std::string name;
    std::int32_t pixelType = 0;  // 0 unsigned int, 1 half, 2 float
    std::int32_t xSampling = 0;
    std::int32_t ySampling = 0;
};

// What the header says of a part's pixels.
struct ExrPart {
    std::vector<ExrChannel> channels;
    std::array<std::int32_t, 4> dataWindow{0, 0, -1, -1};  // x min, y min, x max, y max
    int compression = -1;                                  // OpenEXR's code
    std::uint32_t tileWidth = 0;                           // 0 for scanlines
    std::uint32_t tileHeight = 0;
    int tileLevels = 0;  // 0 one level, 1 mipmap, 2 ripmap
    int lineOrder = 0;   // 0 increasing y, 1 decreasing, 2 random
    bool deep = false;
    std::optional<std::string> capDate;
    std::vector<std::string> attributes;  // every attribute's name
};

struct ExrHeader {
    std::uint32_t version = 0;  // the version word with its flags
    int parts = 0;
    ExrPart first;
    std::uint64_t headerBytes = 0;  // where the table of block offsets begins
};

// True when the file `fd` (of `fileBytes` bytes) begins with OpenEXR's magic number.
bool HasExrMagic(int fd, std::uint64_t fileBytes);

// Checks the header of the OpenEXR file `fd` of `fileBytes` bytes: every attribute's name and
// type end within OpenEXR's name lengths, and its declared size is not negative and lies within
// the file, as do the strings of a string vector; a preview's pixels, a channel list and a value
// of a fixed-size type (box2i, compression, float, ...) are exactly their declared size, so that
// the walk reads the header as OpenEXR reads it; a block of each part's pixels (a tile, or the
// rows its compression codes together, at the part's full width) takes no more than 64 MiB, and
// a row no more than 4 MiB, as float samples. Throws FileError ("cannot read LABEL: ...")
// naming the first attribute that fails. Returns what the header says of the first part, or
// nothing for a file without OpenEXR's magic number.
std::optional<ExrHeader> CheckExrHeader(int fd, std::uint64_t fileBytes, const std::string& label);

}  // namespace zqhost
