// OpenEXR read through OpenEXR's InputFile into float rows of B G R A, as zqhost's OpenImageIO
// reader gives them: the data window's pixels, alpha 1 where the file has none, colours divided by
// alpha wherever it is not zero, linear, dated by the header's capDate (else the file's
// modification time), with OpenImageIO's name of the compression. Which files are taken is decided
// from zqhost's own walk of the header (exr_header.h) before OpenEXR opens the file, and before the
// receiver is started: anything OpenImageIO would describe otherwise (its own "oiio:" attributes,
// a "DateTime"), and every layout but R, G, B [, A] of one type at full resolution in one part, is
// left to it.
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <unistd.h>

#include <Iex.h>
#include <Imath/half.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/file_threads.h"
#include "tools/zqhost/image_files/formats/exr_files.h"
#include "tools/zqhost/image_files/formats/exr_header.h"
#include "tools/zqhost/image_files/formats/exr_support.h"
#include "tools/zqhost/image_files/formats/exr_zip.h"
#include "tools/zqhost/image_files/regular_file.h"

namespace zqhost {

namespace {

// 16 MiB: 68 blocks of 16 rows of a 4K float RGBA frame, enough blocks in one call to keep every
// thread of OpenEXR's pool busy on one frame.
constexpr std::size_t kBandBytes = std::size_t{16} << 20;
constexpr std::uint32_t kTiledFlag = 0x200;
constexpr std::uint32_t kNonImageFlag = 0x800;
constexpr std::uint32_t kMultiPartFlag = 0x1000;
constexpr std::int32_t kHalf = 1;
constexpr std::int32_t kFloat = 2;

// A file OpenEXR reads through its descriptor, by offset.
class DescriptorStream final : public Imf::IStream {
public:
    DescriptorStream(int fd, std::uint64_t size, const std::string& fileName)
        : Imf::IStream(fileName.c_str()), fd_(fd), size_(size) {}
    bool read(char c[], int n) override {
        for (int done = 0; done < n;) {
            const ssize_t got = pread(fd_, c + done, static_cast<std::size_t>(n - done),
                                      static_cast<off_t>(position_ + static_cast<std::uint64_t>(done)));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) Iex::throwErrnoExc();
            if (got == 0) throw Iex::InputExc("unexpected end of file");
            done += static_cast<int>(got);
        }
        position_ += static_cast<std::uint64_t>(n);
        return position_ < size_;
    }
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Attributes OpenImageIO turns into the description zqhost reads.
bool DescribesOtherwise(const ExrPart& part) {
    for (const std::string& name : part.attributes) {
        if (StartsWith(name, "oiio:") || name == "DateTime") return true;
        if (name == "capDate" && !part.capDate) return true;
    }
    return false;
}

// True when `part` holds R, G, B and optionally A, nothing else, all of `type` at full resolution.
bool IsRgbOrRgba(const ExrPart& part, std::int32_t type) {
    const std::size_t count = part.channels.size();
    if (count != 3 && count != 4) return false;
    constexpr std::array<std::string_view, 4> kNames{"A", "B", "G", "R"};  // in the file's order
    for (std::size_t i = 0; i < count; ++i) {
        const ExrChannel& channel = part.channels[i];
        if (channel.name != kNames[i + 4 - count] || channel.pixelType != type) return false;
        if (channel.xSampling != 1 || channel.ySampling != 1) return false;
    }
    return true;
}

// The sample type of the file's channels when this reader takes the file.
std::optional<std::int32_t> TakenType(const ExrHeader& header) {
    const ExrPart& part = header.first;
    if ((header.version & (kNonImageFlag | kMultiPartFlag)) != 0 || header.parts != 1 || part.deep) return {};
    if (part.tileLevels != 0 || part.compression < 0 || part.compression > 9 || DescribesOtherwise(part)) return {};
    const std::int64_t width = std::int64_t{part.dataWindow[2]} - part.dataWindow[0] + 1;
    const std::int64_t height = std::int64_t{part.dataWindow[3]} - part.dataWindow[1] + 1;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return {};
    for (const std::int32_t type : {kHalf, kFloat}) {
        if (IsRgbOrRgba(part, type)) return type;
    }
    return {};
}

// The first line of an exception's text.
std::string FirstLine(const char* text) {
    std::string line(text);
    line = line.substr(0, line.find('\n'));
    return line.empty() ? "unknown error" : line;
}

// Associated to straight, as UnassociateAlpha does it: colours divided by a non-zero alpha.
void UnassociateRows(float* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, pixels += 4) {
        const float alpha = pixels[kAlpha];
        if (alpha == 0.0f) continue;
        pixels[kBlue] /= alpha;
        pixels[kGreen] /= alpha;
        pixels[kRed] /= alpha;
    }
}

// The rows of a band: whole blocks (tiles or the scanlines a compression codes together) of at
// most kBandBytes, at least one block.
std::int32_t BandOf(const ExrPart& part, std::size_t rowBytes, std::int32_t height) {
    std::int32_t block = static_cast<std::int32_t>(part.tileHeight);
    if (block == 0) {
        switch (part.compression) {
            case 0:
            case 1:
            case 2:
                block = 1;
                break;
            case 3:
            case 5:
                block = 16;
                break;
            case 9:
                block = 256;
                break;
            default:
                block = 32;
        }
    }
    const auto blocks = static_cast<std::int64_t>(std::max<std::size_t>(1, kBandBytes / (rowBytes * block)));
    return static_cast<std::int32_t>(std::min<std::int64_t>(blocks * block, height));
}

// Reads rows `first` to `first + rows - 1` of the picture into `pixels` (B G R A floats, rows of
// `width` packed) and un-associates them.
void ReadBand(Imf::InputFile& file, const ExrPart& part, bool hasAlpha, std::int32_t width, std::int32_t first,
              std::int32_t rows, std::uint8_t* pixels) {
    const std::size_t pixelBytes = 4 * sizeof(float);
    const std::size_t rowBytes = pixelBytes * static_cast<std::size_t>(width);
    const Imath::V2i origin(part.dataWindow[0], part.dataWindow[1] + first);
    Imf::FrameBuffer frame;
    const std::array<std::pair<const char*, int>, 4> channels{
        {{"R", kRed}, {"G", kGreen}, {"B", kBlue}, {"A", kAlpha}}};
    for (const auto& [name, at] : channels) {
        frame.insert(name, Imf::Slice::Make(Imf::FLOAT, pixels + at * sizeof(float), origin, width, rows, pixelBytes,
                                            rowBytes, 1, 1, 1.0));
    }
    file.setFrameBuffer(frame);
    file.readPixels(origin.y, origin.y + rows - 1);
    if (hasAlpha) {
        UnassociateRows(reinterpret_cast<float*>(pixels),
                        static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
    }
}

// Where OpenEXR's samples of a channel go in a B G R A pixel, the channels in the file's (name)
// order: A B G R, or B G R.
constexpr std::array<int, 4> kRgbaTargets{kAlpha, kBlue, kGreen, kRed};
constexpr std::array<int, 3> kRgbTargets{kBlue, kGreen, kRed};

// One block's `lines` scanlines of `width` pixels, each line's channels one after another (half or
// float samples), as B G R A floats into `pixels`, alpha 1 where the file has none.
void BlockToPixels(const std::uint8_t* raw, int lines, std::int32_t width, int channels, bool half, float* pixels) {
    const std::size_t sampleBytes = half ? 2 : 4;
    const std::size_t count = static_cast<std::size_t>(width);
    const int* targets = channels == 4 ? kRgbaTargets.data() : kRgbTargets.data();
    for (int line = 0; line < lines; ++line) {
        float* out = pixels + static_cast<std::size_t>(line) * count * 4;
        for (int k = 0; k < channels; ++k, raw += count * sampleBytes) {
            float* to = out + targets[k];
            if (half) {
                for (std::size_t x = 0; x < count; ++x) {
                    Imath::half value;
                    value.setBits(static_cast<std::uint16_t>(raw[2 * x] | raw[2 * x + 1] << 8));
                    to[4 * x] = value;
                }
            } else {
                for (std::size_t x = 0; x < count; ++x) std::memcpy(&to[4 * x], raw + 4 * x, sizeof(float));
            }
        }
        if (channels == 3) {
            for (std::size_t x = 0; x < count; ++x) out[4 * x + kAlpha] = 1.0f;
        }
    }
}

// The zip- or zips-coded blocks of a single-part scanline file, read by the table of offsets
// after its header and decoded here with libdeflate, blocks of a band on several threads.
class ZipBlocks {
public:
    ZipBlocks(int fd, std::uint64_t fileBytes, const ExrHeader& header, const Picture& shape, const std::string& label)
        : fd_(fd),
          fileBytes_(fileBytes),
          label_(label),
          width_(shape.width),
          height_(shape.height),
          firstY_(header.first.dataWindow[1]),
          channels_(static_cast<int>(header.first.channels.size())),
          half_(header.first.channels.front().pixelType == kHalf),
          blockRows_(header.first.compression == Imf::ZIPS_COMPRESSION ? kZipsBlockRows : kZipBlockRows) {
        const std::uint64_t blocks = (static_cast<std::uint64_t>(height_) + blockRows_ - 1) / blockRows_;
        if (header.headerBytes > fileBytes || blocks > (fileBytes - header.headerBytes) / 8) {
            Refuse("its table of blocks runs past its end");
        }
        std::vector<std::uint8_t> table(static_cast<std::size_t>(blocks) * 8);
        ReadAt(header.headerBytes, table.data(), table.size());
        offsets_.resize(static_cast<std::size_t>(blocks));
        for (std::size_t i = 0; i < offsets_.size(); ++i) {
            std::uint64_t offset = 0;
            for (int b = 7; b >= 0; --b) offset = offset << 8 | table[8 * i + static_cast<std::size_t>(b)];
            offsets_[i] = offset;
        }
    }

    int blockRows() const { return blockRows_; }

    // Rows `first` to `first + rows - 1` (whole blocks, or the last rows) into B G R A floats at
    // `pixels`, on up to `threads` threads.
    void ReadBand(std::int32_t first, std::int32_t rows, std::uint8_t* pixels, unsigned threads) {
        const std::size_t firstBlock = static_cast<std::size_t>(first / blockRows_);
        const std::size_t blocks = static_cast<std::size_t>((rows + blockRows_ - 1) / blockRows_);
        const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, blocks));
        while (workers_.size() < workers) workers_.push_back(std::make_unique<Worker>());
        auto work = [&](std::size_t worker) {
            for (std::size_t block = worker; block < blocks; block += workers) {
                ReadBlock(*workers_[worker], firstBlock + block, first, pixels);
                if (!workers_[worker]->failure.empty()) return;
            }
        };
        std::vector<std::thread> helpers;
        for (std::size_t worker = 1; worker < workers; ++worker) helpers.emplace_back(work, worker);
        work(0);
        for (std::thread& helper : helpers) helper.join();
        std::string failure;
        for (std::size_t worker = 0; worker < workers; ++worker) {
            if (failure.empty()) failure = workers_[worker]->failure;
            workers_[worker]->failure.clear();
        }
        if (!failure.empty()) Refuse(failure);
    }

private:
    struct Worker {
        ExrZipCoder coder;
        ReusableBytes coded;
        ReusableBytes raw;
        std::string failure;
    };
    // The workers of the calling (job) thread's files, kept from file to file with their buffers.
    static std::vector<std::unique_ptr<Worker>>& ThreadWorkers() {
        thread_local std::vector<std::unique_ptr<Worker>> workers;
        return workers;
    }

