// PNG read through libpng with the transforms OpenImageIO's reader asks of it: palettes expanded
// to RGB, their transparency to alpha, 16-bit samples in the machine's byte order. The file's
// date is its tIME chunk, else the file's modification time; it is linear when a gAMA chunk says
// gamma 1 and no sRGB chunk overrides it, as OpenImageIO decides. Files whose text chunks would
// set what zqhost takes from OpenImageIO's description (a date, a colour space, compression,
// alpha, EXIF or XMP) are left to OpenImageIO, as are interlaced files, grey below 8 bits and
// transparency outside a palette.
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

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/formats/png_files.h"
#include "tools/zqhost/image_files/regular_file.h"

namespace zqhost {

namespace {

constexpr std::size_t kSignatureBytes = 8;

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

// A libpng reader of one open file, its first failure kept as text.
class PngInput {
public:
    explicit PngInput(int fd) : file_(fdopen(fd, "rb")) {
        if (file_ == nullptr) {
            close(fd);
            return;
        }
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngInput::OnError, &PngInput::OnWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngInput() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
        if (file_ != nullptr) std::fclose(file_);
    }
    PngInput(const PngInput&) = delete;
    PngInput& operator=(const PngInput&) = delete;

    bool ready() const { return info_ != nullptr; }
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
    // The signature checked and the chunks before the pixels read.
    bool ReadHeader() {
        std::array<png_byte, kSignatureBytes> signature{};
        if (std::fread(signature.data(), 1, signature.size(), file_) != signature.size()) return false;
        if (png_sig_cmp(signature.data(), 0, signature.size()) != 0) return false;
        return Guarded([&] {
            png_init_io(png_, file_);
            png_set_sig_bytes(png_, kSignatureBytes);
            png_read_info(png_, info_);
        });
    }

private:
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
std::optional<PngLayout> LayoutOf(PngInput& input) {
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
    if (!transformed) return std::nullopt;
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

std::unique_ptr<PngInput> OpenInput(const std::string& fileName) {
    std::uint64_t size = 0;
    const int fd = OpenRegularFile(fileName, size);
    if (fd < 0) return nullptr;
    auto input = std::make_unique<PngInput>(fd);
    if (!input->ready() || !input->ReadHeader()) return nullptr;
    return input;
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

bool IsDirectPng(const std::string& fileName) {
    const auto input = OpenInput(fileName);
    return input && LayoutOf(*input).has_value();
}

bool ReadPngRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers) {
    const auto input = OpenInput(fileName);
    if (!input) return false;
    const auto layout = LayoutOf(*input);
    if (!layout) return false;
    receiver.Start(ShapeOfFile(*layout, fileName));
    ReadPixels(*input, *layout, label, receiver, buffers);
    return true;
}

bool IsPngName(const std::string& fileName) {
    const auto dot = fileName.find_last_of("./");
    return dot != std::string::npos && fileName[dot] == '.' && EqualsIgnoringCase(fileName.substr(dot), ".png");
}

}  // namespace zqhost
