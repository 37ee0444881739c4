#include "tools/zqhost/commands/render_frames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/stack_thread.h"
#include "tools/zqhost/commands/frame_admission.h"
#include "tools/zqhost/commands/input_output_overlap.h"
#include "tools/zqhost/commands/job_memory.h"
#include "tools/zqhost/commands/movie_output.h"
#include "tools/zqhost/commands/progress.h"
#include "tools/zqhost/commands/render_check.h"
#include "tools/zqhost/commands/stop_signals.h"
#include "tools/zqhost/driver/keyer.h"
#include "tools/zqhost/image_files/compression.h"
#include "tools/zqhost/image_files/file_limits.h"
#include "tools/zqhost/image_files/file_threads.h"
#include "tools/zqhost/image_files/image_io.h"
#include "tools/zqhost/image_files/image_library.h"
#include "tools/zqhost/image_files/movie_library.h"
#include "tools/zqhost/image_files/preview.h"
#include "tools/zqhost/image_files/run_aside.h"
#include "tools/zqhost/image_files/usable_cpus.h"

namespace zqhost {

namespace {

using Clock = std::chrono::steady_clock;

// The formats frames are handed to the effect in without --format: "bgra" when plate and matte
// are 8-bit, else "BGra". The effect computes in float whatever it is handed, so both key to the
// same bytes as the working format "VUya" (the tests compare them), without its conversion to YUV
// and back, and "bgra" holds a frame in a quarter of the memory. 16-bit "Bgra" would change the
// last bits of 16-bit outputs, so deeper files go through float.
const zq::PixelFormatCode kEightBitFormat = zq::MakePixelFormatCode("bgra");
const zq::PixelFormatCode kFloatFormat = zq::MakePixelFormatCode("BGra");

// The frame number a still plate is rendered as: the time handed to the effect.
constexpr std::int64_t kStillFrame = 0;
// How often the progress bar is redrawn.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

struct RenderPlan {
    std::unique_ptr<FrameSource> plate;
    std::unique_ptr<FrameSource> matte;
    std::vector<std::int64_t> frames;
    std::vector<std::int64_t> matteFrames;  // the matte frame keyed with each of `frames`
    FramePattern output;
    std::optional<FramePattern> preview;
    bool movieOutput = false;  // every frame goes into one movie
    // A YUV movie plate keyed into a movie that keeps its own planes: the host format its frames
    // are handed in, and the planes' layout. The matte is handed in its own RGB layout as ever:
    // the effect converts it row by row, and its luma is the same as on the RGB way.
    std::optional<OwnPlanes> ownPlanes;
};

FramePattern ParseName(const std::string& text, const char* what) {
    std::string error;
    auto pattern = FramePattern::Parse(text, &error);
    if (!pattern) throw UsageError(std::string("bad ") + what + " name " + error);
    return *pattern;
}

std::string RangeText(const FrameRange& range) {
    return range.count() == 1 ? std::to_string(range.first)
                              : std::to_string(range.first) + "-" + std::to_string(range.last);
}

std::vector<std::int64_t> PlateFrames(const FrameSource& plate, const std::optional<FrameRange>& asked) {
    if (plate.kind() == FrameSource::Kind::Still) {
        if (asked) throw UsageError("--frames needs a sequence or movie INPUT, and '" + plate.name() + "' is a still");
        return {kStillFrame};
    }
    const std::optional<FrameRange> range = asked ? asked : plate.AvailableFrames();
    if (!range) throw FileError("no frames of the plate '" + plate.name() + "' found (give --frames FIRST-LAST)");
    std::vector<std::int64_t> frames;
    for (std::int64_t frame = range->first; frame <= range->last; ++frame) {
        if (!plate.HasFrame(frame)) {
            throw FileError("the plate has no frame " + std::to_string(frame) + ": " + plate.FrameLabel(frame) +
                            " is missing");
        }
        frames.push_back(frame);
    }
    return frames;
}

// "25 fps", "29.97 fps" or "a variable rate".
std::string RateText(const MovieTiming& timing) {
    if (!timing.constantRate) return "a variable rate";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g fps",
                  static_cast<double>(timing.rateNumerator) / static_cast<double>(timing.rateDenominator));
    return text;
}

// True when `a` ticks of time base `aBase` come no later than `b` ticks of `bBase`, in exact
// fractions.
bool NoLater(std::int64_t a, const MovieTiming& aBase, std::int64_t b, const MovieTiming& bBase) {
    const __int128 left = static_cast<__int128>(a) * aBase.timeBaseNumerator * bBase.timeBaseDenominator;
    const __int128 right = static_cast<__int128>(b) * bBase.timeBaseNumerator * aBase.timeBaseDenominator;
    return left <= right;
}

// The matte frame shown at `time` (ticks of the plate's time base from its first frame), as an
// editor lays both from their first frames: the one whose interval, from its time to the next
// frame's (the last lasting one frame at the matte's rate), holds it; 0 when the matte has ended.
std::int64_t MatteFrameAt(std::int64_t time, const MovieTiming& plate, const MovieTiming& matte) {
    const std::vector<std::int64_t>& times = matte.times;
    // The first matte frame after `time`, by its offset from the matte's first.
    const auto after = std::upper_bound(times.begin(), times.end(), time, [&](std::int64_t t, std::int64_t frame) {
        return !NoLater(frame - times.front(), matte, t, plate);
    });
    if (after == times.begin()) return 0;
    const auto frame = static_cast<std::int64_t>(after - times.begin());
    if (after == times.end()) {
        // The last frame lasts one frame at the matte's rate: rate / time base ticks.
        const __int128 ticks = static_cast<__int128>(matte.rateDenominator) * matte.timeBaseDenominator;
        const __int128 per = static_cast<__int128>(matte.rateNumerator) * matte.timeBaseNumerator;
        const auto duration = static_cast<std::int64_t>(per > 0 ? (ticks + per - 1) / per : 1);
        if (NoLater(times.back() - times.front() + duration, matte, time, plate)) return 0;
    }
    return frame;
}

// The matte frame keyed with each plate frame: the frame of the same number, or, for a movie
// matte and a movie plate whose rates differ (or either's is variable), the matte frame shown at
// the plate frame's time, told once on stderr. 0 where the matte has no frame.
std::vector<std::int64_t> MatteFrames(const FrameSource& matte, const FrameSource& plate,
                                      const std::vector<std::int64_t>& frames) {
    const MovieTiming* plateTiming = plate.timing();
    const MovieTiming* matteTiming = matte.timing();
    if (plateTiming == nullptr || matteTiming == nullptr) return frames;
    const bool sameRate = plateTiming->constantRate && matteTiming->constantRate &&
                          static_cast<std::int64_t>(plateTiming->rateNumerator) * matteTiming->rateDenominator ==
                              static_cast<std::int64_t>(matteTiming->rateNumerator) * plateTiming->rateDenominator;
    if (sameRate) return frames;
    std::fprintf(stderr,
                 "zqhost render: note: the matte runs at %s, the plate at %s: each plate frame is keyed with the "
                 "matte frame shown at its time\n",
                 RateText(*matteTiming).c_str(), RateText(*plateTiming).c_str());
    std::vector<std::int64_t> matched;
    matched.reserve(frames.size());
    const std::vector<std::int64_t>& times = plateTiming->times;
    for (const std::int64_t frame : frames) {
        const std::int64_t time = times[static_cast<std::size_t>(frame - 1)] - times.front();
        matched.push_back(MatteFrameAt(time, *plateTiming, *matteTiming));
    }
    return matched;
}

void CheckMatteCovers(const FrameSource& matte, const FrameSource& plate, const std::vector<std::int64_t>& frames,
                      const std::vector<std::int64_t>& matteFrames) {
    if (matte.kind() == FrameSource::Kind::Still) return;
    if (plate.kind() == FrameSource::Kind::Still) {
        throw UsageError("the matte '" + matte.name() + "' has frames, but the plate '" + plate.name() +
                         "' is a single image");
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (matteFrames[i] >= 1 && matte.HasFrame(matteFrames[i])) continue;
        if (matteFrames[i] != frames[i]) {
            throw FileError("the matte is shorter than the plate: it has no frame at the time of " +
                            plate.FrameLabel(frames[i]) + " (the plate has frames " +
                            RangeText({frames.front(), frames.back()}) + ")");
        }
        throw FileError("the matte is shorter than the plate: " + matte.FrameLabel(frames[i]) +
                        " is missing (the plate has frames " + RangeText({frames.front(), frames.back()}) + ")");
    }
}

// Outputs are renamed into place only once every frame is rendered; a folder in the way of one
// would fail that rename after the outputs before it had already replaced earlier ones. Throws
// FileError naming the first such frame's output.
void CheckNoFolderInTheWay(const FramePattern& names, const std::vector<std::int64_t>& frames) {
    for (const std::int64_t frame : frames) {
        const std::string name = names.NameOf(frame);
        std::error_code error;
        if (std::filesystem::is_directory(name, error)) {
            throw FileError("cannot write " + Quoted(name) + ": it is a folder");
        }
    }
}

// The file a movie OUTPUT names: the name as written, with "%%" standing for "%".
std::string MovieFileName(const RenderPlan& plan) { return plan.output.NameOf(0); }

MovieOutputSettings MovieSettings(const RenderOptions& options, const RenderPlan& plan) {
    MovieOutputSettings settings;
    settings.finalName = MovieFileName(plan);
    settings.codec = options.codec;
    if (plan.plate->kind() == FrameSource::Kind::Movie) settings.plateMovie = plan.plate->name();
    settings.firstFrame = plan.frames.front();
    settings.frameCount = static_cast<std::int64_t>(plan.frames.size());
    settings.copyAudio = !options.noAudio;
    if (options.fpsNumerator > 0) settings.rate = {options.fpsNumerator, options.fpsDenominator};
    if (plan.ownPlanes) settings.plateLayout = plan.ownPlanes->layout;
    if (const MovieTiming* timing = plan.plate->timing()) {
        settings.timeBase = {timing->timeBaseNumerator, timing->timeBaseDenominator};
        for (const std::int64_t frame : plan.frames)
            settings.frameTimes.push_back(timing->times[static_cast<std::size_t>(frame - 1)]);
    }
    return settings;
}

// A movie output is checked, container and codec, before anything is rendered: a refusal is a
// wrong command line.
void CheckMovieOutput(const RenderOptions& options, const RenderPlan& plan) {
    if (plan.preview) throw UsageError("--preview writes images, and OUTPUT '" + options.output + "' is a movie");
    if (options.fpsNumerator > 0 && plan.plate->kind() == FrameSource::Kind::Movie) {
        throw UsageError("--fps is for a sequence or still plate; a movie plate's own rate is kept");
    }
    const std::string why = LoadedMovieLibrary().WhyNotWritable(MovieSettings(options, plan));
    if (!why.empty()) throw UsageError(why);
    CheckNoFolderInTheWay(plan.output, {plan.frames.front()});
    std::error_code error;
    const std::string name = MovieFileName(plan);
    const std::string folder = FolderOf(name);
    if (!std::filesystem::is_directory(folder, error)) throw CannotWrite(name, "no folder " + Quoted(folder));
}

// A YUV movie plate keyed into a movie whose codec holds its layout keeps its own planes: its
// frames are handed to the effect in the host YUV format of their matrix and only their alpha
// changes. A plate that is RGB, turned upright, of another matrix or of a layout the codec lacks,
// and a render asked for in a --format, go the RGB way.
std::optional<OwnPlanes> OwnPlanesFor(const RenderOptions& options, const RenderPlan& plan) {
    if (!plan.movieOutput || options.format) return std::nullopt;
    std::optional<OwnPlanes> own = plan.plate->ownPlanes();
    if (!own) return std::nullopt;
    MovieOutputSettings settings = MovieSettings(options, plan);
    settings.plateLayout = own->layout;
    if (!LoadedMovieLibrary().KeepsPlanes(settings)) return std::nullopt;
    return own;
}

void CheckOutputNames(const RenderPlan& plan) {
    const bool stillPlate = plan.plate->kind() == FrameSource::Kind::Still;
    if (plan.frames.size() > 1 && !plan.output.IsSequence()) {
        throw UsageError("OUTPUT '" + plan.output.text() + "' names one file, but " +
                         std::to_string(plan.frames.size()) +
                         " frames are rendered (name a sequence, e.g. out.%04d.png)");
    }
    if (stillPlate && plan.output.IsSequence()) {
        throw UsageError("OUTPUT '" + plan.output.text() + "' names a sequence, but the plate is a single image");
    }
    CheckWritable(plan.output.NameOf(plan.frames.front()), true);
    if (plan.preview) CheckWritable(plan.preview->NameOf(plan.frames.front()), false);
    CheckNoFolderInTheWay(plan.output, plan.frames);
    if (plan.preview) CheckNoFolderInTheWay(*plan.preview, plan.frames);
}

RenderPlan MakePlan(const RenderOptions& options) {
    RenderPlan plan;
    plan.output = ParseName(options.output, "OUTPUT");
    if (options.compression) {
        const std::string why = CheckCompression(plan.output.text(), *options.compression);
        if (!why.empty()) throw UsageError(why);
    }
    if (options.preview) plan.preview = ParseName(PreviewName(options.output), "preview");
    ParseName(options.input, "INPUT");
    ParseName(options.matte, "matte");
    SetMostPixelsPerFile(options.maxPixels);
    const SourceOptions reading{!options.noAutorotate, options.maxPixels};
    // The matte is opened beside the plate (opening a movie decodes a frame or two); the plate's
    // faults are told first.
    std::future<std::unique_ptr<FrameSource>> matte =
        RunAside([&] { return FrameSource::Open(options.matte, "matte", reading); });
    plan.plate = FrameSource::Open(options.input, "plate", reading);
    plan.frames = PlateFrames(*plan.plate, options.frames);
    plan.matte = matte.get();
    plan.matteFrames = MatteFrames(*plan.matte, *plan.plate, plan.frames);
    CheckMatteCovers(*plan.matte, *plan.plate, plan.frames, plan.matteFrames);
    CheckOutputsAreNotInputs(*plan.plate, *plan.matte, plan.frames, plan.output, plan.preview);
    plan.movieOutput = !plan.output.IsSequence() && IsMovieName(options.output);
    if (plan.movieOutput) {
        CheckMovieOutput(options, plan);
        plan.ownPlanes = OwnPlanesFor(options, plan);
    } else if (!options.codec.empty()) {
        throw UsageError("--codec is for a movie OUTPUT, and '" + options.output + "' is not one");
    } else {
        CheckOutputNames(plan);
    }
    return plan;
}

// A render asked to stop by a signal before it had written anything.
class Stopped : public std::runtime_error {
public:
    explicit Stopped(int signal)
        : std::runtime_error("stopped by signal " + std::to_string(signal) + " (" + strsignal(signal) +
                             "): no output written, earlier outputs as they were") {}
};

// Hands frame indices to the rendering threads and collects what they report. Only the first
// thread starts at once; the others wait until its plate tells the size of a frame, and those
// whose frames would not fit in memory end without one.
class FrameQueue {
public:
    FrameQueue(std::size_t count, std::size_t jobs, const StopSignals& stop)
        : count_(count), stop_(stop), jobs_(jobs) {}

