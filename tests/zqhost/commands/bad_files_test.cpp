// Nothing silent, nothing lost: a hostile input (truncated, lying about its size, garbage where
// its compressed pixels should be, not an image at all) fails the run with exit 1 and one line
// naming the file; an output that is an input is refused before anything is read; a write the
// disk refuses fails the run. In every case nothing is written and earlier outputs are unchanged.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../png_chunks.h"
#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

// The exit code when a file is at fault: an input that cannot be read or is too large, or an
// output that cannot be written.
constexpr int kFileError = 1;
// The exit code when the command line is at fault, here an output that names an input.
constexpr int kUsageError = 2;
// Not a valid image, so a render that did replace the output is sure to change it.
const std::string kEarlier = "an earlier output\n";

std::string Text(const std::string& path) {
    const auto bytes = zqtest::FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The seed sets the samples, so the tests give plate and matte different seeds to keep the two
// pictures apart.
zqtest::Image8 Noise(int width, int height, std::uint32_t seed) {
    zqtest::Image8 image = zqtest::MakeImage8(width, height);
    zqtest::ByteStream bytes(seed);
    for (auto& sample : image.samples) sample = bytes.Next();
    return image;
}

// Writes `image` through OpenImageIO with `attributes` set on its spec ("tile" for 16x16 tiles).
void WriteWith(const std::string& path, const zqtest::Image8& image, const std::string& compression, bool tiled,
               const std::string& date = "") {
    auto output = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(output);
    OIIO::ImageSpec spec(image.width, image.height, image.channels, OIIO::TypeDesc::UINT8);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    if (!compression.empty()) spec.attribute("compression", compression);
    spec.attribute("tiff:RowsPerStrip", image.height);
    if (tiled) spec.tile_width = spec.tile_height = 16;
    if (!date.empty()) spec.attribute("DateTime", date);
    ASSERT_TRUE(output->open(path, spec));
    ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, image.samples.data()));
    ASSERT_TRUE(output->close());
}

// resize_file also lengthens a file, filling with zeros, so `bytes` must be below the present size
// for this to cut anything.
void Truncate(const std::string& path, std::uintmax_t bytes) { fs::resize_file(path, bytes); }

// Overwrites with noise every byte of a little-endian TIFF's strips or tiles, as its first
// directory lists them; its header and directory are kept, so that only the pixel data is garbage.
void GarbleTiffPixels(const std::string& path, std::uint32_t seed) {
    // The file is changed in memory and written back whole. Its size stays the same, so the
    // offsets in its directory stay true.
    std::vector<char> bytes = zqtest::FileBytes(path);
    ASSERT_GE(bytes.size(), 8u);
    // A little-endian TIFF begins with "II". The reader below takes the low byte first and would
    // misread the other byte order.
    ASSERT_EQ(bytes[0], 'I');
    // Reads `size` bytes, low byte first. vector::at throws on an offset past the end, so a wrong
    // directory ends the test rather than reading stray memory.
    const auto at = [&](std::size_t offset, int size) {
        std::uint32_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes.at(offset + i));
        return value;
    };
    // The values of entry `tag`: SHORT or LONG, inline when they fit in four bytes.
    const auto values = [&](std::uint16_t tag) {
        // Bytes 4 to 7 of the header hold the offset of the first directory: a 2-byte entry count,
        // then entries of 12 bytes with tag (2), type (2), count (4) and value or offset (4).
        const std::uint32_t directory = at(4, 4);
        std::vector<std::uint32_t> found;
        for (std::uint32_t entry = 0; entry < at(directory, 2); ++entry) {
            // Entry 2 starts 2 + 12 * 2 = 26 bytes into the directory.
            const std::size_t start = directory + 2 + 12 * std::size_t{entry};
            if (at(start, 2) != tag) continue;
            // Type 3 is SHORT, two bytes. Anything else is read as a four-byte LONG, so this suits
            // only tags of those two types.
            const int size = at(start + 2, 2) == 3 ? 2 : 4;
            const std::uint32_t count = at(start + 4, 4);
            // One LONG fits in the entry itself, at its byte 8. Six of them take 24 bytes, so the
            // entry then holds the offset of the list instead.
            const std::size_t first = count * size <= 4 ? start + 8 : at(start + 8, 4);
            for (std::uint32_t i = 0; i < count; ++i) found.push_back(at(first + i * size, size));
        }
        return found;
    };
    // Tag 324 lists the tile offsets and 325 their byte counts; 273 and 279 are the same for
    // strips. A tag that is absent gives an empty list, which is how a file in strips is told from
    // a tiled one.
    const bool tiled = !values(324).empty();
    const std::vector<std::uint32_t> offsets = values(tiled ? 324 : 273);
    const std::vector<std::uint32_t> counts = values(tiled ? 325 : 279);
    ASSERT_FALSE(offsets.empty());
    // Offsets and counts are paired by index below, so the two lists must be equally long.
    ASSERT_EQ(offsets.size(), counts.size());
    // One stream runs on through all the pieces, so they are not each filled from the start of the
    // same noise.
    zqtest::ByteStream noise(seed);
    for (std::size_t piece = 0; piece < offsets.size(); ++piece) {
        for (std::uint32_t i = 0; i < counts[piece]; ++i)
            bytes.at(offsets[piece] + i) = static_cast<char>(noise.Next());
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A TIFF of noise written with `compression`, in strips of `rowsPerStrip` rows or in 16x16 tiles
// (`rowsPerStrip` 0), its pixel data then garbled.
std::function<void(const std::string&)> GarbledTiff(const std::string& compression, int rowsPerStrip,
                                                    int channels = 4) {
    // Captures by value, because the returned function is called after the arguments of
    // GarbledTiff are gone.
    return [=](const std::string& path) {
        const zqtest::Image8 noise = Noise(64, 48, 5);
        auto output = OIIO::ImageOutput::create(path);
        ASSERT_TRUE(output);
        OIIO::ImageSpec spec(64, 48, channels, OIIO::TypeDesc::UINT8);
        // With three channels there is no channel 3 to mark as alpha.
        if (channels == 4) spec.alpha_channel = 3;
        spec.attribute("compression", compression);
        // At 48 rows, 48 per strip gives one strip, 8 gives six and 1 gives 48. Zero asks for
        // tiles, 4 across and 3 down for 64 x 48.
        if (rowsPerStrip > 0) spec.attribute("tiff:RowsPerStrip", rowsPerStrip);
        if (rowsPerStrip == 0) spec.tile_width = spec.tile_height = 16;
        std::vector<std::uint8_t> samples;
        for (std::size_t i = 0; i < noise.samples.size(); ++i) {
            // The noise has four samples to a pixel. With three channels the samples 3, 7, 11 and
            // so on are dropped, which leaves the packed layout write_image expects.
            if (static_cast<int>(i % 4) < channels) samples.push_back(noise.samples[i]);
        }
        ASSERT_TRUE(output->open(path, spec));
        ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, samples.data()));
        // The file must be closed before it is garbled, since its strips and directory are
        // complete on disk only then.
        ASSERT_TRUE(output->close());
        GarbleTiffPixels(path, 11);
    };
}

