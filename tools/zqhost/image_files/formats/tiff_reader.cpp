// Plain TIFF read without OpenImageIO: classic TIFF of either byte order, its first image only,
// uncompressed 8- or 16-bit RGB or RGBA with straight alpha, interleaved, in strips. Every tag of
// the header must be one known not to change the pixels, every value plain, and every offset and
// count inside the file before a pixel is read; any other file is left to OpenImageIO, which
// reports its own errors for bad ones.
#include "tools/zqhost/image_files/formats/tiff_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/regular_file.h"

namespace zqhost {

namespace {

enum TiffTag : std::uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kFillOrder = 266,
    kStripOffsets = 273,
    kOrientation = 274,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kPlanarConfig = 284,
    kDateTime = 306,
    kPredictor = 317,
    kExtraSamples = 338,
    kSampleFormat = 339,
};

enum TiffType : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

constexpr std::uint8_t TypeBit(TiffType type) { return static_cast<std::uint8_t>(1u << type); }
constexpr std::uint8_t kText = TypeBit(kAscii);
constexpr std::uint8_t kShorts = TypeBit(kShort);
constexpr std::uint8_t kLongs = TypeBit(kLong);
constexpr std::uint8_t kIntegers = kShorts | kLongs;
constexpr std::uint8_t kRationals = TypeBit(kRational);

// A tag a taken file may hold, the types its value may have, and the count it must have (0: any,
// or checked with the image's other tags).
struct TagRule {
    std::uint16_t tag;
    std::uint8_t types;
    std::uint32_t count;
};

// Tags of the image's layout, and tags that describe the file without changing its pixels
// (subfile kind, names, resolution, dates, page number). Anything else, colour profiles and
// colour maps, gamma, transfer functions, positions, embedded metadata blocks and tags not known
// at all, leaves the file to OpenImageIO. Sorted by tag.
constexpr TagRule kTagRules[] = {
    {254, kLongs, 1},                  // NewSubfileType
    {255, kShorts, 1},                 // SubfileType
    {kImageWidth, kIntegers, 1},       //
    {kImageLength, kIntegers, 1},      //
    {kBitsPerSample, kShorts, 0},      //
    {kCompression, kShorts, 1},        //
    {kPhotometric, kShorts, 1},        //
    {kFillOrder, kShorts, 1},          //
    {269, kText, 0},                   // DocumentName
    {270, kText, 0},                   // ImageDescription
    {271, kText, 0},                   // Make
    {272, kText, 0},                   // Model
    {kStripOffsets, kIntegers, 0},     //
    {kOrientation, kShorts, 1},        //
    {kSamplesPerPixel, kShorts, 1},    //
    {kRowsPerStrip, kIntegers, 1},     //
    {kStripByteCounts, kIntegers, 0},  //
    {282, kRationals, 1},              // XResolution
    {283, kRationals, 1},              // YResolution
    {kPlanarConfig, kShorts, 1},       //
    {285, kText, 0},                   // PageName
    {296, kShorts, 1},                 // ResolutionUnit
    {297, kShorts, 2},                 // PageNumber
    {305, kText, 0},                   // Software
    {kDateTime, kText, 0},             //
    {315, kText, 0},                   // Artist
    {316, kText, 0},                   // HostComputer
    {kPredictor, kShorts, 1},          //
    {kExtraSamples, kShorts, 1},       //
    {kSampleFormat, kShorts, 0},       //
    {33432, kText, 0},                 // Copyright
};

// The longest date text taken; a longer one is not a date.
constexpr std::uint32_t kMaxDateBytes = 1024;
constexpr int kEndOfFile = -1;
constexpr std::uint16_t kUnassociatedAlpha = 2;

const TagRule* RuleOf(std::uint16_t tag) {
    for (const TagRule& rule : kTagRules) {
        if (rule.tag == tag) return &rule;
    }
    return nullptr;
}

std::uint64_t TypeBytes(std::uint16_t type) {
    switch (type) {
        case kShort:
            return 2;
        case kLong:
            return 4;
        case kRational:
            return 8;
        default:
            return 1;
    }
}

// Closes the file it holds when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads `bytes` bytes at `offset` whole: 0, the errno of a failure, or kEndOfFile.
int ReadFully(int fd, std::uint8_t* out, std::uint64_t bytes, std::uint64_t offset) {
    while (bytes > 0) {
        const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30));
        const ssize_t got = pread(fd, out, asked, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return kEndOfFile;
        out += got;
        bytes -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

struct IfdEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint8_t field[4];  // the value when it fits, else its offset
};

// The file's bytes in its own byte order, every read checked against its size.
class TiffBytes {
public:
    TiffBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    void SetBigEndian(bool big) { bigEndian_ = big; }
    bool bigEndian() const { return bigEndian_; }
    std::uint64_t size() const { return size_; }

