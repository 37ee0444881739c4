// PNG read through libpng with the transforms OpenImageIO's reader asks of it: palettes expanded
// to RGB, their transparency to alpha, 16-bit samples in the machine's byte order. The file's
// date is its tIME chunk, else the file's modification time; it is linear when a gAMA chunk says
// gamma 1 and no sRGB chunk overrides it, as OpenImageIO decides. Files whose text chunks would
// set what zqhost takes from OpenImageIO's description (a date, a colour space, compression,
// alpha, EXIF or XMP) are left to OpenImageIO, as are interlaced files, grey below 8 bits and
// transparency outside a palette.
//
// A file with the PNG signature that libpng finds broken (a bad checksum of a critical chunk, an
// invalid header, no pixel data, cut short, pixels that do not decode) is refused here, never
// handed on, and so is one left to OpenImageIO with a chunk that declares more bytes than the
// file holds: a file left to OpenImageIO is decoded here first, a row at a time.
// libpng takes no more memory than the file's size calls for: no chunk may declare more bytes
// than the file holds, its limits on the sides follow --max-pixels, and a compressed ancillary
// chunk is inflated to at most kMostChunkBytes.
//
// libpng reports errors by longjmp: every call that may fail runs inside Guarded, whose frame
// holds nothing that needs destroying, so that no longjmp ever leaves a frame with destructors.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/file_limits.h"
#include "tools/zqhost/image_files/formats/png_files.h"
#include "tools/zqhost/image_files/regular_file.h"

namespace zqhost {

namespace {

constexpr std::size_t kSignatureBytes = 8;
constexpr std::size_t kSignatureStartBytes = 4;  // 0x89 'P' 'N' 'G'
// The most bytes libpng allocates for one ancillary chunk (a compressed text or ICC profile
// inflated among them), and the most such chunks it keeps: libpng's own defaults, set here
// whatever a build of libpng was configured with.
constexpr png_alloc_size_t kMostChunkBytes = 8'000'000;
constexpr png_uint_32 kMostAncillaryChunks = 1000;
constexpr std::uint64_t kChunkFrameBytes = 12;  // length, type and CRC around a chunk's data

// Text keys OpenImageIO turns into metadata zqhost reads (or may: any "oiio:" key).
constexpr std::array<std::string_view, 2> kTakenKeys{"DateTime", "compression"};
constexpr std::array<std::string_view, 3> kTakenKeyPrefixes{"oiio:", "XML:com.adobe.xmp", "Raw profile type"};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

bool IsTakenKey(std::string_view key) {
    for (const auto taken : kTakenKeys) {
        if (EqualsIgnoringCase(key, taken)) return true;
    }
    for (const auto prefix : kTakenKeyPrefixes) {
        if (key.size() >= prefix.size() && EqualsIgnoringCase(key.substr(0, prefix.size()), prefix)) return true;
    }
    return false;
}

// What the start of a file is to this reader.
enum class PngStart { NotPng, Broken, Read };

// A libpng reader of one open file, its first failure kept as text.
class PngInput {
public:
    explicit PngInput(int fd) : file_(fdopen(fd, "rb")) {
        if (file_ == nullptr) {
            close(fd);
            return;
        }
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngInput::OnError, &PngInput::OnWarning);
        if (png_ == nullptr) return;
        const std::uint64_t side = std::min<std::uint64_t>(MostPixelsPerFile(), PNG_UINT_31_MAX);
        png_set_user_limits(png_, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side));
        png_set_chunk_malloc_max(png_, kMostChunkBytes);
        png_set_chunk_cache_max(png_, kMostAncillaryChunks);
        info_ = png_create_info_struct(png_);
    }
    ~PngInput() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
        if (file_ != nullptr) std::fclose(file_);
    }
    PngInput(const PngInput&) = delete;
    PngInput& operator=(const PngInput&) = delete;

    bool ready() const { return info_ != nullptr; }
    std::FILE* file() const { return file_; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }
    const char* error() const { return error_; }

    // Runs `step` under libpng's error handling: false, with the error kept, when it failed.
    template <typename Step>
    bool Guarded(const Step& step) {
        if (setjmp(png_jmpbuf(png_)) != 0) return false;
        step();
        return true;
    }
    // The signature checked, then `chunkBeyondTheFile()` (why a chunk before the pixels does not
    // fit the file, or empty), then the chunks before the pixels read.
    template <typename ChunkCheck>
    PngStart ReadHeader(const ChunkCheck& chunkBeyondTheFile) {
        std::array<png_byte, kSignatureBytes> signature{};
        if (std::fread(signature.data(), 1, signature.size(), file_) != signature.size()) return PngStart::NotPng;
        // A file that begins as a PNG's signature does is one, broken when the rest differs (as
        // a transfer in text mode leaves it).
        if (png_sig_cmp(signature.data(), 0, kSignatureStartBytes) != 0) return PngStart::NotPng;
        if (png_sig_cmp(signature.data(), 0, signature.size()) != 0) {
            std::snprintf(error_, sizeof error_, "%s", "its PNG signature is damaged (its line ends changed?)");
            return PngStart::Broken;
        }
        const std::string beyond = chunkBeyondTheFile();
        if (!beyond.empty()) {
            std::snprintf(error_, sizeof error_, "%s", beyond.c_str());
            return PngStart::Broken;
        }
        if (std::fseek(file_, kSignatureBytes, SEEK_SET) != 0) return PngStart::Broken;
        const bool read = Guarded([&] {
            png_set_read_fn(png_, file_, &PngInput::ReadBytes);
            png_set_sig_bytes(png_, kSignatureBytes);
            png_read_info(png_, info_);
        });
        return read ? PngStart::Read : PngStart::Broken;
    }