// A newline at the end adds no empty line: "a\n" gives one line and an empty text gives none, so a
// count of one means exactly one message.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

class ZqhostBadFiles : public ::testing::Test {
public:
    // Public, because the setup functions of the overlap table are not members and build their
    // paths through it.
    std::string At(const std::string& name) const { return *folder_ / name; }

protected:
    // A new, empty folder for the next case of a table.
    void Fresh() { folder_ = std::make_unique<zqtest::ScratchFolder>(); }
    void WriteInputs() {
        zqtest::WriteImage(At("plate.png"), Noise(64, 48, 1));
        zqtest::WriteImage(At("matte.png"), Noise(64, 48, 2));
    }
    // The render fails with `code` and one line of its own, containing `part`; the earlier output
    // is as it was and nothing else was written. With `mostKilobytes`, the run held no more memory
    // than that, as GNU time measures it (the test's own memory counts in what it could measure of
    // a process it starts itself).
    void ExpectRefused(const std::vector<std::string>& args, int code, const std::string& part,
                       const std::map<std::string, std::string>& environment = {}, long mostKilobytes = 0) {
        const auto before = folder_->Entries();
        const zqtest::ScratchFolder measures;
        const std::string peak = measures / "peak";
        std::vector<std::string> timed{"-q", "-f", "%M", "-o", peak, ZQHOST_PATH};
        timed.insert(timed.end(), args.begin(), args.end());
        const zqtest::ProgramResult result =
            mostKilobytes > 0 ? zqtest::RunProgram("/usr/bin/time", timed, folder_->path(), environment)
                              : zqtest::RunZqhost(args, folder_->path(), environment);
        EXPECT_EQ(result.exitCode, code) << result.err;
        const auto lines = Lines(result.err);
        EXPECT_EQ(lines.size(), 1u) << result.err;
        if (!lines.empty()) {
            EXPECT_EQ(lines.back().rfind("zqhost render: ", 0), 0u) << lines.back();
            EXPECT_NE(lines.back().find(part), std::string::npos) << lines.back();
        }
        EXPECT_EQ(folder_->Entries(), before);
        EXPECT_EQ(Text(At("out.png")), kEarlier);
        if (mostKilobytes > 0) {
            EXPECT_LT(std::stol("0" + Text(peak)), mostKilobytes);
            EXPECT_GT(std::stol("0" + Text(peak)), 0) << "no measure in " << peak;
        }
    }
    std::unique_ptr<zqtest::ScratchFolder> folder_ = std::make_unique<zqtest::ScratchFolder>();
};

// OpenEXR files written byte by byte (4 x 3 pixels, half RGBA, uncompressed scanlines), so that a
// header attribute can declare a size its file cannot hold, as hostile files do: OpenEXR allocates
// what a header declares before reading it. fuzz/exr_header_regressions.py writes the same files.
namespace exr {

constexpr std::int32_t kHuge = 0x7ffffff0;
constexpr int kWidth = 4;
constexpr int kHeight = 3;

void Put32(std::string& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift & 0xff));
}

