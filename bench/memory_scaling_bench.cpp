// How far this machine lets memory-bound work scale over threads: each of N threads copies a 4K
// "bgra" frame (3840 x 2160 x 4 bytes) into a buffer of its own, over and over. bytes_per_second
// counts what all threads read and wrote per second of real time; scripts/bench.sh divides it by
// N times the one-thread figure of the same run: the ceiling of what `zqhost render --jobs N`
// can reach on frames that move the same kind of bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto* copy = benchmark::RegisterBenchmark("memcpy_4K_bgra_frame", CopyFrames);
    for (int threads = 1; threads < cores; threads *= 2) copy->Threads(threads);
    copy->Threads(cores)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