private:
    static void ReadBytes(png_structp png, png_bytep data, png_size_t bytes) {
        auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
        if (std::fread(data, 1, bytes, file) == bytes) return;
        png_error(png, std::ferror(file) != 0 ? std::strerror(errno) : "the file ends early");
    }
    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngInput*>(png_get_error_ptr(png));
        std::snprintf(self->error_, sizeof self->error_, "%s", message);
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}

    std::FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    char error_[256] = "unknown error";
};

bool HasTakenText(png_structp png, png_infop info) {
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        if (texts[i].key != nullptr && IsTakenKey(texts[i].key)) return true;
    }
    return false;
}

// The layout of a file this reader takes, with its transforms set.
struct PngLayout {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int channels = 0;
    SampleType type = SampleType::UInt8;
    bool linear = false;
    std::string dateTime;
};

bool Takes(png_structp png, png_infop info) {
    const int colour = png_get_color_type(png, info);
    const int bits = png_get_bit_depth(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) return false;
    if (png_get_valid(png, info, PNG_INFO_eXIf) != 0 || HasTakenText(png, info)) return false;
    if (colour == PNG_COLOR_TYPE_PALETTE) return true;
    return (bits == 8 || bits == 16) && !transparency;
}

// Linear as OpenImageIO decides: an sRGB chunk is sRGB; else a gamma that rounds to 1.00.
bool IsLinear(png_structp png, png_infop info) {
    int intent = 0;
    double gamma = 0.0;
    if (png_get_sRGB(png, info, &intent) != 0) return false;
    if (png_get_gAMA(png, info, &gamma) == 0 || !(gamma > 0.0)) return false;
    const float inverse = static_cast<float>(1.0 / gamma);
    return std::round(100.0f * inverse) / 100.0f == 1.0f;
}

std::string DateOf(png_structp png, png_infop info) {
    png_timep time = nullptr;
    if (png_get_tIME(png, info, &time) == 0 || time == nullptr) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", time->year, time->month, time->day, time->hour,
                  time->minute, time->second);
    return text;
}

// The layout of the file, with the transforms that give OpenImageIO's samples set, when taken.
// Throws FileError naming `label` when libpng finds the file broken.
std::optional<PngLayout> LayoutOf(PngInput& input, const std::string& label) {
    png_structp png = input.png();
    png_infop info = input.info();
    if (!Takes(png, info)) return std::nullopt;
    PngLayout layout;
    const int bits = png_get_bit_depth(png, info);
    const bool transformed = input.Guarded([&] {
        if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
            png_set_palette_to_rgb(png);
            if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
        }
        if (bits == 16 && std::endian::native == std::endian::little) png_set_swap(png);
        png_read_update_info(png, info);
    });
    if (!transformed) throw FileError("cannot read " + label + ": " + input.error());
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    layout.channels = png_get_channels(png, info);
    layout.type = png_get_bit_depth(png, info) == 16 ? SampleType::UInt16 : SampleType::UInt8;
    // libpng's own limits keep both sides far below a Picture's.
    layout.width = static_cast<std::int32_t>(width);
    layout.height = static_cast<std::int32_t>(height);
    layout.linear = IsLinear(png, info);
    layout.dateTime = DateOf(png, info);
    return layout;
}

