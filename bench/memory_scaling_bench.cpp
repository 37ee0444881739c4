// How far this machine lets the work of `zqhost render --jobs N` scale over threads, in two parts
// every frame has:
//
//   memcpy_4K_bgra_frame: each of N threads copies a 4K "bgra" frame (3840 x 2160 x 4 bytes) into
//     a buffer of its own, over and over;
//   write_4K_bgra_frame_file: each of N threads writes such a frame into a new file in 1 MiB
//     writes and renames it over an earlier one, as zqhost writes its outputs, in $ZQ_BENCH_DIR
//     (default /dev/shm, else $TMPDIR or /tmp).
//
// bytes_per_second counts what all threads moved per second of real time; scripts/bench.sh
// divides it by N times the one-thread figure of the same run: the ceiling of what --jobs N can
// reach on frames that move the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kFrameBytes = std::size_t{3840} * 2160 * 4;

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

void WriteFully(int fd, const std::uint8_t* data, std::size_t bytes, benchmark::State& state) {
    while (bytes > 0) {
        const ssize_t written = write(fd, data, bytes);
        if (written <= 0) {
            state.SkipWithError("write failed");
            return;
        }
        data += written;
        bytes -= static_cast<std::size_t>(written);
    }
}

void WriteFrameFiles(benchmark::State& state) {
    constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
    const std::vector<std::uint8_t> frame(kFrameBytes, 3);
    const std::string stem = FileFolder() + "/zq-bench-" + std::to_string(getpid()) + "-" +
                             std::to_string(state.thread_index());
    const std::string temporary = stem + ".tmp";
    const std::string final = stem + ".tga";
    for (auto _ : state) {
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot create a file in the bench folder");
            break;
        }
        for (std::size_t done = 0; done < kFrameBytes; done += kWriteBytes) {
            WriteFully(fd, frame.data() + done, std::min(kWriteBytes, kFrameBytes - done), state);
        }
        close(fd);
        std::rename(temporary.c_str(), final.c_str());
    }
    std::remove(final.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrameBytes));
}

void OnEveryCoreCount(benchmark::internal::Benchmark* benchmark, int cores) {
    for (int threads = 1; threads < cores; threads *= 2) benchmark->Threads(threads);
    benchmark->Threads(cores)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    OnEveryCoreCount(benchmark::RegisterBenchmark("memcpy_4K_bgra_frame", CopyFrames), cores);
    OnEveryCoreCount(benchmark::RegisterBenchmark("write_4K_bgra_frame_file", WriteFrameFiles), cores);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