    // The next frame index for the thread `worker` (0 for the first) to render, or nothing when
    // all are taken, one has failed, the render is asked to stop or the thread is one too many.
    std::optional<std::size_t> Take(std::size_t worker) {
        if (worker > 0 && !MayWork(worker)) return std::nullopt;
        if (failed_.load() || stop_.received() != 0) return std::nullopt;
        const std::size_t index = next_.fetch_add(1);
        if (index >= count_) return std::nullopt;
        return index;
    }
    // Told by every plate read: the first, with what the render needs for frames of its size
    // (asked of `needsOf` then, and only then), sets how many jobs run.
    void FrameSized(const std::function<MemoryNeeds()>& needsOf) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (jobsKnown_) return;
        jobsKnown_ = true;
        // What is available is asked after what is needed: counting may load a library.
        const MemoryNeeds needs = needsOf();
        const std::optional<std::uint64_t> available = AvailableMemory();
        if (available) {
            const std::size_t fit = JobsThatFit(jobs_, needs, *available);
            if (fit < jobs_) {
                std::fprintf(stderr, "zqhost render: note: %s\n",
                             LoweredJobsNote(jobs_, fit, needs, *available).c_str());
            }
            jobs_ = fit;
        }
        changed_.notify_all();
    }
    void Done() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        changed_.notify_all();
    }
    // Keeps the failure of the earliest frame, so that the report does not depend on timing.
    void Fail(std::size_t index, std::exception_ptr error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || index < errorIndex_) {
            error_ = error;
            errorIndex_ = index;
        }
        failed_.store(true);
        changed_.notify_all();
    }
    void WorkerEnded() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++workersEnded_;
        changed_.notify_all();
    }
    // Waits until `workers` have ended, calling `show(done)` now and then.
    template <typename Show>
    void WaitForWorkers(std::size_t workers, Show show) {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, kProgressInterval, [&] { return workersEnded_ >= workers; });
            const std::size_t done = done_;
            const bool ended = workersEnded_ >= workers;
            lock.unlock();
            if (ended) return;
            show(done);
        }
    }
    std::size_t done() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    std::exception_ptr error() const { return error_; }