    [[noreturn]] void Refuse(const std::string& why) const { throw FileError("cannot read " + label_ + ": " + why); }

    bool ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t bytes) const {
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t got = pread(fd_, into + done, bytes - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    // Block `index` decoded into its rows of `pixels`, whose first row is `first`; a failure kept
    // in the worker.
    void ReadBlock(Worker& worker, std::size_t index, std::int32_t first, std::uint8_t* pixels) const {
        const std::int32_t top = static_cast<std::int32_t>(index) * blockRows_;
        const int lines = std::min(blockRows_, height_ - top);
        const std::size_t rawBytes = static_cast<std::size_t>(lines) * static_cast<std::size_t>(width_) *
                                     static_cast<std::size_t>(channels_) * (half_ ? 2 : 4);
        const std::string where = "its block at row " + std::to_string(top);
        const std::uint64_t offset = offsets_[index];
        std::uint8_t head[8];
        if (offset > fileBytes_ || fileBytes_ - offset < 8 || !ReadAt(offset, head, 8)) {
            worker.failure = where + " lies outside the file";
            return;
        }
        std::int32_t y = 0;
        std::int32_t codedBytes = 0;
        std::memcpy(&y, head, 4);
        std::memcpy(&codedBytes, head + 4, 4);
        if (std::int64_t{y} != std::int64_t{firstY_} + top || codedBytes < 0 ||
            static_cast<std::uint64_t>(codedBytes) > rawBytes) {
            worker.failure = where + " is not where the table of blocks says";
            return;
        }
        if (static_cast<std::uint64_t>(codedBytes) > fileBytes_ - offset - 8) {
            worker.failure = where + " runs past the end of the file";
            return;
        }
        worker.coded.Resize(static_cast<std::size_t>(codedBytes));
        worker.raw.Resize(rawBytes);
        if (!ReadAt(offset + 8, worker.coded.data(), worker.coded.size()) ||
            !worker.coder.Decode(worker.coded.data(), worker.coded.size(), worker.raw.data(), rawBytes)) {
            worker.failure = where + " is damaged";
            return;
        }
        float* out = reinterpret_cast<float*>(pixels) + static_cast<std::size_t>(top - first) * width_ * 4;
        BlockToPixels(worker.raw.data(), lines, width_, channels_, half_, out);
    }

    int fd_;
    std::uint64_t fileBytes_;
    const std::string& label_;
    std::int32_t width_;
    std::int32_t height_;
    std::int32_t firstY_;
    int channels_;
    bool half_;
    int blockRows_;
    std::vector<std::uint64_t> offsets_;
    std::vector<std::unique_ptr<Worker>>& workers_ = ThreadWorkers();
};

// True when the blocks are coded here: zip or zips scanlines in increasing order.
bool CodesHere(const ExrHeader& header) {
    const ExrPart& part = header.first;
    return (header.version & kTiledFlag) == 0 && part.tileHeight == 0 && part.lineOrder == 0 &&
           (part.compression == Imf::ZIP_COMPRESSION || part.compression == Imf::ZIPS_COMPRESSION);
}

void ReadZipPixels(int fd, std::uint64_t size, const ExrHeader& header, const Picture& shape, const std::string& label,
                   RowReceiver& receiver, ReadBuffers& buffers) {
    ZipBlocks blocks(fd, size, header, shape, label);
    const bool hasAlpha = header.first.channels.size() == 4;
    const std::int32_t band = BandOf(header.first, shape.rowBytes(), shape.height);
    const unsigned threads = ThreadsPerFile();
    for (std::int32_t first = 0; first < shape.height; first += band) {
        const std::int32_t rows = std::min(band, shape.height - first);
        std::uint8_t* pixels = receiver.PictureRows(first, rows);
        if (pixels == nullptr) {
            Reshape(buffers.rows, shape.width, rows, SampleType::Float);
            pixels = buffers.rows.bytes.data();
        }
        blocks.ReadBand(first, rows, pixels, threads);
        if (hasAlpha) UnassociateRows(reinterpret_cast<float*>(pixels), static_cast<std::size_t>(shape.width) * rows);
        if (pixels == buffers.rows.bytes.data()) receiver.Rows(first, buffers.rows);
    }
}

void ReadPixels(int fd, std::uint64_t size, const std::string& fileName, const ExrPart& part, const Picture& shape,
                RowReceiver& receiver, ReadBuffers& buffers) {
    const ExrPoolUse pool;
    DescriptorStream stream(fd, size, fileName);
    Imf::InputFile file(stream, pool.fileThreads());
    const bool hasAlpha = part.channels.size() == 4;
    const std::int32_t band = BandOf(part, shape.rowBytes(), shape.height);
    for (std::int32_t first = 0; first < shape.height; first += band) {
        const std::int32_t rows = std::min(band, shape.height - first);
        if (std::uint8_t* own = receiver.PictureRows(first, rows)) {
            ReadBand(file, part, hasAlpha, shape.width, first, rows, own);
            continue;
        }
        Reshape(buffers.rows, shape.width, rows, SampleType::Float);
        ReadBand(file, part, hasAlpha, shape.width, first, rows, buffers.rows.bytes.data());
        receiver.Rows(first, buffers.rows);
    }
}

}  // namespace

