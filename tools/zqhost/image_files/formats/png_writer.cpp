// PNG written without OpenImageIO: the signature, IHDR, gAMA (linear pictures), tIME (the
// picture's date), the pixels in IDAT chunks, IEND.
//
// Every row is filtered with Up, one subtraction a byte: ffmpeg leaves its rows unfiltered, and on
// its 4K test picture Up deflates to three quarters of the bytes, in less time. The filtered bytes
// are one zlib stream, made in one of two ways, neither of which depends on the number of threads:
//
// - Whole, by libdeflate, on the thread that writes the file: at the same level two and a half
//   times zlib's speed, for at most 3% more bytes. Sequences are written so, each job on a core of
//   its own, the same bytes for a frame whichever frames are rendered with it.
// - In pieces of a fixed number of rows, each on a thread of its own, the way pigz does: every
//   piece is raw deflate (zlib's) primed with the 32 KiB of filtered bytes before it, ended by a
//   sync flush (the last by the stream's end), so that the pieces joined are one zlib stream, whose
//   Adler-32 is combined from theirs. A render into one file writes it so, on every core, and so
//   are pictures larger than kPngWholeStreamBytes. (libdeflate cannot end a stream anywhere but
//   at its last block, so it cannot make pieces.)
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/formats/date_fields.h"
#include "tools/zqhost/image_files/formats/output_file.h"
#include "tools/zqhost/image_files/formats/png_files.h"

