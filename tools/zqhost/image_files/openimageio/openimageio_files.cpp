// zqhost's image files through OpenImageIO: the module zqhost loads for every file it does not
// read or write itself.
//
// Alpha: files that hold straight alpha (PNG, most TIFF, Targa, DPX, ...) are read with the
// "oiio:UnassociatedAlpha" hint, so their colours arrive exactly as stored; EXR, and any file that
// declares associated alpha, are un-associated after reading. On writing, formats that store
// associated alpha (EXR) get associated colours; every other format is told the data is straight.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/image_library.h"
#include "tools/zqhost/image_files/openimageio/checked_output_file.h"
#include "tools/zqhost/image_files/usable_cpus.h"

namespace zqhost {

namespace {

// 16 MiB: 68 blocks of 16 rows of a 4K float RGBA frame.
constexpr std::size_t kExrBandBytes = std::size_t{16} << 20;
// The largest tile (or strip beyond the image) zqhost lets the library hold, as float samples.
constexpr std::uint64_t kMostTileBytes = std::uint64_t{64} << 20;

// Readers that associate alpha unless told otherwise, and that report through
// "oiio:UnassociatedAlpha" when they leave it straight; without that report the file itself
// declared associated alpha.
constexpr std::array<std::string_view, 7> kAssociatingReaders{
    "openexr", "tiff", "targa", "psd", "png", "jpeg2000", "heif",
};
// Writers whose files hold associated alpha whatever they are told.
constexpr std::array<std::string_view, 1> kAssociatedWriters{"openexr"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view name) {
    for (const auto entry : names) {
        if (entry == name) return true;
    }
    return false;
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line.empty() ? "unknown error" : line;
}

std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& name, const std::string& label) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(name, &config);
    if (!input) throw FileError("cannot read " + label + ": " + FirstLine(OIIO::geterror()));
    return input;
}

FileDepth DepthOf(OIIO::TypeDesc format) {
    if (format == OIIO::TypeDesc::UINT8) return FileDepth::UInt8;
    if (format == OIIO::TypeDesc::UINT16) return FileDepth::UInt16;
    if (format == OIIO::TypeDesc::HALF) return FileDepth::Half;
    return FileDepth::Float;
}

