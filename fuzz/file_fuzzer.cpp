// Fuzzes zqhost's whole file layer as zqhost render uses it: the input is a plate file, opened
// with FrameSource::Open, read band by band into a receiver, then written through an OutputBatch
// with WriteRows and read back. Every reader and writer is reached: zqhost's own TIFF reader and
// Targa writer and OpenImageIO's readers and writers in zqhost-openimageio.so, which is loaded
// from this program's folder as zqhost loads it.
//
// The first byte of the input chooses the case, the rest is the file:
//   bits 0-1  the input's suffix: .tif .exr .png .tga
//   bits 2-3  the output's suffix: .png .exr .tif .tga
//   bit 4     the output written with alpha
//   bit 5     the output written 8-bit, not at the plate's file depth
//   bit 6     the receiver offers its own rows to be filled in place (PictureRows)
//
// A run succeeds or fails with a FileError. A run fails the fuzzer when:
// - anything but a FileError escapes (std::bad_alloc included: a frame larger than the harness
//   admits is refused in Start, as zqhost's --max-pixels does, so an allocation that large is the
//   reader's own);
// - the receiver is not started exactly once before any rows, or a band lies outside the picture,
//   is not as wide, of another sample type or not in order, or (rows handed over) the bands of a
//   read that succeeded do not cover the picture;
// - a file written without error cannot be read back, or reads back at another size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/scratch_folder.h"
#include "tools/zqhost/image_files/file_threads.h"
#include "tools/zqhost/image_files/image_io.h"
#include "tools/zqhost/image_files/output_batch.h"

namespace zqfuzz {
namespace {

using zqhost::FileDepth;
using zqhost::FileError;
using zqhost::Picture;

// The largest frame the harness admits: 4096 x 4096, 256 MiB of float samples.
constexpr std::uint64_t kMostPixels = 4096ull * 4096ull;

const char* const kInputSuffixes[] = {".tif", ".exr", ".png", ".tga"};
const char* const kOutputSuffixes[] = {".png", ".exr", ".tif", ".tga"};

[[noreturn]] void Violation(const char* what) {
    std::fprintf(stderr, "file fuzzer: %s\n", what);
    __builtin_trap();
}

void Expect(bool holds, const char* what) {
    if (!holds) Violation(what);
}

struct Case {
    std::string inputSuffix;
    std::string outputSuffix;
    bool withAlpha = false;
    bool eightBit = false;
    bool inPlace = false;

    explicit Case(std::uint8_t choice)
        : inputSuffix(kInputSuffixes[choice & 3]),
          outputSuffix(kOutputSuffixes[(choice >> 2) & 3]),
          withAlpha((choice & 0x10) != 0),
          eightBit((choice & 0x20) != 0),
          inPlace((choice & 0x40) != 0) {}
};

// Collects the frame into one picture, checking every call the reader makes against the shape it
// announced.
class CheckingCollector final : public zqhost::RowReceiver {
public:
    explicit CheckingCollector(bool inPlace) : inPlace_(inPlace) {}

    void Start(const Picture& shape) override {
        Expect(!started_, "Start came twice");
        started_ = true;
        Expect(shape.width > 0 && shape.height > 0, "a picture without pixels was started");
        Expect(shape.bytes.empty(), "the picture's shape came with pixels");
        const std::uint64_t pixels = static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.height);
        if (pixels > kMostPixels) throw FileError("the fuzz input declares more pixels than the harness admits");
        picture_ = shape;
        zqhost::Reshape(picture_, shape.width, shape.height, shape.type);
    }

    void Rows(std::int32_t firstRow, const Picture& rows) override {
        ExpectBand(firstRow, rows.height);
        Expect(rows.width == picture_.width, "a band is not as wide as the picture");
        Expect(rows.type == picture_.type, "a band is not of the picture's sample type");
        Expect(rows.bytes.size() == picture_.rowBytes() * static_cast<std::size_t>(rows.height),
               "a band's bytes are not what its rows take");
        std::memcpy(picture_.row(firstRow), rows.bytes.data(), rows.bytes.size());
        nextRow_ = firstRow + rows.height;
    }