private:
    // Waits until the first frame's size is known (or the render ends); true when `worker` is
    // among the jobs that fit.
    bool MayWork(std::size_t worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!jobsKnown_ && !failed_.load() && stop_.received() == 0) changed_.wait_for(lock, kProgressInterval);
        return worker < jobs_ || !jobsKnown_;
    }

    const std::size_t count_;
    const StopSignals& stop_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t done_ = 0;
    std::size_t workersEnded_ = 0;
    std::size_t jobs_;
    bool jobsKnown_ = false;
    std::exception_ptr error_;
    std::size_t errorIndex_ = std::numeric_limits<std::size_t>::max();
};

// Converts the bands of a frame, as they are read, into a host image kept in `slot`.
class HostImageReceiver final : public RowReceiver {
public:
    using FormatChooser = std::function<zq::PixelFormatCode(const Picture& shape)>;
    // `formatFor` gives the format of the image from the shape of the frame read; a frame larger
    // than `maxPixels` is refused before its image is allocated. `label` names the frame.
    HostImageReceiver(std::optional<ostrel::HostImage>& slot, FormatChooser formatFor, std::uint64_t maxPixels,
                      std::string label)
        : slot_(slot), formatFor_(std::move(formatFor)), maxPixels_(maxPixels), label_(std::move(label)) {}
    void Start(const Picture& shape) override {
        AdmitFrameSize(shape, maxPixels_, label_);
        shape_ = shape;
        const zq::PixelFormatCode format = formatFor_(shape);
        try {
            image_ = &ReuseHostImage(slot_, HostLayoutOf(shape, format));
        } catch (const std::bad_alloc&) {
            const std::uint64_t bytes = static_cast<std::uint64_t>(shape.width) *
                                        static_cast<std::uint64_t>(shape.height) *
                                        static_cast<std::uint64_t>(ostrel::BytesPerPixel(format));
            throw FrameOutOfMemory(label_, shape, bytes);
        }
        // An image in the picture's own format, rows top-down and packed, is filled in place.
        inPictureLayout_ = PictureRowsOf(*image_, shape.type) != nullptr;
    }
    void Rows(std::int32_t firstRow, const Picture& rows) override { ConvertRowsInto(rows, *image_, firstRow); }
    std::uint8_t* PictureRows(std::int32_t firstRow, std::int32_t) override {
        return inPictureLayout_ ? image_->row(firstRow) : nullptr;
    }
    const Picture& shape() const { return shape_; }

private:
    std::optional<ostrel::HostImage>& slot_;
    FormatChooser formatFor_;
    std::uint64_t maxPixels_;
    std::string label_;
    Picture shape_;
    ostrel::HostImage* image_ = nullptr;
    bool inPictureLayout_ = false;
};