OIIO::TypeDesc FileTypeOf(FileDepth depth) {
    switch (depth) {
        case FileDepth::UInt8:
            return OIIO::TypeDesc::UINT8;
        case FileDepth::UInt16:
            return OIIO::TypeDesc::UINT16;
        case FileDepth::Half:
            return OIIO::TypeDesc::HALF;
        case FileDepth::Float:
            return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

OIIO::TypeDesc SampleTypeDesc(SampleType type) {
    switch (type) {
        case SampleType::UInt8:
            return OIIO::TypeDesc::UINT8;
        case SampleType::UInt16:
            return OIIO::TypeDesc::UINT16;
        case SampleType::Float:
            return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

bool IsLinear(const OIIO::ImageSpec& spec) {
    const std::string space = spec.get_string_attribute("oiio:ColorSpace");
    for (const char* linear : {"Linear", "linear", "scene_linear", "lin_srgb", "lin_rec709"}) {
        if (space == linear) return true;
    }
    return false;
}

void CheckHasPixels(const OIIO::ImageSpec& spec, const std::string& label) {
    if (spec.deep) throw FileError("cannot read " + label + ": deep images are not supported");
    if (spec.width <= 0 || spec.height <= 0 || spec.depth > 1 || spec.nchannels < 1) {
        throw FileError("cannot read " + label + ": not a two-dimensional image with pixels");
    }
    // The library holds a whole tile to read any part of it, whatever the image's own size: a
    // small file declaring tiles of millions of pixels would take gigabytes.
    const std::uint64_t tileBytes =
        std::uint64_t(std::max(spec.tile_width, 0)) * std::uint64_t(std::max(spec.tile_height, 0)) *
        std::uint64_t(std::max(spec.tile_depth, 1)) * std::uint64_t(spec.nchannels) * sizeof(float);
    // Its TIFF reader holds the rows a strip declares, also where they are more than the image has.
    const std::int64_t stripRows = spec.get_int_attribute("tiff:RowsPerStrip", 0);
    const std::uint64_t stripBytes = std::uint64_t(std::max<std::int64_t>(stripRows, 0)) * std::uint64_t(spec.width) *
                                     std::uint64_t(spec.nchannels) * sizeof(float);
    if (stripRows > spec.height && stripRows < INT32_MAX && stripBytes > kMostTileBytes) {
        throw FileError("cannot read " + label + ": its strips of " + std::to_string(stripRows) +
                        " rows, more than its " + std::to_string(spec.height) + ", are larger than zqhost reads");
    }
    if (tileBytes > kMostTileBytes) {
        throw FileError("cannot read " + label + ": its tiles of " + std::to_string(spec.tile_width) + " x " +
                        std::to_string(spec.tile_height) + " pixels are larger than zqhost reads");
    }
}

// The bytes of a band of rows read or written at once. OpenEXR compresses and decompresses the
// blocks of one call on its thread pool, a block of 16 or 32 rows for zip and piz: a band of many
// blocks keeps every core of the pool busy on one frame, where a band of one block would use one.
std::size_t BandBytesOf(std::string_view formatName) {
    return formatName == "openexr" ? kExrBandBytes : kLargeBandBytes;
}

// The rows of a band: for a tiled image, whole rows of tiles, so that each tile is read once.
std::int32_t BandOf(const OIIO::ImageSpec& spec, std::size_t fileRowBytes, std::string_view formatName) {
    if (spec.tile_width <= 0 || spec.tile_height <= 0) {
        return BandRows(BandBytesOf(formatName), fileRowBytes, spec.height);
    }
    const std::size_t tileRowBytes = fileRowBytes * static_cast<std::size_t>(spec.tile_height);
    const auto tileRows = static_cast<std::int32_t>(std::max<std::size_t>(1, kLargeBandBytes / tileRowBytes));
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{tileRows} * spec.tile_height, spec.height));
}

// Whether a TIFF's pixels must be read a row or a tile at a time. OpenImageIO 2.4 inflates the
// whole deflate strips a read covers itself, and when their data is garbage it reports success and
// leaves the rows unwritten; a read of one row goes through libtiff, which reports the damage. It
// decodes the tiles of a read on its own threads, where the error of a damaged tile may be lost;
// a read of one tile is decoded, and its error kept, on the thread that asked.
bool ReadsPiecemeal(const OIIO::ImageInput& input, const OIIO::ImageSpec& spec) {
    const std::string compression = spec.get_string_attribute("compression");
    if (std::string_view(input.format_name()) != "tiff" || compression.empty() || compression == "none") return false;
    return spec.tile_width > 0 || compression.rfind("zip", 0) == 0;
}

bool Succeeded(OIIO::ImageInput& input, bool read) {
    return read && !input.has_error() && input.geterror(false).empty();
}

// The tiles of rows `y` to `y + rows - 1` (whole rows of tiles, or the image's last rows), one read
// each, into `samples` laid out as rows of the whole image's width.
bool ReadTileByTile(OIIO::ImageInput& input, int subimage, const OIIO::ImageSpec& spec, int y, std::int32_t rows,
                    OIIO::TypeDesc type, std::uint8_t* samples) {
    const std::size_t pixelBytes = static_cast<std::size_t>(spec.nchannels) * type.size();
    const auto rowBytes = static_cast<OIIO::stride_t>(pixelBytes * static_cast<std::size_t>(spec.width));
    for (int top = y; top < y + rows; top += spec.tile_height) {
        const int bottom = std::min(top + spec.tile_height, y + rows);
        for (int left = spec.x; left < spec.x + spec.width; left += spec.tile_width) {
            const int right = std::min(left + spec.tile_width, spec.x + spec.width);
            std::uint8_t* at = samples + static_cast<std::size_t>(top - y) * static_cast<std::size_t>(rowBytes) +
                               static_cast<std::size_t>(left - spec.x) * pixelBytes;
            const bool read =
                input.read_tiles(subimage, 0, left, right, top, bottom, spec.z, spec.z + std::max(spec.depth, 1), 0,
                                 spec.nchannels, type, at, OIIO::AutoStride, rowBytes);
            if (!Succeeded(input, read)) return false;
        }
    }
    return true;
}

// Rows `first` to `first + rows - 1` of the image as samples of `type` into `samples`: scanlines,
// or the tiles that hold them. False when the library says so, also when it returned true with
// an error kept (its TIFF reader keeps libtiff's error of a damaged LZW strip and reports success).
bool ReadBand(OIIO::ImageInput& input, int subimage, const OIIO::ImageSpec& spec, std::int32_t first, std::int32_t rows,
              OIIO::TypeDesc type, std::uint8_t* samples) {
    const int y = spec.y + first;
    const bool piecemeal = ReadsPiecemeal(input, spec);
    if (spec.tile_width > 0 && piecemeal) return ReadTileByTile(input, subimage, spec, y, rows, type, samples);
    if (spec.tile_width > 0) {
        return Succeeded(input, input.read_tiles(subimage, 0, spec.x, spec.x + spec.width, y, y + rows, spec.z,
                                                 spec.z + std::max(spec.depth, 1), 0, spec.nchannels, type, samples));
    }
    if (!piecemeal) {
        return Succeeded(input,
                         input.read_scanlines(subimage, 0, y, y + rows, spec.z, 0, spec.nchannels, type, samples));
    }
    const std::size_t rowBytes = static_cast<std::size_t>(spec.width) * spec.nchannels * type.size();
    for (std::int32_t row = 0; row < rows; ++row) {
        const bool read = input.read_scanlines(subimage, 0, y + row, y + row + 1, spec.z, 0, spec.nchannels, type,
                                               samples + rowBytes * static_cast<std::size_t>(row));
        if (!Succeeded(input, read)) return false;
    }
    return true;
}

// Reads `subimage` band by band into `receiver`. `fileName` is the file `input` reads, for its
// date when the image carries none.
void ReadPictureRows(OIIO::ImageInput& input, int subimage, const std::string& fileName, const std::string& label,
                     RowReceiver& receiver, ReadBuffers& buffers) {
    const OIIO::ImageSpec spec = input.spec(subimage, 0);
    CheckHasPixels(spec, label);
    const bool hasAlpha = spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels;
    const bool associated = hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 1 &&
                            Contains(kAssociatingReaders, input.format_name());
    SampleType type = SampleType::Float;
    if (!associated && spec.format == OIIO::TypeDesc::UINT8) type = SampleType::UInt8;
    if (!associated && spec.format == OIIO::TypeDesc::UINT16) type = SampleType::UInt16;
    const std::size_t fileRowBytes = static_cast<std::size_t>(spec.width) * spec.nchannels * SampleBytes(type);
    const std::int32_t band = BandOf(spec, fileRowBytes, input.format_name());
    try {
        Reshape(buffers.rows, spec.width, band, type);
    } catch (const std::length_error& error) {
        throw FileError("cannot read " + label + ": " + error.what());
    }
    Picture shape;
    shape.width = spec.width;
    shape.height = spec.height;
    shape.type = type;
    shape.fileDepth = DepthOf(spec.format);
    shape.linear = IsLinear(spec);
    shape.dateTime = spec.get_string_attribute("DateTime");
    if (shape.dateTime.empty()) shape.dateTime = ModificationTime(fileName);
    shape.compression = spec.get_string_attribute("compression");
    receiver.Start(shape);
    const int alpha = hasAlpha ? spec.alpha_channel : -1;
    for (std::int32_t first = 0; first < spec.height; first += band) {
        const std::int32_t rows = std::min(band, spec.height - first);
        Reshape(buffers.rows, spec.width, rows, type);
        buffers.samples.resize(fileRowBytes * static_cast<std::size_t>(rows));
        if (!ReadBand(input, subimage, spec, first, rows, SampleTypeDesc(type), buffers.samples.data())) {
            throw FileError("cannot read " + label + ": " + FirstLine(input.geterror()));
        }
        FileChannelsToPicture(buffers.samples.data(), spec.nchannels, alpha, buffers.rows);
        if (associated) UnassociateAlpha(buffers.rows);
        receiver.Rows(first, buffers.rows);
    }
}

// `compression` ("zip", "zip:9", empty for the writer's default) into `spec`: PNG's writer takes
// only its deflate level, in an attribute of its own.
void SetCompression(OIIO::ImageSpec& spec, std::string_view formatName, const std::string& compression) {
    if (compression.empty()) return;
    if (formatName == "png") {
        const auto colon = compression.find(':');
        if (colon != std::string::npos)
            spec.attribute("png:compressionLevel", std::stoi(compression.substr(colon + 1)));
        return;
    }
    spec.attribute("compression", compression);
}

void CheckWritableFile(const std::string& finalName, bool withAlpha) {
    auto output = OIIO::ImageOutput::create(finalName);
    if (!output) {
        throw UnwritableName("cannot write " + Quoted(finalName) + ": no image format for its extension");
    }
    if (withAlpha && !output->supports("alpha")) {
        throw UnwritableName("cannot write " + Quoted(finalName) + ": " + output->format_name() +
                             " files cannot hold alpha (use PNG, TIFF, EXR or another format with alpha)");
    }
}

// What a writer says that is no failure: OpenImageIO 2.4's TIFF writer, built with libtiff 4.5,
// reports this on every file it writes, which is complete.
constexpr std::array<std::string_view, 1> kHarmlessWriterMessages{
    "failed TIFFWriteCustomDirectory() of the Exif data",
};

// The lines of a writer's error text that tell of a failure.
std::string WriterFailures(const std::string& text) {
    std::string failures;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && !Contains(kHarmlessWriterMessages, line)) failures += line + "\n";
        start = end + 1;
    }
    return failures;
}