    std::uint8_t* PictureRows(std::int32_t firstRow, std::int32_t rows) override {
        if (!inPlace_) return nullptr;
        ExpectBand(firstRow, rows);
        nextRow_ = firstRow + rows;
        handedRows_ = true;
        return picture_.row(firstRow);
    }

    // After a read that succeeded.
    const Picture& Whole() const {
        Expect(started_, "a frame read without error was never started");
        // Rows filled in place need not be asked for band by band, nor all at once.
        if (!handedRows_) Expect(nextRow_ == picture_.height, "the bands of a frame read do not cover every row");
        return picture_;
    }

private:
    void ExpectBand(std::int32_t firstRow, std::int32_t rows) const {
        Expect(started_, "rows came before Start");
        Expect(firstRow >= nextRow_ || handedRows_, "a band does not follow the one before it");
        Expect(firstRow >= 0 && rows > 0 && rows <= picture_.height - firstRow,
               "a band is empty or outside the picture");
    }

    bool inPlace_;
    bool started_ = false;
    bool handedRows_ = false;
    std::int32_t nextRow_ = 0;
    Picture picture_;
};

Picture ReadPlate(const std::string& name, bool inPlace) {
    const std::unique_ptr<zqhost::FrameSource> source = zqhost::FrameSource::Open(name, "plate");
    CheckingCollector collector(inPlace);
    zqhost::ReadBuffers buffers;
    source->ReadRows(1, collector, buffers);
    return collector.Whole();
}

// Writes the plate as zqhost render writes a frame: into the batch's temporary, committed onto
// its final name.
void WritePlate(const Picture& plate, const std::string& name, const Case& choice) {
    zqhost::OutputBatch batch;
    zqhost::WriteBuffers buffers;
    const zqhost::RowFiller copyRows = [&](std::int32_t first, Picture& rows) {
        std::memcpy(rows.bytes.data(), plate.row(first), rows.bytes.size());
    };
    const FileDepth depth = choice.eightBit ? FileDepth::UInt8 : plate.fileDepth;
    zqhost::WriteRows(batch.Reserve(name), name, zqhost::ShapeOf(plate), depth, choice.withAlpha, copyRows, buffers,
                      plate.bytes.data());
    batch.Commit();
}

void RunCase(const ScratchFolder& folder, const Case& choice, const std::uint8_t* file, std::size_t size) {
    const std::string input = folder.Write("plate" + choice.inputSuffix, file, size);
    Picture plate;
    try {
        plate = ReadPlate(input, choice.inPlace);
    } catch (const FileError&) {
        return;
    }
    const std::string output = folder.path() + "/keyed" + choice.outputSuffix;
    try {
        WritePlate(plate, output, choice);
    } catch (const FileError&) {
        return;
    }
    Picture again;
    try {
        again = ReadPlate(output, false);
    } catch (const FileError& error) {
        std::fprintf(stderr, "file fuzzer: %s\n", error.what());
        Violation("a file written without error cannot be read back");
    }
    Expect(again.width == plate.width && again.height == plate.height, "a file written reads back at another size");
}

void FuzzFiles(const std::uint8_t* data, std::size_t size) {
    // OpenImageIO and OpenEXR on the calling thread only, before the library is first loaded:
    // every input then runs alike, and no pool thread is starting or stopping while the leak
    // checker stops the world (which LeakSanitizer's tracer does not always survive).
    setenv("OPENIMAGEIO_OPTIONS", "threads=1,exr_threads=-1", 0);
    // zqhost's own readers and writers alike: OpenEXR's pool left empty.
    zqhost::SetThreadsPerFile(1);
    if (size == 0) return;
    const Case choice(data[0]);
    const ScratchFolder folder("zq-file-fuzz");
    try {
        RunCase(folder, choice, data + 1, size - 1);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "file fuzzer: %s escaped\n", error.what());
        Violation("an exception other than FileError escaped");
    } catch (...) {
        Violation("something other than an exception escaped");
    }
}

}  // namespace
}  // namespace zqfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zqfuzz::FuzzFiles(data, size);
    return 0;
}
