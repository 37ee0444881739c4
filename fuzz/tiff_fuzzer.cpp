// Fuzzes zqhost's own TIFF reader (IsPlainTiff, ReadTiffRows) with each input as a whole file.
// The reader takes outside files, so besides crashes and sanitizer reports a run fails when:
// - IsPlainTiff and ReadTiffRows disagree about the file, or a file not taken reaches the
//   receiver at all;
// - anything but a FileError escapes;
// - the receiver is not started exactly once before any rows, or the bands do not cover rows 0 to
//   height - 1 exactly once, in order, each as wide as the picture, of its sample type and with
//   exactly the bytes its rows take;
// - reading the file again with the buffers of the first read hands over different bands.
//
// The reader needs a path (it opens, checks and reads the file itself), so each input is written
// into a file of a scratch folder of its own, removed when the input is done.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "tools/zqhost/image_files/formats/targa_writer.h"
#include "tools/zqhost/image_files/formats/tiff_reader.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqfuzz {
namespace {

using zqhost::FileDepth;
using zqhost::Picture;
using zqhost::SampleType;

[[noreturn]] void Violation(const char* what) {
    std::fprintf(stderr, "tiff fuzzer: %s\n", what);
    __builtin_trap();
}

void Expect(bool holds, const char* what) {
    if (!holds) Violation(what);
}

std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) { return (hash ^ value) * 0x100000001B3ull; }

// Checks every call the reader makes against the picture it announced, and keeps a digest of the
// bands' pixels so that two reads of one file can be compared.
class CheckingReceiver final : public zqhost::RowReceiver {
public:
    void Start(const Picture& shape) override {
        Expect(starts_ == 0, "Start came twice");
        ++starts_;
        Expect(shape.width > 0 && shape.height > 0, "a picture without pixels was started");
        Expect(shape.type == SampleType::UInt8 || shape.type == SampleType::UInt16,
               "a picture of a sample type no TIFF file it takes holds");
        const FileDepth depth = shape.type == SampleType::UInt8 ? FileDepth::UInt8 : FileDepth::UInt16;
        Expect(shape.fileDepth == depth, "the file depth does not match the sample type");
        Expect(!shape.linear, "a TIFF file's colours were called linear");
        Expect(shape.bytes.empty(), "the picture's shape came with pixels");
        shape_ = ShapeOfPicture(shape);
    }

    void Rows(std::int32_t firstRow, const Picture& rows) override {
        Expect(starts_ == 1, "rows came before Start");
        Expect(firstRow == nextRow_, "a band does not start where the last one ended");
        Expect(rows.height > 0 && rows.height <= shape_.height - firstRow, "a band is empty or runs past the picture");
        Expect(rows.width == shape_.width, "a band is not as wide as the picture");
        Expect(rows.type == shape_.type, "a band is not of the picture's sample type");
        const std::size_t bytes = static_cast<std::size_t>(rows.width) * 4 * zqhost::SampleBytes(rows.type) *
                                  static_cast<std::size_t>(rows.height);
        Expect(rows.bytes.size() == bytes, "a band's bytes are not what its rows take");
        nextRow_ += rows.height;
        digest_ = Mix(digest_, static_cast<std::uint64_t>(firstRow));
        std::size_t at = 0;
        for (; at + 8 <= bytes; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, rows.bytes.data() + at, sizeof word);
            digest_ = Mix(digest_, word);
        }
        for (; at < bytes; ++at) digest_ = Mix(digest_, rows.bytes[at]);
    }

    // After a read that returned true: the bands covered the picture.
    void ExpectWhole() const {
        Expect(starts_ == 1, "a file read whole was never started");
        Expect(nextRow_ == shape_.height, "the bands of a file read whole do not cover every row");
    }
    bool Touched() const { return starts_ != 0 || nextRow_ != 0; }
    std::uint64_t digest() const { return digest_; }

private:
    static Picture ShapeOfPicture(const Picture& shape) {
        Picture kept;
        kept.width = shape.width;
        kept.height = shape.height;
        kept.type = shape.type;
        return kept;
    }

    int starts_ = 0;
    std::int32_t nextRow_ = 0;
    Picture shape_;
    std::uint64_t digest_ = 0xCBF29CE484222325ull;
};

enum class Outcome { NotTaken, Read, FileError };

Outcome ReadOnce(const std::string& path, bool taken, CheckingReceiver& receiver, zqhost::ReadBuffers& buffers) {
    try {
        const bool read = zqhost::ReadTiffRows(path, "fuzz input", receiver, buffers);
        Expect(read == taken, "IsPlainTiff and ReadTiffRows disagree about the file");
        if (!read) {
            Expect(!receiver.Touched(), "a file not taken reached the receiver");
            return Outcome::NotTaken;
        }
        receiver.ExpectWhole();
        return Outcome::Read;
    } catch (const zqhost::FileError&) {
        Expect(taken, "a file IsPlainTiff does not take gave a FileError");
        return Outcome::FileError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tiff fuzzer: %s escaped\n", error.what());
        Violation("an exception other than FileError escaped");
    } catch (...) {
        Violation("something other than an exception escaped");
    }
}

void ReadInput(const std::uint8_t* data, std::size_t size) {
    const ScratchFolder folder("zq-tiff-fuzz");
    const std::string path = folder.Write("input.tif", data, size);
    const bool taken = zqhost::IsPlainTiff(path);
    zqhost::ReadBuffers buffers;
    CheckingReceiver first;
    const Outcome outcome = ReadOnce(path, taken, first, buffers);
    if (outcome != Outcome::Read) return;
    // Again, with the buffers as the first read left them, as a rendering thread reads frame
    // after frame: nothing of the first read may show through.
    CheckingReceiver second;
    Expect(ReadOnce(path, taken, second, buffers) == Outcome::Read, "a file read once could not be read again");
    Expect(second.digest() == first.digest(), "a second read of the file gave other pixels");
}

}  // namespace
}  // namespace zqfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zqfuzz::ReadInput(data, size);
    return 0;
}