std::string Attribute(const std::string& name, const std::string& type, const std::string& value,
                      std::optional<std::int32_t> declared = std::nullopt) {
    std::string bytes = name + '\0' + type + '\0';
    Put32(bytes, static_cast<std::uint32_t>(declared.value_or(static_cast<std::int32_t>(value.size()))));
    return bytes + value;
}

std::string Box() {
    std::string box;
    for (const int value : {0, 0, kWidth - 1, kHeight - 1}) Put32(box, static_cast<std::uint32_t>(value));
    return box;
}

std::string ChannelList() {
    std::string list;
    for (const char channel : std::string("ABGR")) {
        list += std::string(1, channel) + '\0';
        Put32(list, 1);  // half
        list += std::string(4, '\0');
        Put32(list, 1);
        Put32(list, 1);
    }
    return list + '\0';
}

std::string Float(float value) {
    std::string bytes;
    Put32(bytes, std::bit_cast<std::uint32_t>(value));
    return bytes;
}

// A valid file with `extra` (attributes) after the required ones, its channel list declaring
// `channelsDeclared` bytes when given.
std::string File(const std::string& extra, std::optional<std::int32_t> channelsDeclared = std::nullopt) {
    std::string header =
        Attribute("channels", "chlist", ChannelList(), channelsDeclared) +
        Attribute("compression", "compression", std::string(1, '\0')) + Attribute("dataWindow", "box2i", Box()) +
        Attribute("displayWindow", "box2i", Box()) + Attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
        Attribute("pixelAspectRatio", "float", Float(1)) + Attribute("screenWindowCenter", "v2f", Float(0) + Float(0)) +
        Attribute("screenWindowWidth", "float", Float(1)) + extra + '\0';
    std::string file = "\x76\x2f\x31\x01";
    Put32(file, 2);
    file += header;
    const std::size_t lineBytes = kWidth * 4 * 2;
    const std::size_t start = file.size() + 8 * kHeight;
    for (int y = 0; y < kHeight; ++y) {
        const std::uint64_t offset = start + static_cast<std::size_t>(y) * (8 + lineBytes);
        Put32(file, static_cast<std::uint32_t>(offset));
        Put32(file, static_cast<std::uint32_t>(offset >> 32));
    }
    for (int y = 0; y < kHeight; ++y) {
        Put32(file, static_cast<std::uint32_t>(y));
        Put32(file, lineBytes);
        for (int sample = 0; sample < kWidth * 4; ++sample) file += std::string("\x00\x3c", 2);  // half 1.0
    }
    return file;
}

std::string Strings(const std::vector<std::string>& strings, std::optional<std::int32_t> firstDeclared = {}) {
    std::string value;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        Put32(value, static_cast<std::uint32_t>(
                         i == 0 && firstDeclared ? *firstDeclared : static_cast<std::int32_t>(strings[i].size())));
        value += strings[i];
    }
    return value;
}

std::string Preview(std::uint32_t width, std::uint32_t height, std::size_t pixelBytes) {
    std::string value;
    Put32(value, width);
    Put32(value, height);
    return value + std::string(pixelBytes, '\0');
}

// Where the table of block offsets begins in the single-part file `bytes`: after its header.
std::size_t TableOffset(const std::vector<char>& bytes) {
    std::size_t at = 8;
    const auto text = [&] {
        const std::size_t start = at;
        while (bytes.at(at) != 0) ++at;
        ++at;
        return at - start - 1;
    };
    while (text() != 0) {
        text();
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
        at += 4 + size;
    }
    return at;
}

// A zip EXR of noise (zqhost codes its blocks itself) changed by `damage` (its bytes, where its
// table of offsets begins).
std::function<void(const std::string&)> DamagedZipExr(std::function<void(std::vector<char>&, std::size_t)> damage) {
    return [damage](const std::string& path) {
        WriteWith(path, Noise(64, 48, 6), "zip", false);
        std::vector<char> bytes = zqtest::FileBytes(path);
        damage(bytes, TableOffset(bytes));
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
}

// `file` with its data window `width` pixels wide.
std::string Wider(std::string file, std::uint32_t width) {
    const std::string key = std::string("dataWindow") + '\0' + "box2i" + '\0';
    const std::size_t at = file.find(key) + key.size() + 4 + 8;
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((width - 1) >> (8 * i) & 0xff);
    return file;
}

struct HeaderCase {
    const char* title;
    std::string file;
};

// Files whose header declares more than they hold, and the attributes they lie in, honest.
std::vector<HeaderCase> HostileHeaders() {
    return {
        {"an EXR whose string attribute declares 2 GB", File(Attribute("comments", "string", "keyed", kHuge))},
        {"an EXR whose string attribute declares a negative size", File(Attribute("comments", "string", "keyed", -5))},
        {"an EXR whose string vector declares 2 GB",
         File(Attribute("multiView", "stringvector", Strings({"left"}), kHuge))},
        {"an EXR whose string vector holds a string of 2 GB",
         File(Attribute("multiView", "stringvector", Strings({"left", "right"}, kHuge)))},
        {"an EXR whose preview declares 2 GB", File(Attribute("preview", "preview", Preview(2, 2, 16), kHuge))},
        {"an EXR whose preview declares 30000 x 30000 pixels in 16 bytes",
         File(Attribute("preview", "preview", Preview(30000, 30000, 16)))},
        {"an EXR whose attribute of an unknown type declares 2 GB",
         File(Attribute("zq:notes", "zqUnknownType", "opaque bytes", kHuge))},
        {"an EXR whose channel list declares 2 GB", File("", kHuge)},
        // OpenEXR reads these by their types whatever they declare, and the next attribute after.
        {"an EXR whose compression declares 49 bytes", File(Attribute("zq:level", "compression", "\x03", 49))},
        {"an EXR whose channel list ends before its size",
         File("", static_cast<std::int32_t>(ChannelList().size() + 8))},
        {"an EXR whose data window is 4 million pixels wide", Wider(File(""), 4'000'000)},
    };
}

std::vector<HeaderCase> HonestHeaders() {
    return {
        {"a string", File(Attribute("comments", "string", "keyed"))},
        {"an empty string", File(Attribute("comments", "string", ""))},
        {"a string vector", File(Attribute("multiView", "stringvector", Strings({"left", "", "right"})))},
        {"a preview", File(Attribute("preview", "preview", Preview(2, 2, 16)))},
        {"an attribute of an unknown type", File(Attribute("zq:notes", "zqUnknownType", "opaque bytes"))},
    };
}

}  // namespace exr