// Why a written file is not what it should be, or empty when it is: some writers report success
// with the file system's refusal only in their error text, or with nothing written.
std::string WriteFailure(bool writerSucceeded, const std::string& writerError, const CheckedOutputFile& file) {
    if (!file.failure().empty()) return file.failure();
    const std::string failures = WriterFailures(writerError);
    if (!writerSucceeded || !failures.empty()) return FirstLine(failures);
    if (file.bytesInFile() == 0) return "the writer wrote nothing";
    return {};
}

void WriteFileRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
                   bool withAlpha, const RowFiller& fill, WriteBuffers& buffers) {
    auto output = OIIO::ImageOutput::create(formatOf);
    if (!output) throw FileError("cannot write " + Quoted(formatOf) + ": no image format for its extension");
    const bool associate = withAlpha && Contains(kAssociatedWriters, output->format_name());
    const SampleType fileSamples = associate ? SampleType::Float : shape.type;
    const int channels = withAlpha ? 4 : 3;
    OIIO::ImageSpec spec(shape.width, shape.height, channels, FileTypeOf(depth));
    spec.alpha_channel = withAlpha ? 3 : -1;
    if (withAlpha && !associate) spec.attribute("oiio:UnassociatedAlpha", 1);
    if (shape.linear) spec.attribute("oiio:ColorSpace", "Linear");
    // TIFF holds 16-bit floats, which OpenImageIO writes only when asked (else as 32-bit ones).
    if (depth == FileDepth::Half && std::string_view(output->format_name()) == "tiff") spec.attribute("tiff:half", 1);
    // Without a date of its own a writer stamps the time of writing, and the bytes would differ
    // from run to run.
    if (!shape.dateTime.empty()) spec.attribute("DateTime", shape.dateTime);
    SetCompression(spec, output->format_name(), shape.compression);
    const std::size_t fileRowBytes = static_cast<std::size_t>(shape.width) * 4 * SampleBytes(fileSamples);
    const std::int32_t band = BandRows(BandBytesOf(output->format_name()), fileRowBytes, std::max(shape.height, 1));
    auto writeBand = [&](std::int32_t first) {
        const std::int32_t rows = std::min(band, shape.height - first);
        Reshape(buffers.rows, shape.width, rows, shape.type);
        fill(first, buffers.rows);
        if (associate && shape.type == SampleType::Float) {
            // The band is this writer's own: associated in place, without a copy.
            AssociateAlpha(buffers.rows);
            PictureToFileChannels(buffers.rows, channels, buffers.samples);
        } else if (associate) {
            Picture associated = ToFloatPicture(buffers.rows);
            AssociateAlpha(associated);
            PictureToFileChannels(associated, channels, buffers.samples);
        } else {
            PictureToFileChannels(buffers.rows, channels, buffers.samples);
        }
        return output->write_scanlines(first, first + rows, 0, SampleTypeDesc(fileSamples), buffers.samples.data());
    };
    CheckedOutputFile file(fileName);
    output->set_ioproxy(&file);
    bool written = file.failure().empty() && output->open(fileName, spec);
    for (std::int32_t first = 0; written && first < shape.height; first += band) written = writeBand(first);
    written = output->close() && written;
    file.close();
    const std::string why = WriteFailure(written, output->geterror(), file);
    if (!why.empty()) throw FileError("cannot write " + Quoted(formatOf) + ": " + why);
}