// What one rendering thread keeps from frame to frame, so that a sequence of frames of one size
// takes its memory once: the bands of reading and writing and two host images. The effect keys
// each row into the plate's own image: it reads a whole input row before it writes that output
// row, and the plate is read again for every frame, so a third frame of memory is not needed.
struct JobBuffers {
    ReadBuffers read;
    WriteBuffers write;
    std::optional<ostrel::HostImage> plate;
    std::optional<ostrel::HostImage> matte;
    bool stillMatteHeld = false;  // `matte` holds a still matte, which every frame shares
};

class FrameRenderer {
public:
    FrameRenderer(const RenderOptions& options, const RenderPlan& plan, Keyer& keyer, OutputBatch& batch,
                  OrderedMovie* movie)
        : options_(options), plan_(plan), keyer_(keyer), batch_(batch), movie_(movie) {}

    // The loop of one rendering thread: its own records and buffers, frames until none are left.
    void Work(FrameQueue& queue, std::size_t worker) {
        std::optional<std::size_t> index = queue.Take(worker);
        if (!index) return;
        ostrel::EffectInstance instance = keyer_.NewInstance();
        JobBuffers buffers;
        for (; index; index = queue.Take(worker)) {
            try {
                RenderFrame(instance, buffers, *index, queue);
                queue.Done();
            } catch (const MovieAborted&) {
                // An earlier frame failed, and its failure is the one told.
            } catch (...) {
                queue.Fail(*index, std::current_exception());
                if (movie_ != nullptr) movie_->Abort();
            }
        }
    }