bool IsExrName(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || fileName.size() - dot != 4) return false;
    std::string suffix = fileName.substr(dot + 1);
    for (char& c : suffix) c = static_cast<char>(c | 0x20);
    return suffix == "exr";
}

bool IsDirectExr(const std::string& fileName) {
    std::uint64_t size = 0;
    const Descriptor file(OpenRegularFile(fileName, size));
    if (file.fd() < 0) return false;
    const std::optional<ExrHeader> header = CheckExrHeader(file.fd(), size, Quoted(fileName));
    return header && TakenType(*header);
}

bool ReadExrRows(const std::string& fileName, const std::string& label, RowReceiver& receiver, ReadBuffers& buffers) {
    std::uint64_t size = 0;
    const Descriptor file(OpenRegularFile(fileName, size));
    if (file.fd() < 0) return false;
    const std::optional<ExrHeader> header = CheckExrHeader(file.fd(), size, label);
    if (!header) return false;
    const std::optional<std::int32_t> type = TakenType(*header);
    if (!type) return false;
    const ExrPart& part = header->first;
    Picture shape;
    shape.width = part.dataWindow[2] - part.dataWindow[0] + 1;
    shape.height = part.dataWindow[3] - part.dataWindow[1] + 1;
    shape.type = SampleType::Float;
    shape.fileDepth = *type == kHalf ? FileDepth::Half : FileDepth::Float;
    shape.linear = true;
    shape.dateTime = part.capDate ? *part.capDate : ModificationTime(fileName);
    shape.compression = ExrCompressionName(static_cast<Imf::Compression>(part.compression));
    receiver.Start(shape);
    try {
        if (CodesHere(*header)) {
            ReadZipPixels(file.fd(), size, *header, shape, label, receiver, buffers);
        } else {
            ReadPixels(file.fd(), size, fileName, part, shape, receiver, buffers);
        }
    } catch (const FileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error& error) {
        throw FileError("cannot read " + label + ": " + error.what());
    } catch (const std::exception& error) {
        throw FileError("cannot read " + label + ": " + FirstLine(error.what()));
    }
    return true;
}

}  // namespace zqhost
