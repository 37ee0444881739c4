// OpenEXR written as zqhost's OpenImageIO writer wrote it: scanlines of R G B [A] at the
// picture's depth (half or float), colours multiplied by alpha, the compression by OpenImageIO's
// name ("zip", "piz", "dwaa:45", ...; zip without one), the date as capDate. Zip and zips files
// are coded and laid out here as OpenEXR's writer lays them out; the others go through OpenEXR's
// OutputFile. Either way the file is written through zqhost's own OutputFile.
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStandardAttributes.h>

#include <Iex.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/file_threads.h"
#include "tools/zqhost/image_files/formats/exr_files.h"
#include "tools/zqhost/image_files/formats/exr_support.h"
#include "tools/zqhost/image_files/formats/exr_zip.h"
#include "tools/zqhost/image_files/formats/output_file.h"

namespace zqhost {

namespace {

// 16 MiB: as the reader's bands, enough blocks in one call to keep OpenEXR's pool busy.
constexpr std::size_t kBandBytes = std::size_t{16} << 20;
// OpenEXR's own level of DWA compression, which OpenImageIO's writer states in the header.
constexpr float kDefaultDwaLevel = 45.0f;
// The deflate level of zip without one named: zlib's default, which OpenEXR's own writer uses.
constexpr int kDefaultZipLevel = 6;

struct ExrCompression {
    Imf::Compression compression = Imf::ZIP_COMPRESSION;
    std::optional<int> level;
};

// "zip", "dwaa:45" (empty: zip) as OpenEXR's compression and level; nothing for another name.
std::optional<ExrCompression> ParseCompression(const std::string& text) {
    if (text.empty()) return ExrCompression{};
    const std::size_t colon = text.find(':');
    const auto compression = ExrCompressionNamed(std::string_view(text).substr(0, colon));
    if (!compression) return std::nullopt;
    ExrCompression parsed{*compression, std::nullopt};
    if (colon == std::string::npos) return parsed;
    int level = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data() + colon + 1, end, level);
    if (error != std::errc() || at != end) return std::nullopt;
    parsed.level = level;
    return parsed;
}

// The output file as OpenEXR's stream, which seeks back to fill in its table of offsets. OpenEXR
// writes that table when its file object ends, where it cannot report a failure: the first one
// is kept, every later write refused, and Finish tells it.
class DescriptorOutput final : public Imf::OStream {
public:
    DescriptorOutput(const std::string& fileName, const std::string& failure)
        : Imf::OStream(fileName.c_str()), file_(fileName, failure) {}

    void write(const char c[], int n) override {
        if (!error_.empty()) throw Iex::IoExc(error_);
        try {
            file_.WriteAt(reinterpret_cast<const std::uint8_t*>(c), static_cast<std::size_t>(n), position_);
        } catch (const FileError& error) {
            error_ = error.what();
            throw Iex::IoExc(error_);
        }
        position_ += static_cast<std::uint64_t>(n);
    }
    std::uint64_t tellp() override { return position_; }
    void seekp(std::uint64_t position) override { position_ = position; }