    // "compression zip, the plate's is jpeg" when the output's compression differs from the
    // plate's, else empty.
    std::string compressionNote() const {
        const std::lock_guard<std::mutex> lock(noteMutex_);
        return compressionNote_;
    }

private:
    // Frame `frame` of `source` into `receiver`. An image too large for the host is the file's
    // fault, and is told as such, with the file's name.
    static void ReadFrame(const FrameSource& source, std::int64_t frame, RowReceiver& receiver, ReadBuffers& buffers) {
        try {
            source.ReadRows(frame, receiver, buffers);
        } catch (const std::length_error& error) {
            throw FileError("cannot read " + source.FrameLabel(frame) + ": " + error.what());
        }
    }

    // The matte in --format, or else in "bgra" when it is 8-bit and "BGra" when it is deeper.
    void ReadMatte(JobBuffers& buffers, std::int64_t frame) {
        const bool still = plan_.matte->kind() == FrameSource::Kind::Still;
        if (still && buffers.stillMatteHeld) return;
        buffers.stillMatteHeld = false;
        HostImageReceiver matte(
            buffers.matte,
            [&](const Picture& shape) {
                return options_.format.value_or(shape.type == SampleType::UInt8 ? kEightBitFormat : kFloatFormat);
            },
            options_.maxPixels, plan_.matte->FrameLabel(frame));
        ReadFrame(*plan_.matte, frame, matte, buffers.read);
        buffers.stillMatteHeld = still;
    }

    // A movie plate's size and depth from its stream header, before a frame is decoded; nothing for
    // other plates, whose frames tell it when read.
    std::optional<Picture> HeaderShape() const {
        const MovieTiming* header = plan_.plate->timing();
        if (header == nullptr || header->width <= 0 || header->height <= 0) return std::nullopt;
        Picture shape;
        shape.width = header->width;
        shape.height = header->height;
        shape.type = header->deep ? SampleType::UInt16 : SampleType::UInt8;
        shape.fileDepth = header->deep ? FileDepth::UInt16 : FileDepth::UInt8;
        return shape;
    }

