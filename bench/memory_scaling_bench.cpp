// How far this machine lets the work of `zqhost render --jobs N` scale over threads: the parts
// every frame has, the whole of the smallest such job, the same job done on whole frames, and
// work that touches no memory at all:
//
//   multiply_in_registers: each of N threads multiplies vectors held in registers, a fixed count
//     of times: what the cores themselves give N threads (clock speeds that fall as more cores
//     are busy show here, and bound every other part);
//   memcpy_4K_bgra_frame: each of N threads copies a 4K "bgra" frame (3840 x 2160 x 4 bytes) into
//     a buffer of its own, over and over;
//   write_4K_bgra_frame_file: each of N threads writes such a frame into a new file of its own in
//     1 MiB writes, all in one folder, as zqhost writes its outputs, in $ZQ_BENCH_DIR (default
//     /dev/shm, else $TMPDIR or /tmp); each file is removed once the next is written, so that the
//     folder holds a frame per thread;
//   key_4K_bgra_frame_files_in_bands: the least a render from files to files can do: each of N
//     threads reads a plate file and a matte file of such frames 16 rows at a time (the band stays
//     in cache), multiplies the plate's alpha by the matte's and writes the band into a new file
//     in the same way. No conversion, no whole-frame buffer: what is left is the page cache's
//     copies in and out.
//   key_4K_bgra_frame_files_whole: the same keying as a host that hands the effect whole frames
//     must do it, every byte on zqhost's own path: each of N threads keeps two frames of its
//     own, reads the plate into one and the matte into the other in zqhost's bands with
//     zqhost's swap of red and blue, multiplies the alphas over the whole frames into the
//     plate's frame and writes that frame into a new file in one call. Still no conversion: the
//     ceiling of a render that meets the effect with whole frames, with nothing of the effect's
//     own work in it.
//
// The files are not renamed over earlier ones: renames in one folder hold the folder's lock,
// and N threads renaming side by side would measure that lock, which zqhost does not take per
// frame (it renames its outputs once, at the end).
//
// bytes_per_second counts what all threads copied or wrote per second of real time, and
// items_per_second the frames they keyed or the rounds of multiplications; scripts/bench.sh
// divides each by N times the one-thread figure of the same run: the ceiling of what --jobs N can
// reach on frames that move the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/zqhost/image_files/usable_cpus.h"
#if defined(ZQ_BENCH_HAVE_ZQHOST_FILES)
#include "tools/zqhost/image_files/file_channels.h"
#endif