namespace zqhost {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int kDefaultLevel = 6;
// The filtered bytes of a piece deflated on its own thread, and the window before it that primes it.
constexpr std::size_t kPieceBytes = std::size_t{512} << 10;
constexpr std::size_t kWindowBytes = std::size_t{32} << 10;
constexpr std::uint8_t kFilterUp = 2;
constexpr std::uint32_t kLinearGamma = 100000;

void PutBig32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

// The output file, written in chunks.
class PngFile {
public:
    PngFile(const std::string& fileName, std::string failure) : file_(fileName, std::move(failure)) {}
    void Write(const std::uint8_t* data, std::size_t bytes) { file_.Write(data, bytes); }
    void Chunk(const char (&type)[5], const std::uint8_t* data, std::size_t bytes) {
        std::array<std::uint8_t, 8> head{};
        PutBig32(head.data(), static_cast<std::uint32_t>(bytes));
        std::memcpy(head.data() + 4, type, 4);
        uLong crc = crc32(0, head.data() + 4, 4);
        // zlib gives 0 for a null buffer, whatever the CRC so far: a chunk of no bytes adds none.
        if (bytes > 0) crc = crc32_z(crc, data, bytes);
        std::array<std::uint8_t, 4> tail{};
        PutBig32(tail.data(), static_cast<std::uint32_t>(crc));
        file_.Write(head.data(), head.size());
        file_.Write(data, bytes);
        file_.Write(tail.data(), tail.size());
    }
    void Close() { file_.Close(); }

private:
    OutputFile file_;
};

struct PngShape {
    std::int32_t width;
    std::int32_t height;
    int channels;
    SampleType type;
    std::size_t rowBytes;     // a row's samples in the file
    std::int32_t pieceRows;   // rows of one deflated piece
    std::int32_t windowRows;  // rows before a piece whose filtered bytes prime it
};

PngShape ShapeOfPng(const Picture& shape, bool withAlpha) {
    PngShape png{shape.width, shape.height, withAlpha ? 4 : 3, shape.type, 0, 0, 0};
    png.rowBytes = static_cast<std::size_t>(shape.width) * png.channels * SampleBytes(shape.type);
    const std::size_t filtered = png.rowBytes + 1;
    png.pieceRows = static_cast<std::int32_t>(std::clamp<std::size_t>(kPieceBytes / filtered, 1, shape.height));
    png.windowRows = static_cast<std::int32_t>((kWindowBytes + filtered - 1) / filtered);
    return png;
}

int LevelOf(const std::string& compression) {
    const auto colon = compression.find(':');
    if (colon == std::string::npos) return kDefaultLevel;
    return std::clamp(std::atoi(compression.c_str() + colon + 1), 0, 9);
}

// The rows of a picture to be written, from row `first` on, in a Picture's layout.
struct SourceRows {
    const std::uint8_t* rows;
    std::int32_t first;
    std::size_t pictureRowBytes;
    const std::uint8_t* row(std::int32_t y) const {
        return rows + pictureRowBytes * static_cast<std::size_t>(y - first);
    }
};

// The picture's rows from `fillFirst` up to `end`: the whole picture's `pictureRows` when given,
// else `fill`'s, filled into `buffers.rows`.
SourceRows RowsFrom(const Picture& shape, const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows,
                    std::int32_t fillFirst, std::int32_t end) {
    if (pictureRows != nullptr) return {pictureRows, 0, shape.rowBytes()};
    Reshape(buffers.rows, shape.width, end - fillFirst, shape.type);
    fill(fillFirst, buffers.rows);
    return {buffers.rows.bytes.data(), fillFirst, shape.rowBytes()};
}

// Row `y` of the picture as the file's samples (R G B [A], 16-bit ones big-endian) filtered with
// Up against row `y - 1` (zeros above the first), into `out`. Subtracting bytes commutes with
// reordering them, so each filtered byte comes straight from the two rows' samples.
template <typename Sample>
void FilterRow(const PngShape& png, const Sample* __restrict current, const Sample* __restrict above,
               std::uint8_t* __restrict out) {
    constexpr int kOrder[4] = {kRed, kGreen, kBlue, kAlpha};
    const std::size_t pixels = static_cast<std::size_t>(png.width);
    const int channels = png.channels;
    for (std::size_t x = 0; x < pixels; ++x, current += 4, above += 4) {
        for (int c = 0; c < channels; ++c) {
            const Sample value = current[kOrder[c]];
            const Sample prior = above[kOrder[c]];
            if constexpr (sizeof(Sample) == 1) {
                *out++ = static_cast<std::uint8_t>(value - prior);
            } else {
                *out++ = static_cast<std::uint8_t>((value >> 8) - (prior >> 8));
                *out++ = static_cast<std::uint8_t>(value - prior);
            }
        }
    }
}

// Rows `first` to `end - 1` filtered with Up into `out`, each its filter byte and its bytes.
// `zeros` is a picture row of zeros, the row above the first.
void FilterRows(const PngShape& png, const SourceRows& source, std::int32_t first, std::int32_t end,
                const std::vector<std::uint8_t>& zeros, std::uint8_t* out) {
    for (std::int32_t y = first; y < end; ++y) {
        const std::uint8_t* above = y > 0 ? source.row(y - 1) : zeros.data();
        *out++ = kFilterUp;
        if (png.type == SampleType::UInt8) {
            FilterRow(png, source.row(y), above, out);
        } else {
            FilterRow(png, reinterpret_cast<const std::uint16_t*>(source.row(y)),
                      reinterpret_cast<const std::uint16_t*>(above), out);
        }
        out += png.rowBytes;
    }
}

// One piece of the stream: its deflated bytes, the Adler-32 and length of its filtered bytes.
struct Piece {
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    std::size_t filteredBytes = 0;
};

// Deflates the filtered `bytes`, primed with the `window` bytes before them, ending the stream
// when `last`.
void DeflatePiece(const std::uint8_t* window, std::size_t windowBytes, const std::uint8_t* bytes, std::size_t size,
                  int level, bool last, Piece& piece) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    if (windowBytes > 0) deflateSetDictionary(&stream, window, static_cast<uInt>(windowBytes));
    piece.deflated.resize(deflateBound(&stream, size) + 16);
    stream.next_in = const_cast<std::uint8_t*>(bytes);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = piece.deflated.data();
    stream.avail_out = static_cast<uInt>(piece.deflated.size());
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    piece.deflated.resize(piece.deflated.size() - stream.avail_out);
    deflateEnd(&stream);
    if (status != (last ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate failed");
    piece.adler = libdeflate_adler32(1, bytes, size);
    piece.filteredBytes = size;
}

// Filters and deflates the piece starting at row `first`: its rows, and the rows before it
// whose filtered bytes prime it.
void MakePiece(const PngShape& png, const SourceRows& source, std::int32_t first, int level, Piece& piece) {
    const std::int32_t end = std::min(first + png.pieceRows, png.height);
    const std::int32_t windowFirst = std::max(0, first - png.windowRows);
    const std::size_t filtered = png.rowBytes + 1;
    std::vector<std::uint8_t> bytes(filtered * static_cast<std::size_t>(end - windowFirst));
    const std::vector<std::uint8_t> zeros(windowFirst == 0 ? source.pictureRowBytes : 0, 0);
    FilterRows(png, source, windowFirst, end, zeros, bytes.data());
    const std::size_t windowBytes = std::min(kWindowBytes, filtered * static_cast<std::size_t>(first - windowFirst));
    const std::uint8_t* pieceBytes = bytes.data() + filtered * static_cast<std::size_t>(first - windowFirst);
    DeflatePiece(pieceBytes - windowBytes, windowBytes, pieceBytes, filtered * static_cast<std::size_t>(end - first),
                 level, end == png.height, piece);
}

// Runs `work(i)` for every i below `count` on up to `threads` threads; the first exception is
// rethrown once all have stopped.
template <typename Work>
void RunOnThreads(std::size_t count, unsigned threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                next = count;
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t helperCount = std::min<std::size_t>(threads, count) - 1;
    for (std::size_t i = 0; i < helperCount; ++i) helpers.emplace_back(worker);
    worker();
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

void WriteHeader(PngFile& file, const Picture& shape, const PngShape& png) {
    file.Write(kSignature.data(), kSignature.size());
    std::array<std::uint8_t, 13> header{};
    PutBig32(&header[0], static_cast<std::uint32_t>(png.width));
    PutBig32(&header[4], static_cast<std::uint32_t>(png.height));
    header[8] = png.type == SampleType::UInt8 ? 8 : 16;
    header[9] = png.channels == 4 ? 6 : 2;  // RGBA or RGB
    file.Chunk("IHDR", header.data(), header.size());
    if (shape.linear) {
        std::array<std::uint8_t, 4> gamma{};
        PutBig32(gamma.data(), kLinearGamma);
        file.Chunk("gAMA", gamma.data(), gamma.size());
    }
    const auto date = ParseDateFields(shape.dateTime);
    if (date && date->IsCalendarTime() && date->year >= 0 && date->year <= 0xFFFF) {
        const std::array<std::uint8_t, 7> time{
            static_cast<std::uint8_t>(date->year >> 8), static_cast<std::uint8_t>(date->year),
            static_cast<std::uint8_t>(date->month),     static_cast<std::uint8_t>(date->day),
            static_cast<std::uint8_t>(date->hour),      static_cast<std::uint8_t>(date->minute),
            static_cast<std::uint8_t>(date->second)};
        file.Chunk("tIME", time.data(), time.size());
    }
}

// The zlib stream's header for deflate at `level`: a 32 KiB window and the level's class.
std::array<std::uint8_t, 2> ZlibHeader(int level) {
    const int levelClass = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    const int cmf = 0x78;
    int flg = levelClass << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    return {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
}

// The pixels as one stream deflated whole: rows filtered into `buffers.uncoded` a band at a time
// (each band, when the rows are not given whole, filled with the row before it too, which its first
// row is filtered against), then deflated in one call into `buffers.coded`.
void WriteWholeStream(PngFile& file, const Picture& shape, const PngShape& png, const RowFiller& fill,
                      WriteBuffers& buffers, const std::uint8_t* pictureRows) {
    const std::size_t filtered = png.rowBytes + 1;
    buffers.uncoded.Resize(filtered * static_cast<std::size_t>(png.height));
    const std::vector<std::uint8_t> zeros(shape.rowBytes(), 0);
    for (std::int32_t first = 0; first < png.height; first += png.pieceRows) {
        const std::int32_t end = std::min(first + png.pieceRows, png.height);
        const SourceRows source = RowsFrom(shape, fill, buffers, pictureRows, std::max(0, first - 1), end);
        FilterRows(png, source, first, end, zeros, buffers.uncoded.data() + filtered * static_cast<std::size_t>(first));
    }
    const int level = LevelOf(shape.compression);
    if (!buffers.compressor || buffers.compressorLevel != level) {
        buffers.compressor.reset(libdeflate_alloc_compressor(level));
        if (!buffers.compressor) throw std::bad_alloc();
        buffers.compressorLevel = level;
    }
    libdeflate_compressor* compressor = buffers.compressor.get();
    buffers.coded.Resize(libdeflate_zlib_compress_bound(compressor, buffers.uncoded.size()));
    const std::size_t coded = libdeflate_zlib_compress(compressor, buffers.uncoded.data(), buffers.uncoded.size(),
                                                       buffers.coded.data(), buffers.coded.size());
    if (coded == 0) throw std::runtime_error("deflate failed");
    file.Chunk("IDAT", buffers.coded.data(), coded);
}

// The pixels in pieces: made a group at a time, each group's rows filled (when not given whole)
// with the rows before it that prime its first piece.
void WritePieces(PngFile& file, const Picture& shape, const PngShape& png, const RowFiller& fill, WriteBuffers& buffers,
                 const std::uint8_t* pictureRows, unsigned threads) {
    const int level = LevelOf(shape.compression);
    const auto header = ZlibHeader(level);
    file.Chunk("IDAT", header.data(), header.size());
    const std::int32_t groupRows = png.pieceRows * static_cast<std::int32_t>(std::max(threads, 1u));
    std::vector<Piece> pieces(std::max(threads, 1u));
    uLong adler = 1;
    for (std::int32_t first = 0; first < png.height; first += groupRows) {
        const std::int32_t end = std::min(first + groupRows, png.height);
        // The row before the window too: the window's first row is filtered against it.
        const SourceRows source =
            RowsFrom(shape, fill, buffers, pictureRows, std::max(0, first - png.windowRows - 1), end);
        const std::size_t count = static_cast<std::size_t>((end - first + png.pieceRows - 1) / png.pieceRows);
        RunOnThreads(count, threads, [&](std::size_t i) {
            MakePiece(png, source, first + static_cast<std::int32_t>(i) * png.pieceRows, level, pieces[i]);
        });
        for (std::size_t i = 0; i < count; ++i) {
            file.Chunk("IDAT", pieces[i].deflated.data(), pieces[i].deflated.size());
            adler = adler32_combine(adler, pieces[i].adler, static_cast<z_off_t>(pieces[i].filteredBytes));
        }
    }
    std::array<std::uint8_t, 4> trailer{};
    PutBig32(trailer.data(), static_cast<std::uint32_t>(adler));
    file.Chunk("IDAT", trailer.data(), trailer.size());
}

void WritePixels(PngFile& file, const Picture& shape, const PngShape& png, const RowFiller& fill, WriteBuffers& buffers,
                 const std::uint8_t* pictureRows, unsigned threads, std::size_t wholeStreamBytes) {
    if (PngFilteredBytes(shape, png.channels == 4) <= wholeStreamBytes) {
        WriteWholeStream(file, shape, png, fill, buffers, pictureRows);
    } else {
        WritePieces(file, shape, png, fill, buffers, pictureRows, threads);
    }
}

}  // namespace

void DeflateCompressorFree::operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
}

std::uint64_t PngFilteredBytes(const Picture& shape, bool withAlpha) {
    const std::uint64_t samples = static_cast<std::uint64_t>(std::max(shape.width, 0)) * (withAlpha ? 4 : 3);
    return (samples * SampleBytes(shape.type) + 1) * static_cast<std::uint64_t>(std::max(shape.height, 0));
}

bool WritesPng(const std::string& formatOf, const Picture& shape, FileDepth depth) {
    if (!IsPngName(formatOf)) return false;
    return (shape.type == SampleType::UInt8 && depth == FileDepth::UInt8) ||
           (shape.type == SampleType::UInt16 && depth == FileDepth::UInt16);
}

void WritePngRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, bool withAlpha,
                  const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows, unsigned threads,
                  std::size_t wholeStreamBytes) {
    const std::string failure = "cannot write " + Quoted(formatOf) + ": ";
    if (shape.width < 1 || shape.height < 1) {
        throw FileError(failure + "a PNG image is at least 1x1, not " + std::to_string(shape.width) + " x " +
                        std::to_string(shape.height));
    }
    const PngShape png = ShapeOfPng(shape, withAlpha);
    PngFile file(fileName, failure);
    WriteHeader(file, shape, png);
    try {
        WritePixels(file, shape, png, fill, buffers, pictureRows, threads, wholeStreamBytes);
    } catch (const std::bad_alloc&) {
        throw FileError(failure + "out of memory");
    } catch (const std::runtime_error& error) {
        if (dynamic_cast<const FileError*>(&error) != nullptr) throw;
        throw FileError(failure + error.what());
    }
    file.Chunk("IEND", nullptr, 0);
    file.Close();
}

}  // namespace zqhost