    // The plate in --format, or else in the matte's format, "bgra" only when the plate is 8-bit too.
    // An 8-bit matte stays "bgra" beside a deeper plate: the effect brings every layer into its
    // float working format exactly, whatever their formats, and the matte holds a quarter of the
    // memory.
    // The plate's size tells `queue` how many jobs fit in memory: a movie's from its stream header,
    // before its decoder takes memory for frames, else once the frame read tells it.
    Picture ReadPlate(JobBuffers& buffers, std::int64_t frame, FrameQueue& queue) {
        const zq::PixelFormatCode matteFormat = buffers.matte->layout().format;
        const auto formatFor = [&](bool eightBit) {
            if (options_.format) return *options_.format;
            return eightBit && matteFormat == kEightBitFormat ? kEightBitFormat : kFloatFormat;
        };
        if (const std::optional<Picture> header = HeaderShape()) {
            const zq::PixelFormatCode format = formatFor(header->type == SampleType::UInt8);
            queue.FrameSized([&] { return NeedsOf(*header, format); });
        }
        HostImageReceiver plate(
            buffers.plate,
            [&](const Picture& shape) {
                const zq::PixelFormatCode format = formatFor(shape.type == SampleType::UInt8);
                queue.FrameSized([&] { return NeedsOf(shape, format); });
                return format;
            },
            options_.maxPixels, plan_.plate->FrameLabel(frame));
        ReadFrame(*plan_.plate, frame, plate, buffers.read);
        return plate.shape();
    }

    // What the render needs for plates of `shape` keyed in `format`: each job's images and bands,
    // and what the movies read and written hold.
    MemoryNeeds NeedsOf(const Picture& shape, zq::PixelFormatCode format) const {
        MemoryNeeds needs;
        needs.perJob = JobBytes(shape.width, shape.height, ostrel::BytesPerPixel(format));
        const auto add = [&](const MovieMemory& movie) {
            needs.fixed += movie.fixed;
            needs.perJob += movie.perJob;
        };
        for (const FrameSource* source : {plan_.plate.get(), plan_.matte.get()}) {
            if (const MovieTiming* movie = source->timing()) add(movie->reading);
        }
        if (movie_ != nullptr) {
            add(LoadedMovieLibrary().WritingMemory(MovieSettings(options_, plan_), shape.width, shape.height,
                                                   shape.type != SampleType::UInt8));
        } else {
            const std::string name = plan_.output.NameOf(plan_.frames.front());
            Picture output = ShapeOf(shape);
            const auto compression = OutputCompression(name, options_.compression, shape.compression);
            output.compression = compression ? compression->text() : std::string();
            if (LibraryWritesImage(name, output, shape.fileDepth)) {
                // Loaded now, as the first write would, so that its memory is among the process's.
                LoadedImageLibrary();
                needs.perJob += LibraryWriterBytes(name);
            }
            const FileDepth depth = OutputDepth(name, shape.fileDepth);
            output.type = OutputSampleType(shape.type, depth);
            needs.perJob += WholePngBytes(name, output, depth);
        }
        // A preview is a copy of the keyed frame, and an 8-bit one over the checkerboard, written
        // as a PNG.
        const std::uint64_t rows = static_cast<std::uint64_t>(std::max(shape.height, 0));
        if (plan_.preview) {
            Picture preview = ShapeOf(shape);
            preview.type = SampleType::UInt8;
            needs.perJob += rows * (shape.rowBytes() + 4 * static_cast<std::uint64_t>(shape.width)) +
                            WholePngBytes(plan_.preview->NameOf(plan_.frames.front()), preview, FileDepth::UInt8);
        }
        needs.resident = ResidentBytes();
        return needs;
    }

    // The plate in its own planes, in the host format of its matrix, into `buffers.plate`; the
    // frame as decoded.
    std::unique_ptr<DecodedFrame> ReadOwnPlanes(JobBuffers& buffers, std::int64_t frame, FrameQueue& queue) {
        const zq::PixelFormatCode format = plan_.ownPlanes->hostFormat;
        if (const std::optional<Picture> header = HeaderShape()) {
            queue.FrameSized([&] { return NeedsOf(*header, format); });
        }
        const std::string label = plan_.plate->FrameLabel(frame);
        const auto target = [&](const Picture& shape) {
            AdmitFrameSize(shape, options_.maxPixels, label);
            queue.FrameSized([&] { return NeedsOf(shape, format); });
            ostrel::HostImage* image = nullptr;
            try {
                image = &ReuseHostImage(buffers.plate, HostLayoutOf(shape, format));
            } catch (const std::bad_alloc&) {
                throw FrameOutOfMemory(label, shape,
                                       static_cast<std::uint64_t>(shape.width) *
                                           static_cast<std::uint64_t>(shape.height) *
                                           static_cast<std::uint64_t>(ostrel::BytesPerPixel(format)));
            }
            return HostRows{image->row(0), image->rowBytes()};
        };
        try {
            return plan_.plate->ReadOwnPlanes(frame, target);
        } catch (const std::length_error& error) {
            throw FileError("cannot read " + label + ": " + error.what());
        }
    }

    // Keys a frame kept in its own planes: the effect's alpha goes to the encoder with the
    // plate's Y, U and V planes.
    void RenderOwnPlanes(ostrel::EffectInstance& instance, JobBuffers& buffers, std::size_t index, FrameQueue& queue) {
        const std::int64_t frame = plan_.frames[index];
        ReadMatte(buffers, plan_.matteFrames[index]);
        const std::unique_ptr<DecodedFrame> decoded = ReadOwnPlanes(buffers, frame, queue);
        ostrel::HostImage& output = *buffers.plate;
        keyer_.Render(instance, *buffers.plate, *buffers.matte, output, {options_.method, options_.reverse}, frame);
        const zq::PixelFormatCode format = plan_.ownPlanes->hostFormat;
        movie_->Hand(index, movie_->writer().PrepareOwnPlanes(*decoded, {output.row(0), output.rowBytes()}, format));
    }

