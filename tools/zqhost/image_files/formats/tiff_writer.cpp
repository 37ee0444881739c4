// Uncompressed TIFF written without OpenImageIO: the header, the one image directory with the
// tags OpenImageIO writes for such a file (sizes, samples, strips, orientation, planar
// configuration, date, unassociated alpha, unsigned samples), the values that do not fit in it,
// then the strips one after another. Strips of about 8 KiB, as libtiff makes them.
#include "tools/zqhost/image_files/formats/tiff_writer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/formats/output_file.h"

namespace zqhost {

namespace {

constexpr std::uint64_t kStripBytes = 8192;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kAscii = 2;

// `type` decides which member holds the value: `text` for kAscii, `values` for the two others. The
// other member stays empty.
struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint32_t> values;  // SHORT or LONG values
    std::string text;                   // ASCII, without its NUL
};

// The size without padding. It decides where the value goes: up to 4 bytes fit in the entry
// itself, more goes after the directory. A 19-character date takes 20 bytes with its NUL, three
// SHORTs take 6.
std::uint64_t ValueBytes(const TiffEntry& entry) {
    if (entry.type == kAscii) return entry.text.size() + 1;
    return entry.values.size() * (entry.type == kShort ? 2 : 4);
}

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Takes 64 bits so that sizes and offsets pass without a cast, and keeps the low 32.
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value) {
    Put16(out, at, static_cast<std::uint32_t>(value & 0xFFFF));
    Put16(out, at + 2, static_cast<std::uint32_t>((value >> 16) & 0xFFFF));
}

// An entry's value at `at` in `out`.
void PutValue(const TiffEntry& entry, std::vector<std::uint8_t>& out, std::size_t at) {
    if (entry.type == kAscii) {
        std::copy(entry.text.begin(), entry.text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        out[at + entry.text.size()] = 0;
        return;
    }
    const std::size_t size = entry.type == kShort ? 2 : 4;
    for (std::size_t i = 0; i < entry.values.size(); ++i) {
        if (size == 2) {
            Put16(out, at + 2 * i, entry.values[i]);
        } else {
            Put32(out, at + 4 * i, entry.values[i]);
        }
    }
}

struct TiffLayout {
    int channels;
    std::uint64_t rowBytes;
    std::uint32_t rowsPerStrip;
    std::uint32_t strips;
};

// Needs a width and height of at least 1, which WritesTiff checks: an empty row would make the
// division below divide by zero. An 8-bit RGB picture of 100 x 100 has rows of 300 bytes, so 8192
// / 300 gives 27 rows per strip and 4 strips, the last with 19 rows.
TiffLayout LayoutOf(const Picture& shape, bool withAlpha) {
    TiffLayout layout{withAlpha ? 4 : 3, 0, 0, 0};
    layout.rowBytes = static_cast<std::uint64_t>(shape.width) * layout.channels * SampleBytes(shape.type);
    // A row longer than kStripBytes makes the quotient 0, which is raised to one row; a picture
    // smaller than one strip is held to its own height.
    layout.rowsPerStrip =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kStripBytes / layout.rowBytes, 1, shape.height));
    layout.strips = static_cast<std::uint32_t>((shape.height + layout.rowsPerStrip - 1) / layout.rowsPerStrip);
    return layout;
}

// The directory's entries in tag order, the strips' offsets counted from `pixelsAt`.
std::vector<TiffEntry> EntriesOf(const Picture& shape, const TiffLayout& layout, std::uint64_t pixelsAt) {
    const std::uint32_t bits = shape.type == SampleType::UInt8 ? 8 : 16;
    const auto perChannel = [&](std::uint32_t value) {
        return std::vector<std::uint32_t>(static_cast<std::size_t>(layout.channels), value);
    };
    std::vector<std::uint32_t> offsets(layout.strips);
    std::vector<std::uint32_t> counts(layout.strips);
    for (std::uint32_t strip = 0; strip < layout.strips; ++strip) {
        const std::uint64_t first = std::uint64_t{strip} * layout.rowsPerStrip;
        const std::uint64_t rows = std::min<std::uint64_t>(layout.rowsPerStrip, shape.height - first);
        offsets[strip] = static_cast<std::uint32_t>(pixelsAt + first * layout.rowBytes);
        counts[strip] = static_cast<std::uint32_t>(rows * layout.rowBytes);
    }
    std::vector<TiffEntry> entries{
        {256, kLong, {static_cast<std::uint32_t>(shape.width)}, {}},
        {257, kLong, {static_cast<std::uint32_t>(shape.height)}, {}},
        {258, kShort, perChannel(bits), {}},
        {259, kShort, {1}, {}},  // no compression
        {262, kShort, {2}, {}},  // RGB
        {273, kLong, offsets, {}},
        {274, kShort, {1}, {}},  // rows top-down, columns left to right
        {277, kShort, {static_cast<std::uint32_t>(layout.channels)}, {}},
        {278, kLong, {layout.rowsPerStrip}, {}},
        {279, kLong, counts, {}},
        {284, kShort, {1}, {}},  // samples interleaved
    };
    // TIFF wants ascending tags, so the order of these pushes matters: 306 and 338 fall between
    // 284 and 339.
    if (!shape.dateTime.empty()) entries.push_back({306, kAscii, {}, shape.dateTime});
    if (layout.channels == 4) entries.push_back({338, kShort, {2}, {}});  // unassociated alpha
    entries.push_back({339, kShort, perChannel(1), {}});                  // unsigned integers
    return entries;
}