    bool Read(std::uint64_t offset, std::uint64_t bytes, std::vector<std::uint8_t>& out) const {
        if (offset > size_ || bytes > size_ - offset) return false;
        out.resize(static_cast<std::size_t>(bytes));
        return ReadFully(fd_, out.data(), bytes, offset) == 0;
    }
    std::uint16_t U16(const std::uint8_t* p) const {
        return static_cast<std::uint16_t>(bigEndian_ ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
    }
    std::uint32_t U32(const std::uint8_t* p) const {
        const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
        return bigEndian_ ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3 : (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
    }
    std::uint64_t ValueBytes(const IfdEntry& entry) const { return entry.count * TypeBytes(entry.type); }
    // The bytes of the entry's value, from its field or from the file.
    bool ValueOf(const IfdEntry& entry, std::vector<std::uint8_t>& out) const {
        const std::uint64_t bytes = ValueBytes(entry);
        if (bytes > sizeof entry.field) return Read(U32(entry.field), bytes, out);
        out.assign(entry.field, entry.field + bytes);
        return true;
    }

private:
    int fd_;
    std::uint64_t size_;
    bool bigEndian_ = false;
};

// What reading a taken file needs.
struct TiffLayout {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int channels = 0;
    SampleType type = SampleType::UInt8;
    bool bigEndian = false;
    std::uint64_t rowBytes = 0;
    std::uint32_t rowsPerStrip = 0;
    std::vector<std::uint64_t> stripOffsets;
    std::string dateTime;
    // Why a file this reader takes cannot be read (its pixels cannot all be in it), or empty.
    std::string broken;
};

// The first IFD's entries, when they lie in the file, are known tags in ascending order, and
// each has a type and count its tag allows with its value inside the file.
std::optional<std::vector<IfdEntry>> ReadEntries(TiffBytes& file) {
    std::vector<std::uint8_t> bytes;
    if (!file.Read(0, 8, bytes)) return std::nullopt;
    if (std::memcmp(bytes.data(), "II*\0", 4) == 0) {
        file.SetBigEndian(false);
    } else if (std::memcmp(bytes.data(), "MM\0*", 4) == 0) {
        file.SetBigEndian(true);
    } else {
        return std::nullopt;
    }
    const std::uint64_t ifd = file.U32(bytes.data() + 4);
    if (!file.Read(ifd, 2, bytes)) return std::nullopt;
    const std::uint16_t count = file.U16(bytes.data());
    if (count == 0 || !file.Read(ifd + 2, std::uint64_t{12} * count + 4, bytes)) return std::nullopt;
    std::vector<IfdEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* raw = bytes.data() + 12 * i;
        IfdEntry& entry = entries[i];
        entry = {file.U16(raw), file.U16(raw + 2), file.U32(raw + 4), {raw[8], raw[9], raw[10], raw[11]}};
        const TagRule* rule = RuleOf(entry.tag);
        if (rule == nullptr || entry.type >= 8 || (rule->types & (1u << entry.type)) == 0) return std::nullopt;
        if (entry.count == 0 || (rule->count != 0 && entry.count != rule->count)) return std::nullopt;
        if (i > 0 && entry.tag <= entries[i - 1].tag) return std::nullopt;
        const std::uint64_t valueBytes = file.ValueBytes(entry);
        const std::uint64_t offset = file.U32(entry.field);
        if (valueBytes > 4 && (offset > file.size() || valueBytes > file.size() - offset)) return std::nullopt;
    }
    return entries;
}

const IfdEntry* Find(const std::vector<IfdEntry>& entries, std::uint16_t tag) {
    for (const IfdEntry& entry : entries) {
        if (entry.tag == tag) return &entry;
    }
    return nullptr;
}

// The integer values of the entry `tag` (SHORT or LONG), none when it is absent.
bool IntegersOf(const TiffBytes& file, const std::vector<IfdEntry>& entries, std::uint16_t tag,
                std::vector<std::uint32_t>& values) {
    values.clear();
    const IfdEntry* entry = Find(entries, tag);
    if (entry == nullptr) return true;
    std::vector<std::uint8_t> bytes;
    if (!file.ValueOf(*entry, bytes)) return false;
    values.resize(entry->count);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = entry->type == kShort ? file.U16(bytes.data() + 2 * i) : file.U32(bytes.data() + 4 * i);
    }
    return true;
}

// The single value of `tag`, `absent` when the file has none.
std::optional<std::uint32_t> SingleOf(const TiffBytes& file, const std::vector<IfdEntry>& entries, std::uint16_t tag,
                                      std::uint32_t absent) {
    std::vector<std::uint32_t> values;
    if (!IntegersOf(file, entries, tag, values) || values.size() > 1) return std::nullopt;
    return values.empty() ? absent : values[0];
}

// True when `tag` holds one value or one per channel, every one `wanted`; an absent tag counts
// as `absent`.
bool EveryChannelIs(const TiffBytes& file, const std::vector<IfdEntry>& entries, std::uint16_t tag,
                    std::uint32_t channels, std::uint32_t wanted, std::uint32_t absent) {
    std::vector<std::uint32_t> values;
    if (!IntegersOf(file, entries, tag, values)) return false;
    if (values.empty()) return wanted == absent;
    if (values.size() != 1 && values.size() != channels) return false;
    return std::all_of(values.begin(), values.end(), [&](std::uint32_t value) { return value == wanted; });
}

// True when every tag that could change how the samples are stored or meant has its plain value.
bool HasPlainSamples(const TiffBytes& file, const std::vector<IfdEntry>& entries, std::uint32_t channels) {
    constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
    constexpr std::uint16_t kPlainWhenAbsent[] = {kCompression, kFillOrder, kPlanarConfig, kOrientation, kPredictor};
    for (const std::uint16_t tag : kPlainWhenAbsent) {
        const auto value = SingleOf(file, entries, tag, 1);
        if (!value || *value != 1) return false;
    }
    const auto photometric = SingleOf(file, entries, kPhotometric, kAbsent);
    if (!photometric || *photometric != 2) return false;
    const auto extra = SingleOf(file, entries, kExtraSamples, kAbsent);
    if (!extra || *extra != (channels == 4 ? kUnassociatedAlpha : kAbsent)) return false;
    return EveryChannelIs(file, entries, kSampleFormat, channels, 1, 1);
}

// The date's text up to its first NUL, or empty.
bool DateTimeOf(const TiffBytes& file, const std::vector<IfdEntry>& entries, std::string& text) {
    text.clear();
    const IfdEntry* entry = Find(entries, kDateTime);
    if (entry == nullptr) return true;
    std::vector<std::uint8_t> bytes;
    if (entry->count > kMaxDateBytes || !file.ValueOf(*entry, bytes)) return false;
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    text.assign(bytes.begin(), end);
    return true;
}

// The strips' offsets, when there is one per RowsPerStrip rows and each strip's byte count covers
// its rows and lies inside the file.
bool ReadStrips(const TiffBytes& file, const std::vector<IfdEntry>& entries, TiffLayout& layout) {
    const auto rowsPerStrip = SingleOf(file, entries, kRowsPerStrip, std::numeric_limits<std::uint32_t>::max());
    if (!rowsPerStrip || *rowsPerStrip == 0) return false;
    const std::uint64_t height = static_cast<std::uint64_t>(layout.height);
    layout.rowsPerStrip = static_cast<std::uint32_t>(std::min<std::uint64_t>(*rowsPerStrip, height));
    const std::uint64_t strips = (height + layout.rowsPerStrip - 1) / layout.rowsPerStrip;
    const IfdEntry* offsetsEntry = Find(entries, kStripOffsets);
    const IfdEntry* countsEntry = Find(entries, kStripByteCounts);
    if (offsetsEntry == nullptr || countsEntry == nullptr) return false;
    if (offsetsEntry->count != strips || countsEntry->count != strips) return false;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
    if (!IntegersOf(file, entries, kStripOffsets, offsets) || !IntegersOf(file, entries, kStripByteCounts, counts)) {
        return false;
    }
    layout.stripOffsets.assign(offsets.begin(), offsets.end());
    // Uncompressed, the pixels take this many bytes: a smaller file cannot hold them, however its
    // strips are laid out (strips that share their bytes would make a small file a huge picture).
    if (height * layout.rowBytes > file.size()) {
        layout.broken = "it declares " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                        " uncompressed pixels, " + std::to_string(height * layout.rowBytes) + " bytes, but holds " +
                        std::to_string(file.size());
        return true;
    }
    for (std::uint64_t strip = 0; strip < strips; ++strip) {
        const std::uint64_t rows = std::min<std::uint64_t>(layout.rowsPerStrip, height - strip * layout.rowsPerStrip);
        const std::uint64_t needed = rows * layout.rowBytes;
        if (counts[strip] < needed) return false;
        if (offsets[strip] > file.size() || needed > file.size() - offsets[strip]) {
            layout.broken = "strip " + std::to_string(strip) + " runs past the end of the file";
            return true;
        }
    }
    return true;
}

// The layout of the file's first image when this reader takes it.
std::optional<TiffLayout> ParseTiff(int fd, std::uint64_t size) {
    TiffBytes file(fd, size);
    const auto entries = ReadEntries(file);
    if (!entries) return std::nullopt;
    const auto width = SingleOf(file, *entries, kImageWidth, 0);
    const auto height = SingleOf(file, *entries, kImageLength, 0);
    const auto channels = SingleOf(file, *entries, kSamplesPerPixel, 0);
    if (!width || !height || !channels || (*channels != 3 && *channels != 4)) return std::nullopt;
    TiffLayout layout;
    if (EveryChannelIs(file, *entries, kBitsPerSample, *channels, 8, 0)) {
        layout.type = SampleType::UInt8;
    } else if (EveryChannelIs(file, *entries, kBitsPerSample, *channels, 16, 0)) {
        layout.type = SampleType::UInt16;
    } else {
        return std::nullopt;
    }
    // A Picture's rows are at most 2^31 - 1 bytes.
    const std::uint64_t widest = std::numeric_limits<std::int32_t>::max() / (4 * SampleBytes(layout.type));
    const std::uint64_t highest = std::numeric_limits<std::int32_t>::max();
    if (*width == 0 || *height == 0 || *width > widest || *height > highest) return std::nullopt;
    if (!HasPlainSamples(file, *entries, *channels)) return std::nullopt;
    layout.width = static_cast<std::int32_t>(*width);
    layout.height = static_cast<std::int32_t>(*height);
    layout.channels = static_cast<int>(*channels);
    layout.bigEndian = file.bigEndian();
    layout.rowBytes = std::uint64_t{*width} * *channels * SampleBytes(layout.type);
    if (!ReadStrips(file, *entries, layout) || !DateTimeOf(file, *entries, layout.dateTime)) return std::nullopt;
    return layout;
}

// Swaps the bytes of each 16-bit sample of `bytes` bytes.
void SwapSampleBytes(std::uint8_t* samples, std::size_t bytes) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const std::uint8_t first = samples[i];
        samples[i] = samples[i + 1];
        samples[i + 1] = first;
    }
}

