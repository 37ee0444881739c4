// What image readers and writers share: the error a file gives, and frames carried band by band
// between a file and whatever holds the frame, through buffers a rendering thread keeps.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zqhost/image_files/frames.h"
#include "tools/zqhost/image_files/reusable_bytes.h"

struct libdeflate_compressor;

namespace zqhost {

// `name` in single quotes, as messages about files name them.
inline std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// A file could not be found, read or written. The message is one line naming the file.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A name no writer takes, whatever the storage: its extension names no image format, or one that
// cannot hold what is written. A wrong command line, which trying again cannot mend.
class UnwritableName : public FileError {
public:
    using FileError::FileError;
};

// Buffers one rendering thread keeps from frame to frame while reading: a band of rows as a
// picture and the file's samples of that band.
struct ReadBuffers {
    Picture rows;
    std::vector<std::uint8_t> samples;
};

// Takes a frame band by band as it is read.
class RowReceiver {
public:
    // Once, before any rows: the frame's size, sample type, colour space, file depth and date.
    virtual void Start(const Picture& shape) = 0;
    // Rows `firstRow` to `firstRow + rows.height - 1` of the frame, in order.
    virtual void Rows(std::int32_t firstRow, const Picture& rows) = 0;
    // The receiver's own storage of rows `firstRow` to `firstRow + rows - 1` when it keeps them
    // exactly as a Picture of the shape given to Start keeps its rows (B G R A samples of its type,
    // rows packed one after another), so that a reader fills them in place instead of calling
    // Rows; null otherwise. A reader may ask band by band, in order.
    virtual std::uint8_t* PictureRows(std::int32_t /*firstRow*/, std::int32_t /*rows*/) { return nullptr; }

protected:
    ~RowReceiver() = default;
};

// Collects the bands of a frame into one picture.
class PictureCollector final : public RowReceiver {
public:
    void Start(const Picture& shape) override {
        picture = shape;
        Reshape(picture, shape.width, shape.height, shape.type);
    }
    void Rows(std::int32_t firstRow, const Picture& rows) override {
        std::memcpy(picture.row(firstRow), rows.bytes.data(), rows.bytes.size());
    }
    Picture picture;
};

// A libdeflate compressor, freed by libdeflate.
struct DeflateCompressorFree {
    void operator()(libdeflate_compressor* compressor) const;
};

// Buffers one rendering thread keeps from frame to frame while writing.
struct WriteBuffers {
    Picture rows;
    std::vector<std::uint8_t> samples;
    // A file's pixels as the format codes them before and after compression, where they are
    // compressed whole.
    ReusableBytes uncoded;
    ReusableBytes coded;
    // The compressor of the last such file, and its level: its tables are half a megabyte.
    std::unique_ptr<libdeflate_compressor, DeflateCompressorFree> compressor;
    int compressorLevel = -1;
};

// Fills `rows` (already of the right size and sample type) with the picture's rows from
// `firstRow` on.
using RowFiller = std::function<void(std::int32_t firstRow, Picture& rows)>;

}  // namespace zqhost