    // Writes what is held and closes the file: the first failure's message, or nothing.
    std::string Finish() {
        if (error_.empty()) {
            try {
                file_.Close();
            } catch (const FileError& error) {
                error_ = error.what();
            }
        }
        return error_;
    }

private:
    OutputFile file_;
    std::string error_;
    std::uint64_t position_ = 0;
};

// The header of a file OpenEXR writes: every compression but zip and zips, which are coded here.
Imf::Header HeaderOf(const Picture& shape, FileDepth depth, bool withAlpha, const ExrCompression& compression) {
    Imf::Header header(shape.width, shape.height);
    header.compression() = compression.compression;
    if (compression.compression == Imf::DWAA_COMPRESSION || compression.compression == Imf::DWAB_COMPRESSION) {
        const float level = compression.level ? static_cast<float>(*compression.level) : kDefaultDwaLevel;
        header.dwaCompressionLevel() = level;
        header.insert("dwaCompressionLevel", Imf::FloatAttribute(level));
    }
    const Imf::PixelType type = depth == FileDepth::Half ? Imf::HALF : Imf::FLOAT;
    for (const char* name : {"R", "G", "B"}) header.channels().insert(name, Imf::Channel(type));
    if (withAlpha) header.channels().insert("A", Imf::Channel(type));
    if (!shape.dateTime.empty()) Imf::addCapDate(header, shape.dateTime);
    return header;
}

// Float B G R A `pixels`, `count` of them, as half R G B [A] samples in `samples`: OpenEXR's
// writer takes samples of the file's own type only.
void ToHalfSamples(const float* pixels, std::size_t count, bool withAlpha, std::vector<std::uint8_t>& samples) {
    const std::size_t channels = withAlpha ? 4 : 3;
    samples.resize(count * channels * sizeof(Imath::half));
    auto* out = reinterpret_cast<Imath::half*>(samples.data());
    for (std::size_t i = 0; i < count; ++i, pixels += 4, out += channels) {
        out[0] = Imath::half(pixels[kRed]);
        out[1] = Imath::half(pixels[kGreen]);
        out[2] = Imath::half(pixels[kBlue]);
        if (withAlpha) out[3] = Imath::half(pixels[kAlpha]);
    }
}

// The frame buffer of rows `first` on: float B G R A `pixels`, or (`half`) half R G B [A] ones,
// `width` to a row.
Imf::FrameBuffer FrameOf(const std::uint8_t* pixels, bool half, std::int32_t width, std::int32_t first,
                         std::int32_t rows, bool withAlpha) {
    const std::size_t channels = half && !withAlpha ? 3 : 4;
    const std::size_t sampleBytes = half ? sizeof(Imath::half) : sizeof(float);
    const std::size_t pixelBytes = channels * sampleBytes;
    const std::size_t rowBytes = pixelBytes * static_cast<std::size_t>(width);
    const std::array<std::pair<const char*, int>, 4> floatChannels{
        {{"R", kRed}, {"G", kGreen}, {"B", kBlue}, {"A", kAlpha}}};
    Imf::FrameBuffer frame;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& [name, at] = floatChannels[i];
        if (at == kAlpha && !withAlpha) continue;
        const std::size_t offset = half ? i * sampleBytes : static_cast<std::size_t>(at) * sampleBytes;
        frame.insert(name, Imf::Slice::Make(half ? Imf::HALF : Imf::FLOAT, pixels + offset, Imath::V2i(0, first), width,
                                            rows, pixelBytes, rowBytes));
    }
    return frame;
}

// Rows `first` to `first` + `rows` of the picture, filled into `buffers.rows` and given as float
// samples, alpha associated when `withAlpha`: `buffers.rows` itself when the picture is float,
// else `floats`, which the band's float copy is made in.
Picture& FloatBand(const Picture& shape, std::int32_t first, std::int32_t rows, bool withAlpha, const RowFiller& fill,
                   WriteBuffers& buffers, Picture& floats) {
    Reshape(buffers.rows, shape.width, rows, shape.type);
    fill(first, buffers.rows);
    Picture* samples = &buffers.rows;
    if (shape.type != SampleType::Float) {
        floats = ToFloatPicture(buffers.rows);
        samples = &floats;
    }
    if (withAlpha) AssociateAlpha(*samples);
    return *samples;
}

void WritePixels(DescriptorOutput& stream, const Imf::Header& header, const Picture& shape, FileDepth depth,
                 bool withAlpha, const RowFiller& fill, WriteBuffers& buffers) {
    const bool half = depth == FileDepth::Half;
    const ExrPoolUse pool;
    Imf::OutputFile file(stream, header, pool.fileThreads());
    const std::size_t floatRowBytes = static_cast<std::size_t>(shape.width) * 4 * sizeof(float);
    const std::int32_t band = BandRows(kBandBytes, floatRowBytes, std::max(shape.height, 1));
    Picture floats;
    for (std::int32_t first = 0; first < shape.height; first += band) {
        const std::int32_t rows = std::min(band, shape.height - first);
        const std::uint8_t* pixels = FloatBand(shape, first, rows, withAlpha, fill, buffers, floats).bytes.data();
        if (half) {
            ToHalfSamples(reinterpret_cast<const float*>(pixels), static_cast<std::size_t>(shape.width) * rows,
                          withAlpha, buffers.samples);
            pixels = buffers.samples.data();
        }
        file.setFrameBuffer(FrameOf(pixels, half, shape.width, first, rows, withAlpha));
        file.writePixels(rows);
    }
}

// ---- zip and zips, coded here (exr_zip.h) ----