// Reads rows `first` to `first + rows - 1` into `out`, in one read for each run of rows that
// lie one after another in the file.
void ReadBand(int fd, const TiffLayout& layout, std::int32_t first, std::int32_t rows, std::uint8_t* out,
              const std::string& label) {
    std::uint64_t runOffset = 0;
    std::uint64_t runBytes = 0;
    std::uint8_t* runOut = out;
    const auto readRun = [&] {
        const int error = runBytes == 0 ? 0 : ReadFully(fd, runOut, runBytes, runOffset);
        if (error == kEndOfFile) throw FileError("cannot read " + label + ": the file ends before its last row");
        if (error != 0) throw FileError("cannot read " + label + ": " + std::strerror(error));
    };
    const std::uint64_t perStrip = layout.rowsPerStrip;
    const std::uint64_t end = static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(rows);
    for (std::uint64_t row = static_cast<std::uint64_t>(first); row < end;) {
        const std::uint64_t strip = row / perStrip;
        const std::uint64_t stripEnd = std::min(end, (strip + 1) * perStrip);
        const std::uint64_t offset = layout.stripOffsets[strip] + (row - strip * perStrip) * layout.rowBytes;
        const std::uint64_t bytes = (stripEnd - row) * layout.rowBytes;
        if (runBytes > 0 && runOffset + runBytes == offset) {
            runBytes += bytes;
        } else {
            readRun();
            runOffset = offset;
            runBytes = bytes;
            runOut = out + (row - static_cast<std::uint64_t>(first)) * layout.rowBytes;
        }
        row = stripEnd;
    }
    readRun();
}