Picture ShapeOfFile(const PngLayout& layout, const std::string& fileName) {
    Picture shape;
    shape.width = layout.width;
    shape.height = layout.height;
    shape.type = layout.type;
    shape.fileDepth = layout.type == SampleType::UInt8 ? FileDepth::UInt8 : FileDepth::UInt16;
    shape.linear = layout.linear;
    shape.dateTime = layout.dateTime.empty() ? ModificationTime(fileName) : layout.dateTime;
    return shape;
}

// Why the chunks of the file do not fit it, or empty when every chunk after the signature, up to
// IEND (or the first pixel chunk when `untilPixels`) or the file's end, declares no more bytes
// than are left: libpng allocates an ancillary chunk's declared length before reading it. With
// `untilPixels`, also a file that ends, or reaches IEND, before any pixel chunk.
std::string ChunkBeyondTheFile(std::FILE* file, std::uint64_t size, bool untilPixels) {
    std::uint64_t at = kSignatureBytes;
    while (at < size) {
        std::array<std::uint8_t, 8> head{};
        if (size - at < kChunkFrameBytes) return "the file ends inside a chunk";
        if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
            std::fread(head.data(), 1, head.size(), file) != head.size()) {
            return std::ferror(file) != 0 ? std::strerror(errno) : "the file ends inside a chunk";
        }
        const std::uint64_t length = std::uint64_t{head[0]} << 24 | std::uint64_t{head[1]} << 16 |
                                     std::uint64_t{head[2]} << 8 | std::uint64_t{head[3]};
        const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
        if (length > PNG_UINT_31_MAX || length > size - at - kChunkFrameBytes) {
            std::string shown;
            for (const char c : type) shown += c >= 0x20 && c < 0x7F ? c : '?';
            return "its " + shown + " chunk declares " + std::to_string(length) + " bytes, more than the file holds";
        }
        if (untilPixels && type == "IDAT") return {};
        if (type == "IEND") return untilPixels ? "it holds no pixels (IEND before any IDAT chunk)" : "";
        at += kChunkFrameBytes + length;
    }
    return untilPixels ? "the file ends before its pixels" : "";
}

// Why libpng refused the header, when it was for sides above its limits, which follow
// --max-pixels: the words zqhost uses for a frame above --max-pixels; else empty.
std::string SidesAboveTheLimit(std::FILE* file) {
    std::array<std::uint8_t, 16> head{};  // the header chunk's length, type, width and height
    if (std::fseek(file, kSignatureBytes, SEEK_SET) != 0 ||
        std::fread(head.data(), 1, head.size(), file) != head.size() || std::memcmp(head.data() + 4, "IHDR", 4) != 0) {
        return {};
    }
    const auto big32 = [&](std::size_t at) {
        return std::uint64_t{head[at]} << 24 | std::uint64_t{head[at + 1]} << 16 | std::uint64_t{head[at + 2]} << 8 |
               std::uint64_t{head[at + 3]};
    };
    const std::uint64_t width = big32(8);
    const std::uint64_t height = big32(12);
    const std::uint64_t most = MostPixelsPerFile();
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return {};
    if (width <= most && height <= most) return {};
    return "it declares " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than --max-pixels " + std::to_string(most);
}

// Decodes every row of every pass of a file whose header has been read, into one row's memory,
// and reads the chunks after them, as OpenImageIO does, so that a file broken in its pixels or
// after them is refused here rather than handed on. Throws FileError naming `label`. A file of more pixels than a frame
// may have is not decoded: it is refused by its size before its pixels are read.
void CheckPixelsDecode(PngInput& input, const std::string& label) {
    png_structp png = input.png();
    png_infop info = input.info();
    const std::uint64_t pixels =
        std::uint64_t{png_get_image_width(png, info)} * std::uint64_t{png_get_image_height(png, info)};
    if (pixels > MostPixelsPerFile()) return;
    int passes = 1;
    const bool updated = input.Guarded([&] {
        passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
    });
    if (!updated) throw FileError("cannot read " + label + ": " + input.error());
    std::vector<png_byte> row(png_get_rowbytes(png, info));
    const png_uint_32 height = png_get_image_height(png, info);
    const bool decoded = input.Guarded([&] {
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
        }
        png_read_end(png, nullptr);
    });
    if (!decoded) throw FileError("cannot read " + label + ": " + input.error());
}

