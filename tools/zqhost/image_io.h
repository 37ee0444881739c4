// Image files (Linux builds only): stills, printf-style sequences and movies in, stills and
// sequences out, always with straight alpha on zqhost's side. Plain TIFF in and 8-bit Targa out
// are read and written here; every other file goes through OpenImageIO (image_library.h), which
// un-associates what files store associated and associates alpha for formats that hold it so.
//
// Nothing is written under a final name until all of a batch is complete: frames go to temporary
// files beside their final names, renamed onto them together at the end and removed on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/zqhost/frames.h"
#include "tools/zqhost/image_rows.h"
#include "tools/zqhost/sequence.h"

namespace zqhost {

// A plate or a matte: a still image, an image sequence or a movie. Reading is thread-safe.
class FrameSource {
public:
    enum class Kind { Still, Sequence, Movie };

    // Opens `name` (a file name or a sequence pattern). `role` ("plate", "matte") names it in
    // messages. Throws FileError for a missing or unreadable still or movie; a sequence's frames
    // are opened as they are read.
    static std::unique_ptr<FrameSource> Open(const std::string& name, const std::string& role);
    virtual ~FrameSource() = default;

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const std::string& role() const { return role_; }
    // The frames there are: a movie's 1..count; for a sequence, every frame found in its folder
    // (nothing when none is); for a still, nothing.
    virtual std::optional<FrameRange> AvailableFrames() const = 0;
    // True when `frame` can be asked for (a still has every frame).
    virtual bool HasFrame(std::int64_t frame) const = 0;
    // "plate.0007.png", "clip.mov frame 7" or the still's name, for messages.
    virtual std::string FrameLabel(std::int64_t frame) const = 0;
    // The picture of `frame`. Throws FileError.
    virtual std::shared_ptr<const Picture> Read(std::int64_t frame) const = 0;
    // The picture of `frame` handed to `receiver` in bands of rows, read through `buffers`, so
    // that a frame is never held whole outside the receiver. Throws FileError.
    virtual void ReadRows(std::int64_t frame, RowReceiver& receiver, ReadBuffers& buffers) const = 0;

protected:
    FrameSource(Kind kind, std::string name, std::string role)
        : kind_(kind), name_(std::move(name)), role_(std::move(role)) {}

private:
    Kind kind_;
    std::string name_;
    std::string role_;
};

// Files written as one unit: each Reserve gives a temporary file beside its final name; Commit
// renames them all onto their final names; whatever is not committed is removed when the batch
// ends, so a failed run leaves every final name as it found it and no temporary behind.
class OutputBatch {
public:
    OutputBatch();
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

    // Creates an empty temporary file (exclusively, with the permissions a new file of the user
    // gets) in the folder of `finalName` and returns its name. Thread-safe. Throws FileError.
    std::string Reserve(const std::string& finalName);
    // Renames every temporary onto its final name, in the order reserved. When one cannot be
    // renamed, every earlier file already replaced is put back, and any new one removed where
    // there was none, before FileError is thrown. The earlier files replaced are let go at the end,
    // on up to `threads` threads.
    void Commit(std::size_t threads = 1);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> files_;  // temporary, final
    unsigned permissions_;
};

// Checks before any rendering that `finalName` can be written: a writer exists
// for its extension, it can hold alpha when `withAlpha`, and its folder exists. Throws FileError.
void CheckWritable(const std::string& finalName, bool withAlpha);

// Writes `picture` into `fileName` in the format `formatOf`'s extension names, at `depth` where
// the format allows. With `withAlpha` false only the colour channels are written. Throws FileError.
void WritePicture(const std::string& fileName, const std::string& formatOf, const Picture& picture,
                  FileDepth depth, bool withAlpha);

// As WritePicture, for a picture of `shape` (its size, sample type, colour space and date) whose
// rows `fill` gives band by band, through `buffers`. `pictureRows`, when not null, holds every row
// already as a Picture of `shape` keeps them, for a writer that can take them as they are. Throws
// FileError.
void WriteRows(const std::string& fileName, const std::string& formatOf, const Picture& shape, FileDepth depth,
               bool withAlpha, const RowFiller& fill, WriteBuffers& buffers,
               const std::uint8_t* pictureRows = nullptr);

// Reads the still `fileName` (the first image of a file with several). Throws FileError.
Picture ReadStill(const std::string& fileName);

}  // namespace zqhost