    void RenderFrame(ostrel::EffectInstance& instance, JobBuffers& buffers, std::size_t index, FrameQueue& queue) {
        if (plan_.ownPlanes && movie_ != nullptr) {
            RenderOwnPlanes(instance, buffers, index, queue);
            return;
        }
        const std::int64_t frame = plan_.frames[index];
        ReadMatte(buffers, plan_.matteFrames[index]);
        const Picture shape = ReadPlate(buffers, frame, queue);
        ostrel::HostImage& output = *buffers.plate;
        const KeySettings settings{options_.method, options_.reverse};
        keyer_.Render(instance, *buffers.plate, *buffers.matte, output, settings, frame);
        if (movie_ != nullptr) {
            // Movies are written at 8 bits or 16: float frames are handed over as 16-bit.
            movie_->Hand(
                index, FromHostImage(output, shape.type == SampleType::UInt8 ? SampleType::UInt8 : SampleType::UInt16));
            return;
        }
        const std::string name = plan_.output.NameOf(frame);
        const RowFiller keyedRows = [&](std::int32_t first, Picture& rows) { ConvertRowsFrom(output, first, rows); };
        const Picture outputShape = OutputShape(shape, name, frame);
        WriteRows(batch_.Reserve(name), name, outputShape, outputShape.fileDepth, true, keyedRows, buffers.write,
                  PictureRowsOf(output, outputShape.type));
        if (plan_.preview) {
            Picture keyed = FromHostImage(output, shape.type);
            keyed.linear = shape.linear;
            keyed.fileDepth = shape.fileDepth;
            keyed.dateTime = shape.dateTime;
            const std::string previewName = plan_.preview->NameOf(frame);
            WritePicture(batch_.Reserve(previewName), previewName, CompositeOverCheckerboard(keyed), FileDepth::UInt8,
                         false);
        }
    }

    // The plate's shape with the depth, sample type and compression the output `name` is written
    // with. The first frame's choice of compression is kept for the summary when it is not the
    // plate's own.
    Picture OutputShape(const Picture& plate, const std::string& name, std::int64_t frame) {
        Picture shape = ShapeOf(plate);
        shape.fileDepth = OutputDepth(name, plate.fileDepth);
        shape.type = OutputSampleType(plate.type, shape.fileDepth);
        const auto compression = OutputCompression(name, options_.compression, plate.compression);
        shape.compression = compression ? compression->text() : std::string();
        if (frame == plan_.frames.front() && compression && !plate.compression.empty() &&
            compression->name != plate.compression.substr(0, plate.compression.find(':'))) {
            const std::lock_guard<std::mutex> lock(noteMutex_);
            compressionNote_ = "compression " + compression->text() + ", the plate's is " + plate.compression;
        }
        return shape;
    }

    const RenderOptions& options_;
    const RenderPlan& plan_;
    Keyer& keyer_;
    OutputBatch& batch_;
    OrderedMovie* movie_;
    mutable std::mutex noteMutex_;
    std::string compressionNote_;
};

// Jobs without --jobs: one a CPU zqhost may use for stills and sequences. A movie plate has one
// decoder, on threads of its own, for every job: two thirds of the cores key its frames (into a
// 16-bit PNG sequence from 1080p ProRes on 15 cores: 10 jobs 1.97 s and 1.16 GB, 15 jobs 1.86 s and
// 1.75 GB). A movie kept in its own planes a quarter (at least two), since keying one of its frames
// costs a small part of what encoding it does and the encoder's threads take the other cores.
std::size_t DefaultJobsFor(const RenderPlan& plan) {
    const unsigned cores = DefaultJobCount();
    if (plan.plate->kind() != FrameSource::Kind::Movie) return cores;
    const unsigned share = plan.ownPlanes ? (cores + 3) / 4 : (2 * cores + 2) / 3;
    return std::min<std::size_t>(cores, std::max(2u, share));
}

// The frames rendered at once: --jobs, else DefaultJobsFor's, never more than there are frames.
std::size_t JobCount(const RenderOptions& options, const RenderPlan& plan) {
    return std::min<std::size_t>(options.jobs == 0 ? DefaultJobsFor(plan) : options.jobs, plan.frames.size());
}

const char* KindName(FrameSource::Kind kind) {
    switch (kind) {
        case FrameSource::Kind::Still:
            return "still";
        case FrameSource::Kind::Sequence:
            return "sequence";
        case FrameSource::Kind::Movie:
            return "movie";
    }
    return "still";
}