// What zqhost's reader makes of a file: not a PNG (for another reader to tell), a sound PNG left
// to OpenImageIO, or one it reads, with its input ready for the pixels.
struct InspectedPng {
    std::unique_ptr<PngInput> input;
    std::optional<PngLayout> layout;  // set when read here
};

// Throws FileError naming `label` when the file is a broken PNG: before its pixels, or in the
// pixels of a file left to OpenImageIO.
InspectedPng InspectPng(const std::string& fileName, const std::string& label) {
    std::uint64_t size = 0;
    const int fd = OpenRegularFile(fileName, size);
    if (fd < 0) return {};
    auto input = std::make_unique<PngInput>(fd);
    if (!input->ready()) return {};
    const PngStart start = input->ReadHeader([&] { return ChunkBeyondTheFile(input->file(), size, true); });
    if (start == PngStart::NotPng) return {};
    if (start == PngStart::Broken) {
        const std::string above = SidesAboveTheLimit(input->file());
        throw FileError("cannot read " + label + ": " + (above.empty() ? std::string(input->error()) : above));
    }
    auto layout = LayoutOf(*input, label);
    if (layout) return {std::move(input), std::move(layout)};
    // The chunks after the pixels too, before libpng allocates what they declare; libpng's place
    // in the file kept.
    const long pixelsAt = std::ftell(input->file());
    const std::string beyond = ChunkBeyondTheFile(input->file(), size, false);
    if (!beyond.empty()) throw FileError("cannot read " + label + ": " + beyond);
    if (pixelsAt < 0 || std::fseek(input->file(), pixelsAt, SEEK_SET) != 0) {
        throw FileError("cannot read " + label + ": " + std::strerror(errno));
    }
    CheckPixelsDecode(*input, label);
    return {};
}

void ReadPixels(PngInput& input, const PngLayout& layout, const std::string& label, RowReceiver& receiver,
                ReadBuffers& buffers) {
    const std::size_t rowBytes =
        static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.channels) * SampleBytes(layout.type);
    const std::int32_t band = BandRows(kCachedBandBytes, rowBytes, layout.height);
    const int alpha = layout.channels == 2 || layout.channels == 4 ? layout.channels - 1 : -1;
    std::vector<png_bytep> rowPointers(static_cast<std::size_t>(band));
    for (std::int32_t first = 0; first < layout.height; first += band) {
        const std::int32_t rows = std::min(band, layout.height - first);
        buffers.samples.resize(rowBytes * static_cast<std::size_t>(rows));
        for (std::int32_t i = 0; i < rows; ++i) rowPointers[i] = buffers.samples.data() + rowBytes * i;
        const bool read = input.Guarded(
            [&] { png_read_rows(input.png(), rowPointers.data(), nullptr, static_cast<png_uint_32>(rows)); });
        if (!read) throw FileError("cannot read " + label + ": " + input.error());
        HandFileBand(buffers.samples.data(), layout.channels, alpha, layout.type, layout.width, first, rows, receiver,
                     buffers.rows);
    }
}

}  // namespace

bool IsDirectPng(const std::string& fileName, const std::string& label) {
    return InspectPng(fileName, label).layout.has_value();
}

bool ReadPngRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers) {
    const InspectedPng png = InspectPng(fileName, label);
    if (!png.layout) return false;
    receiver.Start(ShapeOfFile(*png.layout, fileName));
    ReadPixels(*png.input, *png.layout, label, receiver, buffers);
    return true;
}

bool IsPngName(const std::string& fileName) {
    const auto dot = fileName.find_last_of("./");
    return dot != std::string::npos && fileName[dot] == '.' && EqualsIgnoringCase(fileName.substr(dot), ".png");
}

}  // namespace zqhost