class OpenImageIoLibrary final : public ImageLibrary {
public:
    void CheckReadableImage(const std::string& name) const override {
        CheckHasPixels(OpenInput(name, Quoted(name))->spec(), Quoted(name));
    }
    void ReadRows(const std::string& fileName, const std::string& label, RowReceiver& receiver,
                  ReadBuffers& buffers) const override {
        auto input = OpenInput(fileName, label);
        ReadPictureRows(*input, 0, fileName, label, receiver, buffers);
    }
    void CheckWritable(const std::string& finalName, bool withAlpha) const override {
        CheckWritableFile(finalName, withAlpha);
    }
    void WriteRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
                   bool withAlpha, const RowFiller& fill, WriteBuffers& buffers) const override {
        WriteFileRows(fileName, formatOf, shape, depth, withAlpha, fill, buffers);
    }
    // OpenEXR has one pool of threads for the whole process, shared by every job's files: one per
    // CPU zqhost may use when a file may use more than one (OpenEXR's own default, 0, would be one
    // per core of the machine), else none (-1), so that each file is compressed on its own job's
    // thread rather than every job queueing on one worker.
    void SetThreads(unsigned threads) const override {
        OIIO::attribute("threads", static_cast<int>(threads));
        OIIO::attribute("exr_threads", threads > 1 ? static_cast<int>(UsableCpus()) : -1);
    }
};

}  // namespace

}  // namespace zqhost

extern "C" __attribute__((visibility("default"))) const zqhost::ImageLibrary* ZqhostImageLibrary() {
    static const zqhost::OpenImageIoLibrary library;
    return &library;
}
