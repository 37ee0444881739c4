// Row conversion speed of Rastra's converters, for the conversions the effect makes on every row
// (one row at a time, as the keying kernels call RA_Convert), on each build of the fused loops
// (scalar, SSE2, AVX2) and through the staged reference, each beside a memcpy of one working-format
// row of the same width, timed in the same iterations.
//
// Counters: "Mpx/s", megapixels converted per second; "GB/s", bytes read and written per second;
// "bw_vs_memcpy", that bandwidth over the memcpy's (which reads and writes the working row). Every
// benchmark reports the median of kRepetitions repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Rastra.h"
#include "format_table.h"
#include "row_converters.h"

namespace {

constexpr int kRepetitions = 5;
// Conversions timed as one batch, so that reading the clock costs nothing next to them, and
// batches per repetition (a few tens of milliseconds each).
constexpr int kBatch = 16;
constexpr int kBatchesPerRepetition = 150;
constexpr std::size_t kPageBytes = 4096;

using Clock = std::chrono::steady_clock;

std::size_t IndexOf(const char (&letters)[5]) { return *rastra::FormatIndexOfCode(rastra::FourCharacterCode(letters)); }

std::size_t PixelBytes(std::size_t format) { return rastra::BytesPerPixel(rastra::kFormats[format].depth); }

// Source rows hold varied levels, so that no conversion meets only zeros.
std::vector<unsigned char> SourceRow(std::size_t format, std::size_t width) {
    std::vector<unsigned char> row(width * PixelBytes(format));
    if (rastra::kFormats[format].depth == rastra::Depth::Float32) {
        for (std::size_t i = 0; i + 4 <= row.size(); i += 4) {
            const float value = static_cast<float>(i % 1021) / 1021.0f - 0.25f;
            std::memcpy(&row[i], &value, 4);
        }
    } else {
        for (std::size_t i = 0; i < row.size(); ++i) {
            row[i] = static_cast<unsigned char>(i * 37 + 11);
        }
    }
    return row;
}

template <typename Work>
double BatchSeconds(Work&& work) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        work();
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ConvertRow(benchmark::State& state, const rastra::RowConverter& convert, std::size_t from, std::size_t to) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> src = SourceRow(from, width);
    std::vector<unsigned char> dst(width * PixelBytes(to));
    // The memcpy's source and destination lie a whole number of pages apart in one block: glibc
    // copies rows of this size with rep movsb, which some AMD processors run more than ten times
    // slower when the destination starts a few bytes past the source's offset within a page, as
    // two rows the heap places one after another can.
    const std::vector<unsigned char> workingRow = SourceRow(rastra::kWorkingFormatIndex, width);
    const std::size_t rowBytes = workingRow.size();
    const std::size_t rowSpan = (rowBytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    std::vector<unsigned char> block(2 * rowSpan);
    unsigned char* const working = block.data();
    unsigned char* const copy = block.data() + rowSpan;
    std::memcpy(working, workingRow.data(), rowBytes);
    double convertSeconds = 0.0;
    double copySeconds = 0.0;
    for (auto _ : state) {
        copySeconds += BatchSeconds([&] {
            std::memcpy(copy, working, rowBytes);
            benchmark::DoNotOptimize(copy);
        });
        const double seconds = BatchSeconds([&] {
            convert(src.data(), dst.data(), width);
            benchmark::DoNotOptimize(dst.data());
        });
        convertSeconds += seconds;
        state.SetIterationTime(seconds / kBatch);
    }
    const double rows = static_cast<double>(state.iterations()) * kBatch;
    const double bandwidth = static_cast<double>(src.size() + dst.size()) * rows / convertSeconds / 1e9;
    const double copyBandwidth = 2.0 * static_cast<double>(rowBytes) * rows / copySeconds / 1e9;
    state.counters["Mpx/s"] = static_cast<double>(width) * rows / convertSeconds / 1e6;
    state.counters["GB/s"] = bandwidth;
    state.counters["bw_vs_memcpy"] = bandwidth / copyBandwidth;
}

void Configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1920)
        ->Arg(3840)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kBatchesPerRepetition)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
}

void Register(const std::string& name, const rastra::RowConverter& convert, std::size_t from, std::size_t to) {
    Configure(benchmark::RegisterBenchmark(name.c_str(), ConvertRow, convert, from, to));
}

void RegisterAll() {
    struct Pair {
        const char* name;
        std::size_t from, to;
    };
    const std::size_t working = rastra::kWorkingFormatIndex;
    const Pair pairs[] = {
        {"bgra_to_VUya", IndexOf("bgra"), working}, {"VUya_to_bgra", working, IndexOf("bgra")},
        {"argb_to_VUya", IndexOf("argb"), working}, {"VUya_to_argb", working, IndexOf("argb")},
        {"vuya_to_VUya", IndexOf("vuya"), working}, {"VUya_to_vuya", working, IndexOf("vuya")},
        {"vUYa_to_VUya", IndexOf("vUYa"), working}, {"VUya_to_vUYa", working, IndexOf("vUYa")},
        {"Bgra_to_VUya", IndexOf("Bgra"), working}, {"VUya_to_Bgra", working, IndexOf("Bgra")},
        {"Vuya_to_VUya", IndexOf("Vuya"), working}, {"VUya_to_Vuya", working, IndexOf("Vuya")},
        {"VUYA_to_VUya", IndexOf("VUYA"), working}, {"BGra_to_VUya", IndexOf("BGra"), working},
    };
    const char* pathNames[] = {"scalar", "sse2", "avx2"};
    for (const Pair& pair : pairs) {
        for (const rastra::ConvertPath path : rastra::kAllConvertPaths) {
            if (rastra::ConvertPathAvailable(path)) {
                Register(std::string(pair.name) + "/" + pathNames[static_cast<int>(path)],
                         rastra::RowConverter::OnPath(pair.from, pair.to, path), pair.from, pair.to);
            }
        }
    }
    for (const Pair& pair : {pairs[0], pairs[1]}) {
        Register(std::string(pair.name) + "/staged", rastra::RowConverter::Staged(pair.from, pair.to), pair.from,
                 pair.to);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