namespace {

constexpr std::size_t kFrameWidth = 3840;
constexpr std::size_t kFrameHeight = 2160;
constexpr std::size_t kRowBytes = kFrameWidth * 4;
constexpr std::size_t kFrameBytes = kRowBytes * kFrameHeight;

// One round: about 8 ms of dependent vector multiplications on one core, no memory touched.
void MultiplyInRegisters(benchmark::State& state) {
    constexpr int kMultiplications = 8'000'000;
    float factor = 1.0001f;
    benchmark::DoNotOptimize(factor);
    for (auto _ : state) {
#if defined(__SSE__)
        const __m128 scale = _mm_set1_ps(factor);
        __m128 a = scale;
        __m128 b = _mm_set1_ps(0.9999f);
        for (int i = 0; i < kMultiplications; ++i) {
            a = _mm_mul_ps(a, scale);
            b = _mm_mul_ps(b, scale);
        }
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
#else
        float a = factor;
        float b = 0.9999f;
        for (int i = 0; i < kMultiplications; ++i) {
            a *= factor;
            b *= factor;
            benchmark::DoNotOptimize(a);
        }
        benchmark::DoNotOptimize(b);
#endif
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void CopyFrames(benchmark::State& state) {
    std::vector<std::uint8_t> source(kFrameBytes, 1);
    std::vector<std::uint8_t> target(kFrameBytes, 2);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(kFrameBytes));
}

std::string FileFolder() {
    if (const char* folder = std::getenv("ZQ_BENCH_DIR")) return folder;
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    if (const char* temporary = std::getenv("TMPDIR")) return temporary;
    return "/tmp";
}

// A file of this process in the bench folder, "zq-bench-PID-WHAT".
std::string BenchFileName(const std::string& what) {
    return FileFolder() + "/zq-bench-" + std::to_string(getpid()) + "-" + what;
}

bool WriteFully(int fd, const std::uint8_t* data, std::size_t bytes) {
    while (bytes > 0) {
        const ssize_t written = write(fd, data, bytes);
        if (written <= 0) return false;
        data += written;
        bytes -= static_cast<std::size_t>(written);
    }
    return true;
}

// New files of one thread, "STEM.1.tga", "STEM.2.tga", ..., each created as zqhost creates an
// output: a name of its own, so that no file is truncated or replaced. Creating one removes the
// one before it, and the last goes with the object: a thread's pages are freed as they would be
// between renders, and the folder never fills.
class NewFiles {
public:
    explicit NewFiles(std::string stem) : stem_(std::move(stem)) {}
    ~NewFiles() {
        if (!last_.empty()) unlink(last_.c_str());
    }
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;

    // The next file, open for writing, or -1.
    int Create() {
        if (!last_.empty()) unlink(last_.c_str());
        last_ = stem_ + "." + std::to_string(++count_) + ".tga";
        return open(last_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }

private:
    std::string stem_;
    std::string last_;
    std::size_t count_ = 0;
};

void WriteFrameFiles(benchmark::State& state) {
    constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
    const std::vector<std::uint8_t> frame(kFrameBytes, 3);
    NewFiles files(BenchFileName(std::to_string(state.thread_index())));
    for (auto _ : state) {
        const int fd = files.Create();
        if (fd < 0) {
            state.SkipWithError("cannot create a file in the bench folder");
            break;
        }
        bool written = true;
        for (std::size_t done = 0; written && done < kFrameBytes; done += kWriteBytes) {
            written = WriteFully(fd, frame.data() + done, std::min(kWriteBytes, kFrameBytes - done));
        }
        close(fd);
        if (!written) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrameBytes));
}

// Two frame files all threads read, as frames of a sequence linked to one plate and one matte.
class FrameFiles {
public:
    FrameFiles() : plate_(Create("plate")), matte_(Create("matte")) {}
    ~FrameFiles() {
        std::remove(plate_.c_str());
        std::remove(matte_.c_str());
    }
    FrameFiles(const FrameFiles&) = delete;
    FrameFiles& operator=(const FrameFiles&) = delete;
    const std::string& plate() const { return plate_; }
    const std::string& matte() const { return matte_; }

private:
    // A frame's bytes in a new file named after `role`; a file that cannot be written is left
    // short, and the benchmark reading it stops with an error.
    static std::string Create(const char* role) {
        const std::string name = BenchFileName(role);
        const std::vector<std::uint8_t> frame(kFrameBytes, 200);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            WriteFully(fd, frame.data(), frame.size());
            close(fd);
        }
        return name;
    }

    std::string plate_;
    std::string matte_;
};

bool ReadFully(int fd, std::uint8_t* data, std::size_t bytes, std::size_t offset) {
    while (bytes > 0) {
        const ssize_t got = pread(fd, data, bytes, static_cast<off_t>(offset));
        if (got <= 0) return false;
        data += got;
        bytes -= static_cast<std::size_t>(got);
        offset += static_cast<std::size_t>(got);
    }
    return true;
}

void KeyFrameFilesInBands(benchmark::State& state, const FrameFiles& files) {
    constexpr std::size_t kBandBytes = kRowBytes * 16;
    std::vector<std::uint8_t> plate(kBandBytes);
    std::vector<std::uint8_t> matte(kBandBytes);
    NewFiles outputs(BenchFileName("keyed-" + std::to_string(state.thread_index())));
    for (auto _ : state) {
        const int plateFd = open(files.plate().c_str(), O_RDONLY | O_CLOEXEC);
        const int matteFd = open(files.matte().c_str(), O_RDONLY | O_CLOEXEC);
        const int outFd = outputs.Create();
        bool ok = plateFd >= 0 && matteFd >= 0 && outFd >= 0;
        for (std::size_t done = 0; ok && done < kFrameBytes; done += kBandBytes) {
            const std::size_t bytes = std::min(kBandBytes, kFrameBytes - done);
            ok = ReadFully(plateFd, plate.data(), bytes, done) && ReadFully(matteFd, matte.data(), bytes, done);
            for (std::size_t i = 3; i < bytes; i += 4) {
                plate[i] = static_cast<std::uint8_t>((plate[i] * matte[i] + 127) / 255);
            }
            ok = ok && WriteFully(outFd, plate.data(), bytes);
        }
        for (const int fd : {plateFd, matteFd, outFd}) {
            if (fd >= 0) close(fd);
        }
        if (!ok) {
            state.SkipWithError("cannot read the frame files or write a file in the bench folder");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

#if defined(ZQ_BENCH_HAVE_ZQHOST_FILES)
// `file`'s frame of R G B A samples into B G R A pixels in `frame`, band by band through `band`,
// with zqhost's own conversion.
bool ReadFrameSwapped(const std::string& file, std::vector<std::uint8_t>& band, std::uint8_t* frame) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < kFrameBytes; done += band.size()) {
        const std::size_t bytes = std::min(band.size(), kFrameBytes - done);
        ok = ReadFully(fd, band.data(), bytes, done);
        zqhost::FileChannelsToPixels(band.data(), 4, 3, zqhost::SampleType::UInt8, bytes / 4, frame + done);
    }
    if (fd >= 0) close(fd);
    return ok;
}

// The alpha of each B G R A word of `plate` times that of `matte`, word by word so that the
// compiler vectorises it.
void MultiplyAlphas(std::uint8_t* plate, const std::uint8_t* matte, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 4) {
        std::uint32_t pixel;
        std::uint32_t mask;
        std::memcpy(&pixel, plate + i, 4);
        std::memcpy(&mask, matte + i, 4);
        const std::uint32_t alpha = ((pixel >> 24) * (mask >> 24) + 127) / 255;
        pixel = (pixel & 0x00FFFFFFu) | (alpha << 24);
        std::memcpy(plate + i, &pixel, 4);
    }
}

void KeyFrameFilesWhole(benchmark::State& state, const FrameFiles& files) {
    const std::int32_t bandRows =
        zqhost::BandRows(zqhost::kCachedBandBytes, kRowBytes, static_cast<std::int32_t>(kFrameHeight));
    std::vector<std::uint8_t> band(kRowBytes * static_cast<std::size_t>(bandRows));
    std::vector<std::uint8_t> plate(kFrameBytes);
    std::vector<std::uint8_t> matte(kFrameBytes);
    NewFiles outputs(BenchFileName("whole-" + std::to_string(state.thread_index())));
    for (auto _ : state) {
        bool ok =
            ReadFrameSwapped(files.plate(), band, plate.data()) && ReadFrameSwapped(files.matte(), band, matte.data());
        MultiplyAlphas(plate.data(), matte.data(), kFrameBytes);
        const int outFd = outputs.Create();
        ok = ok && outFd >= 0 && WriteFully(outFd, plate.data(), kFrameBytes);
        if (outFd >= 0) close(outFd);
        if (!ok) {
            state.SkipWithError("cannot read the frame files or write a file in the bench folder");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
#endif

void OnEveryCoreCount(benchmark::internal::Benchmark* benchmark, int cores) {
    for (int threads = 1; threads < cores; threads *= 2) benchmark->Threads(threads);
    benchmark->Threads(cores)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Up to the CPUs zqhost would use by default (under taskset or a CPU quota, fewer than the cores).
    const int cores = static_cast<int>(zqhost::UsableCpus());
    OnEveryCoreCount(benchmark::RegisterBenchmark("multiply_in_registers", MultiplyInRegisters), cores);
    OnEveryCoreCount(benchmark::RegisterBenchmark("memcpy_4K_bgra_frame", CopyFrames), cores);
    OnEveryCoreCount(benchmark::RegisterBenchmark("write_4K_bgra_frame_file", WriteFrameFiles), cores);
    const FrameFiles files;
    OnEveryCoreCount(
        benchmark::RegisterBenchmark("key_4K_bgra_frame_files_in_bands",
                                     [&files](benchmark::State& state) { KeyFrameFilesInBands(state, files); }),
        cores);
#if defined(ZQ_BENCH_HAVE_ZQHOST_FILES)
    OnEveryCoreCount(
        benchmark::RegisterBenchmark("key_4K_bgra_frame_files_whole",
                                     [&files](benchmark::State& state) { KeyFrameFilesWhole(state, files); }),
        cores);
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