// The bytes before the pixels: the header, the directory and the values that do not fit in it.
std::vector<std::uint8_t> HeadOf(const Picture& shape, const TiffLayout& layout) {
    // The date is written up to its first NUL, as a reader of the text gets it.
    Picture dated = ShapeOf(shape);
    dated.dateTime = dated.dateTime.substr(0, dated.dateTime.find('\0'));
    // This first pass only measures: the number of entries and the size of each value do not
    // depend on where the pixels start. Once headBytes is known, the entries are made again with
    // the real strip offsets.
    std::vector<TiffEntry> entries = EntriesOf(dated, layout, 0);
    // A 2-byte entry count, 12 bytes per entry and a 4-byte offset of the next directory, which
    // stays zero because there is none.
    const std::size_t directoryBytes = 2 + 12 * entries.size() + 4;
    std::uint64_t headBytes = 8 + directoryBytes;
    for (const TiffEntry& entry : entries) {
        // Padded to an even size so that the next value starts on an even offset, as TIFF
        // requires: 19 bytes take 20. The loop below must step valueAt by the same amount, or
        // values would overrun the head.
        if (ValueBytes(entry) > 4) headBytes += (ValueBytes(entry) + 1) & ~std::uint64_t{1};
    }
    entries = EntriesOf(dated, layout, headBytes);
    std::vector<std::uint8_t> head(static_cast<std::size_t>(headBytes), 0);
    head[0] = 'I';
    head[1] = 'I';
    Put16(head, 2, 42);
    Put32(head, 4, 8);
    Put16(head, 8, static_cast<std::uint32_t>(entries.size()));
    std::size_t valueAt = 8 + directoryBytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TiffEntry& entry = entries[i];
        const std::size_t at = 10 + 12 * i;
        Put16(head, at, entry.tag);
        Put16(head, at + 2, entry.type);
        Put32(head, at + 4, entry.type == kAscii ? entry.text.size() + 1 : entry.values.size());
        // A value shorter than the 4-byte field sits at its start, and the bytes after it keep the
        // zeros `head` was filled with.
        if (ValueBytes(entry) <= 4) {
            PutValue(entry, head, at + 8);
            continue;
        }
        Put32(head, at + 8, valueAt);
        PutValue(entry, head, valueAt);
        valueAt += (ValueBytes(entry) + 1) & ~std::uint64_t{1};
    }
    return head;
}

}  // namespace

bool IsTiffName(const std::string& fileName) {
    std::string extension = std::filesystem::path(fileName).extension().string();
    // tolower is undefined for most negative arguments, which a plain char can give, hence the
    // unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".tif" || extension == ".tiff";
}

bool WritesTiff(const std::string& formatOf, const Picture& shape, FileDepth depth) {
    if (!IsTiffName(formatOf) || shape.compression != "none") return false;
    const bool exact = (shape.type == SampleType::UInt8 && depth == FileDepth::UInt8) ||
                       (shape.type == SampleType::UInt16 && depth == FileDepth::UInt16);
    if (!exact || shape.width < 1 || shape.height < 1) return false;
    // Offsets are 32-bit: the pixels, and the directory's values before them, must end below 4 GiB.
    const std::uint64_t pixelBytes = static_cast<std::uint64_t>(shape.width) *
                                     static_cast<std::uint64_t>(shape.height) * 4 * SampleBytes(shape.type);
    // The 16 MiB added are room for the head. A full strip holds more than 4096 bytes, so below 4
    // GiB there are about a million strips at most; their offsets and counts take 8 bytes per
    // strip, some 8 MiB.
    return pixelBytes + (std::uint64_t{1} << 24) < std::numeric_limits<std::uint32_t>::max();
}

// The caller asks WritesTiff first, as the shape is not checked again here. The head goes out
// before the pixels because the strip offsets count from its size.
void WriteTiffRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, bool withAlpha,
                   const RowFiller& fill, WriteBuffers& buffers) {
    const std::string failure = "cannot write " + Quoted(formatOf) + ": ";
    const TiffLayout layout = LayoutOf(shape, withAlpha);
    OutputFile file(fileName, failure);
    const std::vector<std::uint8_t> head = HeadOf(shape, layout);
    file.Write(head.data(), head.size());
    // Bands are only the amount converted at a time and need not match the strips: strips lie back
    // to back, so what counts is that the rows go out in order and without gaps.
    const std::int32_t band = BandRows(kLargeBandBytes, static_cast<std::size_t>(layout.rowBytes), shape.height);
    for (std::int32_t first = 0; first < shape.height; first += band) {
        // The last band is cut to the rows that remain. The buffers are reused from band to band,
        // so `fill` has to overwrite all the rows it is given.
        Reshape(buffers.rows, shape.width, std::min(band, shape.height - first), shape.type);
        fill(first, buffers.rows);
        PictureToFileChannels(buffers.rows, layout.channels, buffers.samples);
        file.Write(buffers.samples.data(), buffers.samples.size());
    }
    file.Close();
}

}  // namespace zqhost