struct HostileFile {
    const char* title;
    const char* name;
    std::function<void(const std::string&)> make;
    long mostKilobytes = 0;  // the most memory the run may hold, when it is checked
};

using Bytes = std::vector<std::uint8_t>;

using zqtest::Joined;
using zqtest::PngChunk;

// A PNG of noise made into another by `change`, which is given the file's signature and header
// chunk (its first 33 bytes) and the chunks after them.
std::function<void(const std::string&)> ChangedPng(std::function<Bytes(const Bytes& head, const Bytes& rest)> change) {
    return [change](const std::string& path) {
        zqtest::WriteImage(path, Noise(64, 48, 3));
        const std::vector<char> file = zqtest::FileBytes(path);
        const Bytes whole(file.begin(), file.end());
        const Bytes bytes = change(Bytes(whole.begin(), whole.begin() + 33), Bytes(whole.begin() + 33, whole.end()));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
}

// PNGs broken in their chunks: zqhost's reader refuses each, and nothing else is handed it (the
// libpng of OpenImageIO's reader prints a line of its own, and allocates what a chunk declares).
std::vector<HostileFile> HostilePngChunks() {
    constexpr long kMostKilobytes = 100 * 1024;
    const Bytes comment{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x', 'x', 'x', 'x'};
    // Text naming a date: a file OpenImageIO reads, not zqhost.
    const Bytes date{'D', 'a', 't', 'e', 'T', 'i', 'm', 'e', 0, '2', '0', '0', '1'};
    return {
        {"a PNG whose text chunk declares 2 GB", "plate.png", ChangedPng([=](const Bytes& head, const Bytes&) {
             Bytes text = PngChunk("tEXt", Bytes(103, 'x'), 0x7FFFFFFF);
             text.resize(text.size() - 4);  // 152 bytes in all, no CRC
             return Joined({head, text});
         }),
         kMostKilobytes},
        {"a PNG whose header's CRC is wrong", "plate.png", ChangedPng([](const Bytes& head, const Bytes& rest) {
             Bytes bad = head;
             bad[30] ^= 0x01;
             return Joined({bad, rest});
         }),
         kMostKilobytes},
        {"a PNG with an invalid header", "plate.png", ChangedPng([](const Bytes& head, const Bytes& rest) {
             Bytes header(head.begin() + 16, head.begin() + 29);
             header[8] = 7;  // no such bit depth
             return Joined({Bytes(head.begin(), head.begin() + 8), PngChunk("IHDR", header), rest});
         }),
         kMostKilobytes},
        {"a PNG without pixel data", "plate.png", ChangedPng([](const Bytes& head, const Bytes&) {
             return Joined({head, PngChunk("IEND", {})});
         }),
         kMostKilobytes},
        {"a PNG whose signature's line ends were changed", "plate.png",
         ChangedPng([](const Bytes& head, const Bytes& rest) {
             Bytes changed = head;
             changed.erase(changed.begin() + 4);  // "\r\n" to "\n"
             return Joined({changed, rest});
         }),
         kMostKilobytes},
        {"a PNG cut after its signature", "plate.png",
         ChangedPng([](const Bytes& head, const Bytes&) { return Bytes(head.begin(), head.begin() + 8); }),
         kMostKilobytes},
        {"a PNG cut after its header", "plate.png", ChangedPng([](const Bytes& head, const Bytes&) { return head; }),
         kMostKilobytes},
        {"a PNG left to OpenImageIO with a bad CRC in its pixels", "plate.png",
         ChangedPng([=](const Bytes& head, const Bytes& rest) {
             Bytes bad = rest;
             bad[bad.size() - 13] ^= 0x01;  // the last byte of the CRC of the pixels, before IEND
             return Joined({head, PngChunk("tEXt", date), bad});
         }),
         kMostKilobytes},
        {"a PNG left to OpenImageIO whose end's CRC is wrong", "plate.png",
         ChangedPng([=](const Bytes& head, const Bytes& rest) {
             Bytes bad = rest;
             bad.back() ^= 0x01;
             return Joined({head, PngChunk("tEXt", date), bad});
         }),
         kMostKilobytes},
        {"a PNG left to OpenImageIO with garbage for its pixels", "plate.png",
         ChangedPng([=](const Bytes& head, const Bytes&) {
             zqtest::ByteStream noise(7);
             Bytes garbage(400);
             for (auto& byte : garbage) byte = noise.Next();
             garbage[0] = 0x78;  // a zlib header, then noise
             garbage[1] = 0x9C;
             return Joined({head, PngChunk("tEXt", date), PngChunk("IDAT", garbage), PngChunk("IEND", {})});
         }),
         kMostKilobytes},
        // Left to OpenImageIO, and refused by its size before its pixels are decoded.
        {"an interlaced PNG of 60000 x 60000 pixels in 200 bytes", "plate.png",
         ChangedPng([](const Bytes& head, const Bytes&) {
             const Bytes header{0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 0, 0, 0, 1};  // grey, interlaced
             const Bytes zeros{0x78, 0x9C, 0xED, 0xC1, 0x01, 0x0D, 0x00, 0x00, 0x00, 0xC2, 0xA0, 0xF7, 0x4F, 0x6D,
                               0x0E, 0x37, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
             return Joined({Bytes(head.begin(), head.begin() + 8), PngChunk("IHDR", header), PngChunk("IDAT", zeros),
                            PngChunk("IEND", {})});
         })},
        {"a PNG left to OpenImageIO whose chunk after the pixels declares 2 GB", "plate.png",
         ChangedPng([=](const Bytes& head, const Bytes& rest) {
             return Joined({head, PngChunk("tEXt", date), Bytes(rest.begin(), rest.end() - 12),
                            PngChunk("tEXt", comment, 0x7FFFFFFF)});
         }),
         kMostKilobytes},
    };
}

std::vector<HostileFile> HostileFiles() {
    const auto png = [](const std::string& path) { zqtest::WriteImage(path, Noise(64, 48, 3)); };
    const auto cutPng = [png](double kept) {
        return [png, kept](const std::string& path) {
            png(path);
            Truncate(path, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(path)) * kept));
        };
    };
    std::vector<HostileFile> files{
        {"zero bytes", "plate.png", [](const std::string& path) { WriteText(path, ""); }},
        {"a text file named as an image", "plate.png", [](const std::string& path) { WriteText(path, "hello\n"); }},
        {"a PNG cut inside its header", "plate.png", cutPng(0.02)},
        {"a PNG cut inside its pixels", "plate.png", cutPng(0.5)},
        {"a PNG cut just before its end", "plate.png", cutPng(0.98)},
        {"an EXR cut inside its pixels", "plate.exr",
         [](const std::string& path) {
             WriteWith(path, Noise(64, 48, 4), "none", false);
             Truncate(path, fs::file_size(path) / 2);
         }},
        {"a plain TIFF cut inside its pixels (directory first)", "plate.tif",
         [](const std::string& path) { zqtest::WritePlainTiff(path, 64, 48, 160, 160 + 64 * 48 * 3 / 2); }},
        {"a plain TIFF whose strip lies past its end", "plate.tif",
         [](const std::string& path) { zqtest::WritePlainTiff(path, 64, 48, 100'000, 160 + 64 * 48 * 3); }},
        {"a small plain TIFF declaring 16000 x 16000 pixels", "plate.tif",
         [](const std::string& path) { zqtest::WritePlainTiff(path, 16000, 16000, 160, 180'000); }},
        // Garbage where the compressed pixels should be, the directory intact.
        {"an LZW TIFF of garbage in one strip", "plate.tif", GarbledTiff("lzw", 48)},
        {"an LZW TIFF of garbage in strips of 8 rows", "plate.tif", GarbledTiff("lzw", 8)},
        {"a deflate TIFF of garbage in one strip", "plate.tif", GarbledTiff("zip", 48)},
        {"a deflate TIFF of garbage in strips of 8 rows", "plate.tif", GarbledTiff("zip", 8)},
        {"a deflate TIFF of garbage in strips of one row", "plate.tif", GarbledTiff("zip", 1)},
        {"a deflate TIFF of garbage in tiles", "plate.tif", GarbledTiff("zip", 0)},
        {"an LZW TIFF of garbage in tiles", "plate.tif", GarbledTiff("lzw", 0)},
        {"a JPEG TIFF of garbage", "plate.tif", GarbledTiff("jpeg", 16, 3)},
    };
    // Zip EXR, whose blocks zqhost reads by its table of offsets and inflates itself.
    files.push_back(
        {"a zip EXR cut inside its pixels", "plate.exr",
         exr::DamagedZipExr([](std::vector<char>& bytes, std::size_t) { bytes.resize(bytes.size() / 2); })});
    files.push_back(
        {"a zip EXR whose table of blocks points past its end", "plate.exr",
         exr::DamagedZipExr([](std::vector<char>& bytes, std::size_t table) { bytes.at(table + 5) = 0x40; })});
    files.push_back({"a zip EXR whose table of blocks points inside its header", "plate.exr",
                     exr::DamagedZipExr([](std::vector<char>& bytes, std::size_t table) {
                         for (int i = 0; i < 8; ++i) bytes.at(table + 8 + i) = i == 0 ? 8 : 0;
                     })});
    files.push_back({"a zip EXR of garbage in its blocks", "plate.exr",
                     exr::DamagedZipExr([](std::vector<char>& bytes, std::size_t table) {
                         zqtest::ByteStream noise(9);
                         // Every byte after the first block's row and size, later blocks' included.
                         std::size_t first = 0;
                         for (int i = 7; i >= 0; --i)
                             first = first << 8 | static_cast<std::uint8_t>(bytes.at(table + i));
                         for (std::size_t i = first + 8; i < bytes.size(); ++i)
                             bytes[i] = static_cast<char>(noise.Next());
                     })});
    // OpenEXR headers declaring sizes their files cannot hold: refused before OpenEXR allocates them.
    for (const exr::HeaderCase& header : exr::HostileHeaders()) {
        files.push_back(
            {header.title, "plate.exr", [file = header.file](const std::string& path) { WriteText(path, file); }});
    }
    return files;
}

// Every hostile file, those above and the PNGs broken in their chunks.
std::vector<HostileFile> AllHostileFiles() {
    std::vector<HostileFile> files = HostileFiles();
    for (HostileFile& png : HostilePngChunks()) files.push_back(std::move(png));
    return files;
}

TEST_F(ZqhostBadFiles, AHostilePlateOrMatteFailsTheRunNamingItAndWritesNothing) {
    for (const HostileFile& hostile : AllHostileFiles()) {
        for (const bool asMatte : {false, true}) {
            SCOPED_TRACE(std::string(hostile.title) + (asMatte ? " as the matte" : " as the plate"));
            Fresh();
            WriteInputs();
            const std::string bad = At(std::string(asMatte ? "m-" : "p-") + hostile.name);
            hostile.make(bad);
            WriteText(At("out.png"), kEarlier);
            ExpectRefused({"render", asMatte ? At("plate.png") : bad, "--matte", asMatte ? bad : At("matte.png"), "-o",
                           At("out.png")},
                          kFileError, "cannot read '" + bad + "'", {}, hostile.mostKilobytes);
        }
    }
}

// The peak resident memory of zqhost run with `args` in `folder`, in KiB: measured in a child of
// this process that runs it and reads the usage of its own children, so that no earlier run counts.
long PeakKibOfZqhost(const std::vector<std::string>& args, const fs::path& folder) {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        zqtest::RunZqhost(args, folder);
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        const long kib = usage.ru_maxrss;
        _exit(write(channel[1], &kib, sizeof kib) == sizeof kib ? 0 : 1);
    }
    close(channel[1]);
    long kib = -1;
    if (child < 0 || read(channel[0], &kib, sizeof kib) != sizeof kib) kib = -1;
    close(channel[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return kib;
}

// An OpenEXR header declaring gigabytes it does not hold costs no more than a small file does.
TEST_F(ZqhostBadFiles, AnExrHeaderDeclaringGigabytesIsRefusedInLittleMemory) {
    WriteInputs();
    for (const exr::HeaderCase& header : exr::HostileHeaders()) {
        SCOPED_TRACE(header.title);
        WriteText(At("plate.exr"), header.file);
        const long kib = PeakKibOfZqhost({"render", At("plate.exr"), "--matte", At("matte.png"), "-o", At("out.png")},
                                         folder_->path());
        ASSERT_GT(kib, 0);
        EXPECT_LT(kib, 100 * 1024);
    }
}

// The attributes those files lie in, with their true sizes, are read as OpenEXR writes them.
TEST_F(ZqhostBadFiles, ExrHeaderAttributesOfTheirTrueSizesAreRead) {
    WriteInputs();
    for (const exr::HeaderCase& header : exr::HonestHeaders()) {
        SCOPED_TRACE(header.title);
        WriteText(At("plate.exr"), header.file);
        const auto result = zqtest::RunZqhost(
            {"render", At("plate.exr"), "--matte", At("matte.png"), "-o", At("out.png")}, folder_->path());
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

TEST_F(ZqhostBadFiles, APictureAboveMaxPixelsIsRefusedByName) {
    WriteInputs();
    WriteText(At("out.png"), kEarlier);
    ExpectRefused({"render", At("plate.png"), "--matte", At("matte.png"), "-o", At("out.png"), "--max-pixels", "40x40"},
                  kFileError, "png': it declares 64 x 48 pixels, more than --max-pixels 1600");
    // A side above the limit as well: libpng, whose limits on the sides follow it, refuses the
    // header, in the same words.
    ExpectRefused({"render", At("plate.png"), "--matte", At("matte.png"), "-o", At("out.png"), "--max-pixels", "50"},
                  kFileError, "png': it declares 64 x 48 pixels, more than --max-pixels 50");
}

// Tiled TIFF and EXR are read tile by tile and key exactly like the same picture in scanlines.
TEST_F(ZqhostBadFiles, TiledPlatesAndMattesKeyLikeScanlineOnes) {
    const zqtest::Image8 plate = Noise(40, 36, 8);
    const zqtest::Image8 matte = Noise(40, 36, 9);
    for (const char* extension : {"tif", "exr"}) {
        SCOPED_TRACE(extension);
        const std::string e = extension;
        // Outputs carry the plate's date, which OpenImageIO writes as the time of writing unless it
        // is given one: both plates are given the same.
        const std::string date = "2026:12:01 10:00:00";
        WriteWith(At("plate-lines." + e), plate, "", false, date);
        WriteWith(At("matte-lines." + e), matte, "", false);
        WriteWith(At("plate-tiles." + e), plate, "", true, date);
        WriteWith(At("matte-tiles." + e), matte, "", true);
        for (const char* kind : {"lines", "tiles"}) {
            const std::string k = kind;
            const auto result = zqtest::RunZqhost({"render", At("plate-" + k + "." + e), "--matte",
                                                   At("matte-" + k + "." + e), "-o", At("out-" + k + "." + e)},
                                                  folder_->path());
            ASSERT_EQ(result.exitCode, 0) << result.err;
        }
        EXPECT_EQ(zqtest::FileBytes(At("out-lines." + e)), zqtest::FileBytes(At("out-tiles." + e)));
    }
}

// An output that is an input, under its own name, through a link, as a hard link, or as a frame
// of a sequence, is refused before anything is read.
TEST_F(ZqhostBadFiles, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsRead) {
    // `setup` runs once the usual inputs exist and adds the link or the frames its case needs.
    // `part` is the text the message must contain.
    struct Overlap {
        const char* title;
        std::function<void(const ZqhostBadFiles&)> setup;
        std::vector<std::string> args;  // "@" for the folder
        std::string part;
    };
    // The folder is new for each case and unknown when the table is built, so paths are written
    // with "@" and expanded in the loop.
    const std::vector<Overlap> overlaps{
        {"the plate",
         [](const auto&) {},
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/plate.png"},
         "OUTPUT '@/plate.png' is the plate '@/plate.png'"},
        {"the matte, by another spelling",
         [](const auto&) {},
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/./matte.png"},
         "is the matte '@/matte.png'"},
        {"a link to the plate",
         [](const auto& t) { fs::create_symlink(t.At("plate.png"), t.At("link.png")); },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/link.png"},
         "is the plate"},
        {"a hard link of the matte",
         [](const auto& t) { fs::create_hard_link(t.At("matte.png"), t.At("hard.png")); },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/hard.png"},
         "is the matte"},
        {"a sequence meeting the plate's",
         [](const auto& t) {
             // The copies hold the same bytes but are separate files, so what makes the output
             // clash is being the same file as a plate frame, not having equal contents.
             for (const char* name : {"plate.0001.png", "plate.0002.png", "matte.0001.png", "matte.0002.png"}) {
                 fs::copy_file(t.At("plate.png"), t.At(name));
             }
         },
         {"@/plate.%04d.png", "--matte", "@/matte.%04d.png", "-o", "@/plate.%04d.png"},
         "OUTPUT '@/plate.0001.png' is the plate"},
    };
    for (const Overlap& overlap : overlaps) {
        SCOPED_TRACE(overlap.title);
        Fresh();
        WriteInputs();
        // Not the output of these cases. It is there because ExpectRefused reads it.
        WriteText(At("out.png"), kEarlier);
        overlap.setup(*this);
        // Read after the setup and before the run. The output here is an input, and overwriting it
        // would leave the folder's names unchanged, so only the bytes can show it.
        const auto plate = zqtest::FileBytes(At("plate.png"));
        const auto matte = zqtest::FileBytes(At("matte.png"));
        std::vector<std::string> args{"render"};
        // Replaces each '@' with the folder's path and copies the rest, so "--matte" passes
        // through unchanged.
        const auto expand = [&](const std::string& text) {
            std::string out;
            for (const char c : text) out += c == '@' ? folder_->path().string() : std::string(1, c);
            return out;
        };
        for (const auto& arg : overlap.args) args.push_back(expand(arg));
        // The expected text names paths too, so it goes through the same expansion as the
        // arguments.
        ExpectRefused(args, kUsageError, expand(overlap.part));
        EXPECT_EQ(zqtest::FileBytes(At("plate.png")), plate);
        EXPECT_EQ(zqtest::FileBytes(At("matte.png")), matte);
    }
}

TEST_F(ZqhostBadFiles, ValidateRefusesADigestThatIsItsModule) {
    // Works on a copy, so a digest written over its module would not spoil the one the other tests
    // load.
    fs::copy_file(ZQ_MODULE_PATH, At("module.zqx"));
    const auto module = zqtest::FileBytes(At("module.zqx"));
    const auto result =
        zqtest::RunZqhost({"validate", "--digest", At("module.zqx"), At("module.zqx")}, folder_->path());
    EXPECT_EQ(result.exitCode, kUsageError) << result.err;
    EXPECT_NE(result.err.find("is the module"), std::string::npos) << result.err;
    EXPECT_EQ(zqtest::FileBytes(At("module.zqx")), module);
}

// Replacing an output keeps its permissions.
TEST_F(ZqhostBadFiles, AReplacedOutputKeepsItsMode) {
    WriteInputs();
    WriteText(At("out.png"), kEarlier);
    // Narrower than the mode a new file usually gets, so a replacement that did not take over the
    // old mode would show.
    ASSERT_EQ(chmod(At("out.png").c_str(), 0600), 0);
    const auto result = zqtest::RunZqhost({"render", At("plate.png"), "--matte", At("matte.png"), "-o", At("out.png")},
                                          folder_->path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(stat(At("out.png").c_str(), &status), 0);
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Shows that the output really was replaced. Without this, a run that left the file alone
    // would pass the check of its mode.
    EXPECT_NE(Text(At("out.png")), kEarlier);
}

// A sequence written where each write may fail: the disk full or failing on the first write of a
// frame, part-way through one, or when the frames are synced. The run fails naming the output,
// and the earlier frames stay as they were.
TEST_F(ZqhostBadFiles, AWriteTheDiskRefusesFailsTheRunAndKeepsEarlierOutputs) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    // The inputs are written once and shared by all 3 x 2 x 3 = 18 runs below.
    for (int frame = 1; frame <= 3; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "p.%04d.png", frame);
        zqtest::WriteImage(At(name), Noise(64, 48, static_cast<std::uint32_t>(frame)));
    }
    zqtest::WriteImage(At("matte.png"), Noise(64, 48, 9));
    for (const char* extension : {"png", "tga", "exr"}) {
        for (const char* error : {"ENOSPC", "EIO"}) {
            for (const char* at : {"1", "2", "4"}) {
                SCOPED_TRACE(std::string(extension) + " " + error + " at write " + at);
                const std::string e = extension;
                std::vector<std::string> earlier;
                // Written again for each run, so a failure in one does not carry over to the next.
                for (int frame = 1; frame <= 3; ++frame) {
                    // One digit after "000" matches %04d only for frames 1 to 9.
                    earlier.push_back(At("out.000" + std::to_string(frame) + "." + e));
                    WriteText(earlier.back(), kEarlier);
                }
                // Taken after the earlier outputs are in place. It also lists those of the
                // extensions already tried, which must stay as well.
                const auto before = folder_->Entries();
                const auto result = zqtest::RunZqhost(
                    {"render", At("p.%04d.png"), "--matte", At("matte.png"), "-o", At("out.%04d." + e), "-j", "1"},
                    folder_->path(),
                    {{"LD_PRELOAD", ZQ_WRITE_FAULTS_PATH}, {"ZQ_FAULT_AT", at}, {"ZQ_FAULT_ERRNO", error}});
                EXPECT_EQ(result.exitCode, kFileError) << result.err;
                const auto lines = Lines(result.err);
                // An ASSERT, because lines[0] is read next.
                ASSERT_EQ(lines.size(), 1u) << result.err;
                // The expected text stops before the last digit of the frame, since which frame is
                // named depends on where the write failed.
                EXPECT_EQ(lines[0].rfind("zqhost render: cannot write '" + At("out.000"), 0), 0u) << lines[0];
                EXPECT_EQ(folder_->Entries(), before);
                for (const auto& name : earlier) EXPECT_EQ(Text(name), kEarlier) << name;
            }
        }
    }
}

// A real full disk: a small tmpfs, where this test may mount one (as root), else skipped.
TEST_F(ZqhostBadFiles, AFullDiskFailsTheRunAndKeepsEarlierOutputs) {
    const std::string disk = At("disk");
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    for (int frame = 1; frame <= 4; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "p.%04d.png", frame);
        zqtest::WriteImage(At(name), Noise(200, 150, static_cast<std::uint32_t>(frame)));
    }
    zqtest::WriteImage(At("matte.png"), Noise(200, 150, 9));
    for (const char* extension : {"png", "tga"}) {
        SCOPED_TRACE(extension);
        std::vector<std::string> earlier;
        for (int frame = 1; frame <= 4; ++frame) {
            earlier.push_back(disk + "/out.000" + std::to_string(frame) + "." + extension);
            WriteText(earlier.back(), kEarlier);
        }
        std::vector<std::string> before;
        for (const auto& entry : fs::directory_iterator(disk)) before.push_back(entry.path().string());
        std::sort(before.begin(), before.end());
        const auto result = zqtest::RunZqhost(
            {"render", At("p.%04d.png"), "--matte", At("matte.png"), "-o", disk + "/out.%04d." + extension},
            folder_->path());
        EXPECT_EQ(result.exitCode, kFileError) << result.err;
        const auto lines = Lines(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(disk)) left.push_back(entry.path().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, before);
        for (const auto& name : earlier) EXPECT_EQ(Text(name), kEarlier) << name;
    }
    // A movie, its ProRes frames coded on several encoders at once and written by whichever
    // finished the frame due.
    const std::string movie = disk + "/out.mov";
    WriteText(movie, kEarlier);
    const auto result = zqtest::RunZqhost({"render", At("p.%04d.png"), "--matte", At("matte.png"), "-o", movie},
                                          folder_->path());
    EXPECT_EQ(result.exitCode, kFileError) << result.err;
    const auto lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("zqhost render: cannot write '" + movie + "': No space left on device", 0), 0u)
        << lines[0];
    EXPECT_EQ(Text(movie), kEarlier);
}

}  // namespace