void PutWord(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutAttribute(std::vector<std::uint8_t>& bytes, const std::string& name, const std::string& type,
                  const std::vector<std::uint8_t>& value) {
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.push_back(0);
    PutWord(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t word : words) PutWord(bytes, word);
    return bytes;
}

std::uint32_t FloatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The magic number, version and header OpenEXR's own writer writes for these scanlines: its
// attributes in name order.
std::vector<std::uint8_t> ZipFileHeader(const Picture& shape, bool half, bool withAlpha, Imf::Compression compression) {
    std::vector<std::uint8_t> bytes{0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
    if (!shape.dateTime.empty()) {
        PutAttribute(bytes, "capDate", "string",
                     std::vector<std::uint8_t>(shape.dateTime.begin(), shape.dateTime.end()));
    }
    std::vector<std::uint8_t> channels;
    for (const char* name : {"A", "B", "G", "R"}) {
        if (name[0] == 'A' && !withAlpha) continue;
        channels.push_back(static_cast<std::uint8_t>(name[0]));
        channels.push_back(0);
        const std::vector<std::uint8_t> fields = Words({half ? 1u : 2u, 0u, 1u, 1u});
        channels.insert(channels.end(), fields.begin(), fields.end());
    }
    channels.push_back(0);
    PutAttribute(bytes, "channels", "chlist", channels);
    PutAttribute(bytes, "compression", "compression", {static_cast<std::uint8_t>(compression)});
    const auto right = static_cast<std::uint32_t>(shape.width - 1);
    const auto bottom = static_cast<std::uint32_t>(shape.height - 1);
    PutAttribute(bytes, "dataWindow", "box2i", Words({0, 0, right, bottom}));
    PutAttribute(bytes, "displayWindow", "box2i", Words({0, 0, right, bottom}));
    PutAttribute(bytes, "lineOrder", "lineOrder", {0});
    PutAttribute(bytes, "pixelAspectRatio", "float", Words({FloatBits(1.0f)}));
    PutAttribute(bytes, "screenWindowCenter", "v2f", Words({FloatBits(0.0f), FloatBits(0.0f)}));
    PutAttribute(bytes, "screenWindowWidth", "float", Words({FloatBits(1.0f)}));
    bytes.push_back(0);
    return bytes;
}

// Float B G R A `pixels`, `lines` rows of `width`, as a block's raw bytes: each line's channels in
// name order, half or float samples.
void PixelsToBlock(const float* pixels, int lines, std::int32_t width, bool half, bool withAlpha,
                   std::vector<std::uint8_t>& raw) {
    const std::size_t count = static_cast<std::size_t>(width);
    const std::size_t sampleBytes = half ? 2 : 4;
    const std::array<int, 4> rgba{kAlpha, kBlue, kGreen, kRed};
    const std::array<int, 3> rgb{kBlue, kGreen, kRed};
    const int channels = withAlpha ? 4 : 3;
    const int* sources = withAlpha ? rgba.data() : rgb.data();
    raw.resize(static_cast<std::size_t>(lines) * count * static_cast<std::size_t>(channels) * sampleBytes);
    std::uint8_t* out = raw.data();
    for (int line = 0; line < lines; ++line) {
        const float* row = pixels + static_cast<std::size_t>(line) * count * 4;
        for (int k = 0; k < channels; ++k, out += count * sampleBytes) {
            const float* from = row + sources[k];
            if (half) {
                for (std::size_t x = 0; x < count; ++x) {
                    const std::uint16_t bits = Imath::half(from[4 * x]).bits();
                    out[2 * x] = static_cast<std::uint8_t>(bits);
                    out[2 * x + 1] = static_cast<std::uint8_t>(bits >> 8);
                }
            } else {
                for (std::size_t x = 0; x < count; ++x) std::memcpy(out + 4 * x, &from[4 * x], sizeof(float));
            }
        }
    }
}

// One thread's coder and buffers.
struct ZipWorker {
    explicit ZipWorker(int level) : coder(level), level(level) {}
    ExrZipCoder coder;
    int level;
    std::vector<std::uint8_t> raw;
};

// What the calling (job) thread's files are coded with, kept from file to file: the workers of
// a band and the coded blocks of one.
struct ZipWriting {
    std::vector<std::unique_ptr<ZipWorker>> workers;
    std::vector<ReusableBytes> coded;
};
ZipWriting& ThreadZipWriting() {
    thread_local ZipWriting writing;
    return writing;
}

void WriteWord(DescriptorOutput& stream, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    stream.write(bytes, 4);
}

void WriteZipPixels(DescriptorOutput& stream, const Picture& shape, FileDepth depth, bool withAlpha,
                    const ExrCompression& compression, const RowFiller& fill, WriteBuffers& buffers) {
    const bool half = depth == FileDepth::Half;
    const int blockRows = compression.compression == Imf::ZIPS_COMPRESSION ? kZipsBlockRows : kZipBlockRows;
    const std::vector<std::uint8_t> header = ZipFileHeader(shape, half, withAlpha, compression.compression);
    stream.write(reinterpret_cast<const char*>(header.data()), static_cast<int>(header.size()));
    const std::uint64_t tableAt = stream.tellp();
    const std::size_t blocks = static_cast<std::size_t>((shape.height + blockRows - 1) / blockRows);
    std::vector<std::uint64_t> offsets(blocks);
    const std::vector<char> zeros(blocks * 8, 0);
    for (std::size_t done = 0; done < zeros.size();) {
        const std::size_t piece = std::min<std::size_t>(zeros.size() - done, std::size_t{1} << 30);
        stream.write(zeros.data() + done, static_cast<int>(piece));
        done += piece;
    }
    const std::size_t floatRowBytes = static_cast<std::size_t>(shape.width) * 4 * sizeof(float);
    const auto bandBlocks =
        static_cast<std::int32_t>(std::max<std::size_t>(1, kBandBytes / (floatRowBytes * blockRows)));
    const std::int32_t band = std::min(bandBlocks * blockRows, shape.height);
    const std::size_t threads = std::max(1u, ThreadsPerFile());
    const int level = compression.level.value_or(kDefaultZipLevel);
    ZipWriting& writing = ThreadZipWriting();
    auto& workers = writing.workers;
    auto& coded = writing.coded;
    // Coders of another level are made again.
    if (!workers.empty() && workers.front()->level != level) workers.clear();
    Picture floats;
    for (std::int32_t first = 0; first < shape.height; first += band) {
        const std::int32_t rows = std::min(band, shape.height - first);
        const auto* pixels = reinterpret_cast<const float*>(
            FloatBand(shape, first, rows, withAlpha, fill, buffers, floats).bytes.data());
        const std::size_t bandCount = static_cast<std::size_t>((rows + blockRows - 1) / blockRows);
        const std::size_t used = std::min(threads, bandCount);
        while (workers.size() < used) workers.push_back(std::make_unique<ZipWorker>(level));
        // One thread codes and writes each block in turn; several code the band's blocks, then
        // they are written in order.
        if (coded.size() < (used == 1 ? 1 : bandCount)) coded.resize(used == 1 ? 1 : bandCount);
        const auto code = [&](std::size_t worker, std::size_t block, ReusableBytes& into) {
            const int top = static_cast<int>(block) * blockRows;
            const int lines = std::min(blockRows, rows - top);
            PixelsToBlock(pixels + static_cast<std::size_t>(top) * shape.width * 4, lines, shape.width, half, withAlpha,
                          workers[worker]->raw);
            workers[worker]->coder.Encode(workers[worker]->raw.data(), workers[worker]->raw.size(), into);
        };
        const auto write = [&](std::size_t block, const ReusableBytes& bytes) {
            const std::size_t index = static_cast<std::size_t>(first / blockRows) + block;
            offsets[index] = stream.tellp();
            WriteWord(stream, static_cast<std::uint32_t>(static_cast<std::int32_t>(index) * blockRows));
            WriteWord(stream, static_cast<std::uint32_t>(bytes.size()));
            stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        };
        if (used == 1) {
            for (std::size_t block = 0; block < bandCount; ++block) {
                code(0, block, coded[0]);
                write(block, coded[0]);
            }
            continue;
        }
        auto work = [&](std::size_t worker) {
            for (std::size_t block = worker; block < bandCount; block += used) code(worker, block, coded[block]);
        };
        std::vector<std::thread> helpers;
        for (std::size_t worker = 1; worker < used; ++worker) helpers.emplace_back(work, worker);
        work(0);
        for (std::thread& helper : helpers) helper.join();
        for (std::size_t block = 0; block < bandCount; ++block) write(block, coded[block]);
    }
    stream.seekp(tableAt);
    for (const std::uint64_t offset : offsets) {
        WriteWord(stream, static_cast<std::uint32_t>(offset));
        WriteWord(stream, static_cast<std::uint32_t>(offset >> 32));
    }
}

}  // namespace

bool WritesExr(const std::string& formatOf, const Picture& shape, FileDepth depth, bool withAlpha) {
    return IsExrName(formatOf) && (depth == FileDepth::Half || depth == FileDepth::Float) && shape.width > 0 &&
           shape.height > 0 && (withAlpha || shape.type == SampleType::Float) &&
           ParseCompression(shape.compression).has_value();
}

void WriteExrRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
                  bool withAlpha, const RowFiller& fill, WriteBuffers& buffers) {
    const std::string failure = "cannot write " + Quoted(formatOf) + ": ";
    const std::optional<ExrCompression> compression = ParseCompression(shape.compression);
    if (!compression) throw FileError(failure + "no OpenEXR compression '" + shape.compression + "'");
    DescriptorOutput stream(fileName, failure);
    std::string why;
    try {
        const Imf::Compression chosen = compression->compression;
        const bool zip = chosen == Imf::ZIP_COMPRESSION || chosen == Imf::ZIPS_COMPRESSION;
        if (zip) {
            WriteZipPixels(stream, shape, depth, withAlpha, *compression, fill, buffers);
        } else {
            WritePixels(stream, HeaderOf(shape, depth, withAlpha, *compression), shape, depth, withAlpha, fill,
                        buffers);
        }
    } catch (const FileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        why = error.what();
    }
    const std::string error = stream.Finish();
    if (!error.empty()) throw FileError(error);
    if (!why.empty()) throw FileError(failure + why.substr(0, why.find('\n')));
}

}  // namespace zqhost