Picture ShapeOfFile(const TiffLayout& layout, const std::string& fileName) {
    Picture shape;
    shape.width = layout.width;
    shape.height = layout.height;
    shape.type = layout.type;
    shape.fileDepth = layout.type == SampleType::UInt8 ? FileDepth::UInt8 : FileDepth::UInt16;
    shape.linear = false;
    shape.compression = "none";
    shape.dateTime = layout.dateTime.empty() ? ModificationTime(fileName) : layout.dateTime;
    return shape;
}

void ReadPixels(int fd, const TiffLayout& layout, const std::string& label, RowReceiver& receiver,
                ReadBuffers& buffers) {
    const std::int32_t band = BandRows(kCachedBandBytes, static_cast<std::size_t>(layout.rowBytes), layout.height);
    const bool swapBytes =
        layout.type == SampleType::UInt16 && layout.bigEndian != (std::endian::native == std::endian::big);
    const int alpha = layout.channels == 4 ? 3 : -1;
    for (std::int32_t first = 0; first < layout.height; first += band) {
        const std::int32_t rows = std::min(band, layout.height - first);
        buffers.samples.resize(static_cast<std::size_t>(layout.rowBytes) * static_cast<std::size_t>(rows));
        ReadBand(fd, layout, first, rows, buffers.samples.data(), label);
        if (swapBytes) SwapSampleBytes(buffers.samples.data(), buffers.samples.size());
        HandFileBand(buffers.samples.data(), layout.channels, alpha, layout.type, layout.width, first, rows, receiver,
                     buffers.rows);
    }
}

}  // namespace

bool IsPlainTiff(const std::string& fileName) {
    std::uint64_t size = 0;
    const FileDescriptor file(OpenRegularFile(fileName, size));
    return file.get() >= 0 && ParseTiff(file.get(), size).has_value();
}

bool ReadTiffRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers) {
    std::uint64_t size = 0;
    const FileDescriptor file(OpenRegularFile(fileName, size));
    if (file.get() < 0) return false;
    const auto layout = ParseTiff(file.get(), size);
    if (!layout) return false;
    if (!layout->broken.empty()) throw FileError("cannot read " + label + ": " + layout->broken);
    posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    receiver.Start(ShapeOfFile(*layout, fileName));
    ReadPixels(file.get(), *layout, label, receiver, buffers);
    return true;
}

}  // namespace zqhost