// --check: the checked plan on stdout, and nothing rendered or loaded.
void PrintCheckedPlan(const RenderOptions& options, const RenderPlan& plan) {
    CheckedRender render;
    render.plateKind = KindName(plan.plate->kind());
    render.matteKind = KindName(plan.matte->kind());
    render.frames = {plan.frames.front(), plan.frames.back()};
    render.output = plan.output;
    render.movieOutput = plan.movieOutput;
    render.preview = plan.preview;
    render.jobs = static_cast<unsigned>(JobCount(options, plan));
    render.cpus = UsableCpus();
    std::fputs(CheckedRenderJson(render).c_str(), stdout);
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Renders every frame of the plan on `jobs` threads, each with a stack deep enough for render, and
// commits them unless a frame failed or `stop` received a signal first.
void RenderAll(const RenderOptions& options, const RenderPlan& plan, Keyer& keyer, OutputBatch& batch,
               const StopSignals& stop) {
    const std::size_t total = plan.frames.size();
    const std::size_t jobs = JobCount(options, plan);
    // Jobs and the threads each file compresses on share the cores; a render into one file (not a
    // sequence) gives them all to it.
    SetThreadsPerFile(ThreadsPerFileFor(static_cast<unsigned>(jobs)));
    SetPngsInPieces(!plan.output.IsSequence());
    FrameQueue queue(total, jobs, stop);
    std::optional<OrderedMovie> movie;
    if (plan.movieOutput) {
        movie.emplace(
            LoadedMovieLibrary().CreateWriter(batch.Reserve(MovieFileName(plan)), MovieSettings(options, plan)),
            jobs + 2);
    }
    FrameRenderer renderer(options, plan, keyer, batch, movie ? &*movie : nullptr);
    ProgressBar bar(IsTerminal(stderr) ? stderr : nullptr, static_cast<std::int64_t>(total));
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < jobs; ++i) {
            threads.emplace_back([&, i] {
                try {
                    ostrel::RunWithStack([&] { renderer.Work(queue, i); });
                } catch (...) {
                    queue.Fail(0, std::current_exception());
                }
                queue.WorkerEnded();
            });
        }
    } catch (...) {
        // No more threads to be had: the ones started finish the frames.
        if (threads.empty()) throw;
    }
    queue.WaitForWorkers(threads.size(),
                         [&](std::size_t done) { bar.Show(static_cast<std::int64_t>(done), SecondsSince(start)); });
    for (auto& thread : threads) thread.join();
    if (queue.error()) std::rethrow_exception(queue.error());
    if (stop.received() != 0) throw Stopped(stop.received());
    if (movie) movie->Finish();
    batch.Commit(jobs);
    bar.Finish(static_cast<std::int64_t>(queue.done()), SecondsSince(start));
    std::string summary = FormatSummary(static_cast<std::int64_t>(total), SecondsSince(start), plan.output.text());
    const std::string note = renderer.compressionNote();
    if (!note.empty()) summary += " (" + note + ")";
    std::printf("zqhost render: %s\n", summary.c_str());
}

}  // namespace

// A signal asking to stop ends the render between frames: the batch removes its temporaries, and
// the process then ends by that signal, as it would have at once.
int RenderFrames(const RenderOptions& options) {
    int code = kExitOk;
    int stoppedBy = 0;
    {
        const StopSignals stop;
        try {
            const RenderPlan plan = MakePlan(options);
            if (options.check) {
                PrintCheckedPlan(options, plan);
                return kExitOk;
            }
            Keyer keyer(options.module.empty() ? DefaultModulePath() : options.module);
            for (const auto& warning : keyer.setupWarnings()) {
                std::fprintf(stderr, "zqhost render: warning: the effect's %s\n", warning.c_str());
            }
            OutputBatch batch(
                [](const std::string& note) { std::fprintf(stderr, "zqhost render: warning: %s\n", note.c_str()); });
            RenderAll(options, plan, keyer, batch, stop);
        } catch (...) {
            code = ReportFailure("render");
        }
        stoppedBy = stop.received();
    }
    if (code != kExitOk && stoppedBy != 0) StopSignals::EndBy(stoppedBy);
    return code;
}

int ReportFailure(std::string_view command) {
    int code = kExitInternal;
    std::string message;
    try {
        throw;
    } catch (const UsageError& error) {
        code = kExitUsage;
        message = error.what();
    } catch (const UnwritableName& error) {
        code = kExitUsage;
        message = error.what();
    } catch (const FileError& error) {
        code = kExitFileError;
        message = error.what();
    } catch (const ostrel::ModuleError& error) {
        code = kExitModuleError;
        message = error.what();
    } catch (const EffectError& error) {
        code = kExitEffectError;
        message = error.what();
    } catch (const std::bad_alloc&) {
        message = "out of memory";
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = "unknown failure";
    }
    std::fprintf(stderr, "zqhost %.*s: %s\n", static_cast<int>(command.size()), command.data(), message.c_str());
    return code;
}

}  // namespace zqhost
