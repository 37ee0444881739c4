// Image files (Linux builds only): stills, printf-style sequences and movies in, stills and
// sequences out, always with straight alpha on zqhost's side. Movies go through libavformat
// (movie_library.h). Plain TIFF in and 8-bit Targa out are read and written here; every other
// file goes through OpenImageIO (image_library.h), which
// un-associates what files store associated and associates alpha for formats that hold it so.
// Outputs are written through an OutputBatch (output_batch.h).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/zqhost/image_files/frames.h"
#include "tools/zqhost/image_files/image_rows.h"
#include "tools/zqhost/image_files/output_batch.h"
#include "tools/zqhost/image_files/sequence.h"

namespace zqhost {

// How a movie is opened.
struct SourceOptions {
    // Turns frames upright as the stream's display matrix says (90, 180 or 270 degrees), as players
    // show them; false keeps the orientation they are stored in.
    bool autorotate = true;
    // The most pixels a frame may declare: a movie whose stream header declares more is refused
    // before anything of it is decoded.
    std::uint64_t maxPixels = std::numeric_limits<std::uint64_t>::max();
};

// When a movie presents its frames.
// The memory a render holds for a movie it reads or writes: `fixed` bytes whatever the number of
// jobs (decoder and encoder threads, reference frames, frames waiting to be encoded) and `perJob`
// bytes for each job (the frames it converts).
struct MovieMemory {
    std::uint64_t fixed = 0;
    std::uint64_t perJob = 0;
};

struct MovieTiming {
    int timeBaseNumerator = 1;  // the stream's time base, in seconds
    int timeBaseDenominator = 25;
    // Frame N's presentation time at [N - 1], in the time base, ascending.
    std::vector<std::int64_t> times;
    // Frames follow each other at `rate` (a tick of the time base either way allowed), so that
    // frame numbers and times say the same.
    bool constantRate = true;
    int rateNumerator = 25;  // frames per second, as the stream says or its times suggest
    int rateDenominator = 1;
    // The frame size the stream header declares, after turning upright.
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool deep = false;    // samples deeper than 8 bits
    MovieMemory reading;  // what reading the movie holds, from its header
};

// A movie frame as its decoder gave it, its planes shared with the decoder rather than copied: a
// movie output that keeps its plate's own planes makes its frames from it. Freed on any thread.
class DecodedFrame {
public:
    virtual ~DecodedFrame() = default;
};

// How a YUV movie's frames are handed to the effect when they keep their own planes: the host's
// YUV format of the stream's matrix ("VUYA" or "vUYa" for BT.709, "VUya" or "vuya" for BT.601;
// float for samples deeper than 8 bits) and libav*'s name of the planes' layout ("yuva444p12le").
struct OwnPlanes {
    zq::PixelFormatCode hostFormat = 0;
    std::string layout;
};

// Where a frame read in its own planes goes: rows of a host image of `shape`'s size in the format
// asked for, from row 0 and `rowBytes` apart (negative when rows lie bottom-up).
struct HostRows {
    std::uint8_t* first = nullptr;
    std::ptrdiff_t rowBytes = 0;
};
using HostRowsFor = std::function<HostRows(const Picture& shape)>;

// A plate or a matte: a still image, an image sequence or a movie. Reading is thread-safe.
class FrameSource {
public:
    enum class Kind { Still, Sequence, Movie };

    // Opens `name` (a file name or a sequence pattern). `role` ("plate", "matte") names it in
    // messages. Throws FileError for a missing or unreadable still or movie; a sequence's frames
    // are opened as they are read.
    static std::unique_ptr<FrameSource> Open(const std::string& name, const std::string& role,
                                             const SourceOptions& options = {});
    virtual ~FrameSource() = default;

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    // The frames there are: a movie's 1..count; for a sequence, every frame found in its folder
    // (nothing when none is); for a still, nothing.
    virtual std::optional<FrameRange> AvailableFrames() const = 0;
    // True when `frame` can be asked for (a still has every frame).
    virtual bool HasFrame(std::int64_t frame) const = 0;
    // The file `frame` is read from: the sequence's file of that frame, or the still or movie.
    virtual std::string FileName(std::int64_t /*frame*/) const { return name_; }
    // "plate.0007.png", "clip.mov frame 7" or the still's name, for messages.
    virtual std::string FrameLabel(std::int64_t frame) const = 0;
    // The picture of `frame` handed to `receiver` in bands of rows, read through `buffers`, so
    // that a frame is never held whole outside the receiver. Throws FileError.
    virtual void ReadRows(std::int64_t frame, RowReceiver& receiver, ReadBuffers& buffers) const = 0;
    // A movie's timing and declared frame size, known before any frame is decoded; null for stills
    // and sequences, which have no times of their own.
    virtual const MovieTiming* timing() const { return nullptr; }
    // For a YUV movie whose frames can be handed to the effect in a host YUV format of their own
    // matrix, as they are stored (not turned), that format and their layout; nothing otherwise.
    virtual std::optional<OwnPlanes> ownPlanes() const { return std::nullopt; }
    // Frame `frame` in ownPlanes()'s host format, written into the rows `target` gives for its
    // shape, and the frame as decoded. Only for a source with ownPlanes(). Throws FileError.
    virtual std::unique_ptr<DecodedFrame> ReadOwnPlanes(std::int64_t frame, const HostRowsFor& target) const;

protected:
    FrameSource(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

private:
    Kind kind_;
    std::string name_;
};

// Checks before any rendering that `finalName` can be written: a writer exists
// for its extension, it can hold alpha when `withAlpha`, and its folder exists. Throws FileError.
void CheckWritable(const std::string& finalName, bool withAlpha);

// The depth an output named like `formatOf` is written at, for a plate stored at `depth`: a PNG
// holds 8 and 16 bits and gets 16 from every deeper plate (16-bit, half, float); every other format
// is handed the plate's own depth, which its writer keeps where the format holds it (TIFF: 8, 16,
// half, float; EXR: half and float, integers as half; Targa: 8).
FileDepth OutputDepth(const std::string& formatOf, FileDepth depth);
// The sample type the rows of an output of `depth` are handed to WriteRows in, for a picture of
// `type`: 16-bit integers for a float picture written at 16 bits (they are rounded and clamped by
// the host's converter, as for a movie), else `type`.
SampleType OutputSampleType(SampleType type, FileDepth depth);

// Writes `picture` into `fileName` in the format `formatOf`'s extension names, at `depth` where
// the format allows. With `withAlpha` false only the colour channels are written. Throws FileError.
void WritePicture(const std::string& fileName, const std::string& formatOf, const Picture& picture, FileDepth depth,
                  bool withAlpha);

// As WritePicture, for a picture of `shape` (its size, sample type, colour space and date) whose
// rows `fill` gives band by band, through `buffers`. `pictureRows`, when not null, holds every row
// already as a Picture of `shape` keeps them, for a writer that can take them as they are. Throws
// FileError.
void WriteRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
               bool withAlpha, const RowFiller& fill, WriteBuffers& buffers, const std::uint8_t* pictureRows = nullptr);

}  // namespace zqhost
