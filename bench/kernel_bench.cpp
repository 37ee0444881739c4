// The keying kernels on whole frames, 1920 x 1080 and 3840 x 2160, each measured side by side
// with what it is held to, in the same iterations:
//
//   all "VUya" (keyed in place, no conversion): beside a memcpy of one "VUya" frame. Both are
//     counted in bytes moved: the render reads the input and the matte and writes the output
//     (3 frames), the memcpy reads one frame and writes one (2 frames). "bw_vs_memcpy" is the
//     render's bandwidth over the memcpy's (goal: at least 0.8).
//   "bgra" images (three row conversions per output row): beside the all-"VUya" render of the
//     same kernel and size. "x_VUya" is the "bgra" render's time over the "VUya" one's (goal: at
//     most 2.5).
//
//   row_copy: a 4K row of working pixels copied by memcpy and by the effect's own copy loop, with
//     the destination 0, 16, 48 or 2048 bytes past the source modulo 4096 (bytes_per_second). On
//     some processors memcpy's string-move path slows to a crawl at the short distances, which is
//     why the effect copies narrow rows with its loop.
//
// Every benchmark runs kRepetitions times and reports the median of the repetitions, ratios
// included; each repetition's ratio is formed from that repetition's own times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "host/host_records.h"
#include "render/key_rows.h"
#include "render/keying_kernels.h"
#include "render/working_format.h"

namespace {

constexpr int kRepetitions = 7;
constexpr double kMinSecondsPerRepetition = 0.4;

constexpr zq::PixelFormatCode kWorking = zq::kWorkingPixelFormat;
constexpr zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");

// The host keeps an image's pixel-format code in bytes 44-47 of its ImageBuffer.
zq::HostError QueryFromHostField(const zq::ImageBuffer* image, std::uint32_t* code) {
    std::memcpy(code, image->hostReserved44, sizeof *code);
    return 0;
}

const zq::PixelFormatSuite kSuite{nullptr, nullptr, {nullptr, nullptr}, QueryFromHostField};

int BytesPerPixel(zq::PixelFormatCode code) { return code == kWorking ? 16 : 4; }

struct Size {
    std::int32_t width;
    std::int32_t height;
};

// One image in host memory, every page touched before it is timed. Working-format pixels hold
// ordinary values around 0..1 (no NaN, no subnormal), integer pixels every byte value.
struct Image {
    std::vector<std::uint8_t> pixels;
    zq::ImageBuffer buffer{};

    Image(zq::PixelFormatCode code, Size size, std::uint8_t seed) {
        const std::int32_t rowBytes = size.width * BytesPerPixel(code);
        pixels.resize(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(size.height));
        if (code == kWorking) {
            auto* values = reinterpret_cast<float*>(pixels.data());
            for (std::size_t i = 0; i < pixels.size() / sizeof(float); ++i) {
                values[i] = static_cast<float>((i * 37 + seed) % 256) / 255.0f - (i % 4 < 2 ? 0.5f : 0.0f);
            }
        } else {
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                pixels[i] = static_cast<std::uint8_t>(i * 37 + seed);
            }
        }
        buffer.data = pixels.data();
        buffer.rowBytes = rowBytes;
        buffer.width = size.width;
        buffer.height = size.height;
        std::memcpy(buffer.hostReserved44, &code, sizeof code);
    }
};

// Input, matte and output of one format and size, made once and shared by the benchmarks.
struct Frames {
    Image input, matte, output;
    Frames(zq::PixelFormatCode code, Size size) : input(code, size, 1), matte(code, size, 2), output(code, size, 3) {}
    std::size_t bytes() const { return input.pixels.size(); }
};

Frames& FramesOf(zq::PixelFormatCode code, Size size) {
    static std::map<std::pair<zq::PixelFormatCode, std::int64_t>, std::unique_ptr<Frames>> cache;
    auto& frames = cache[{code, std::int64_t{size.width} << 32 | size.height}];
    if (!frames) {
        frames = std::make_unique<Frames>(code, size);
    }
    return *frames;
}

using Kernel = zq::ErrorCode (*)(const zq::ImageBuffer*, const zq::ImageBuffer*, zq::ImageBuffer*,
                                 const zq::PixelFormatSuite*);

using Clock = std::chrono::steady_clock;

template <typename Work>
double SecondsOf(Work&& work) {
    const Clock::time_point start = Clock::now();
    work();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Render(Kernel kernel, Frames& frames) {
    return SecondsOf([&] {
        const zq::ErrorCode status = kernel(&frames.input.buffer, &frames.matte.buffer, &frames.output.buffer, &kSuite);
        benchmark::DoNotOptimize(status);
    });
}

void ReportRender(benchmark::State& state, Size size, double seconds, std::size_t frameBytes) {
    const double frames = static_cast<double>(state.iterations());
    const double megapixels = static_cast<double>(size.width) * size.height / 1e6;
    state.counters["Mpx/s"] = megapixels * frames / seconds;
    state.counters["GB/s"] = 3.0 * static_cast<double>(frameBytes) * frames / seconds / 1e9;
}

// All three images "VUya", beside a memcpy of one "VUya" frame.
void KeyInPlace(benchmark::State& state, Kernel kernel, Size size) {
    Frames& frames = FramesOf(kWorking, size);
    std::vector<std::uint8_t>& copy = frames.output.pixels;
    const std::vector<std::uint8_t>& source = frames.input.pixels;
    double renderSeconds = 0.0;
    double copySeconds = 0.0;
    for (auto _ : state) {
        copySeconds += SecondsOf([&] {
            std::memcpy(copy.data(), source.data(), source.size());
            benchmark::DoNotOptimize(copy.data());
        });
        const double seconds = Render(kernel, frames);
        renderSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    ReportRender(state, size, renderSeconds, frames.bytes());
    const double iterations = static_cast<double>(state.iterations());
    const double copyBandwidth = 2.0 * static_cast<double>(frames.bytes()) * iterations / copySeconds / 1e9;
    state.counters["memcpy_GB/s"] = copyBandwidth;
    state.counters["bw_vs_memcpy"] = state.counters["GB/s"].value / copyBandwidth;
}

// "bgra" images in, as matte and out, beside the all-"VUya" render of the same kernel and size.
void KeyConverted(benchmark::State& state, Kernel kernel, Size size, zq::PixelFormatCode matteFormat) {
    Frames& frames = FramesOf(kBgra, size);
    Frames& working = FramesOf(kWorking, size);
    Frames& mattes = FramesOf(matteFormat, size);
    zq::ImageBuffer matte = mattes.matte.buffer;
    double renderSeconds = 0.0;
    double workingSeconds = 0.0;
    for (auto _ : state) {
        workingSeconds += Render(kernel, working);
        const double seconds = SecondsOf([&] {
            const zq::ErrorCode status = kernel(&frames.input.buffer, &matte, &frames.output.buffer, &kSuite);
            benchmark::DoNotOptimize(status);
        });
        renderSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    ReportRender(state, size, renderSeconds, frames.bytes());
    state.counters["x_VUya"] = renderSeconds / workingSeconds;
}

// Copies one 4K working row `distance` bytes (modulo 4096) past its source, both in one
// page-aligned buffer, with `copy`.
template <typename Copy>
void CopyRow(benchmark::State& state, std::size_t distance, Copy copy) {
    constexpr std::int32_t kPixels = 3840;
    constexpr std::size_t kRowBytes = kPixels * sizeof(zq::WorkingPixel);
    constexpr std::size_t kApart = 32 * 4096;  // a whole number of pages between the rows
    static_assert(kRowBytes < kApart);
    alignas(4096) static std::uint8_t buffer[2 * kApart];
    std::memset(buffer, 0x3F, sizeof buffer);
    const auto* source = reinterpret_cast<const zq::WorkingPixel*>(buffer);
    auto* target = reinterpret_cast<zq::WorkingPixel*>(buffer + kApart + distance);
    for (auto _ : state) {
        copy(source, kPixels, target);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(kRowBytes));
}

void RegisterRowCopies() {
    for (const std::size_t distance : {0, 16, 48, 2048}) {
        const std::string suffix = "/distance:" + std::to_string(distance);
        benchmark::RegisterBenchmark(
            ("row_copy/memcpy" + suffix).c_str(),
            [distance](benchmark::State& state) {
                CopyRow(state, distance, [](const zq::WorkingPixel* from, std::int32_t count, zq::WorkingPixel* to) {
                    std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof *from);
                });
            })
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(
            ("row_copy/effect_loop" + suffix).c_str(),
            [distance](benchmark::State& state) { CopyRow(state, distance, zq::CopyWorkingPixels); })
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
    }
}

constexpr Size kFullHd{1920, 1080};
constexpr Size kUltraHd{3840, 2160};

void Configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(kMinSecondsPerRepetition)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
}

void RegisterAll() {
    struct Named {
        const char* name;
        Kernel kernel;
    };
    const Named kernels[] = {{"alpha", zq::KeyByMatteAlpha},
                             {"alpha_reversed", zq::KeyByMatteAlphaReversed},
                             {"luma", zq::KeyByMatteLuma},
                             {"luma_reversed", zq::KeyByMatteLumaReversed}};
    for (const Size size : {kFullHd, kUltraHd}) {
        const std::string suffix = "/" + std::to_string(size.width) + "x" + std::to_string(size.height);
        for (const Named& kernel : kernels) {
            Configure(benchmark::RegisterBenchmark(("VUya/" + std::string(kernel.name) + suffix).c_str(), KeyInPlace,
                                                   kernel.kernel, size));
        }
        for (const Named& kernel : {kernels[0], kernels[2]}) {
            Configure(benchmark::RegisterBenchmark(("bgra/" + std::string(kernel.name) + suffix).c_str(), KeyConverted,
                                                   kernel.kernel, size, kBgra));
        }
        Configure(benchmark::RegisterBenchmark(("bgra_VUya_matte/luma" + suffix).c_str(), KeyConverted,
                                               zq::KeyByMatteLuma, size, kWorking));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("row path", zq::FastestRowPath() == zq::RowPath::Avx2 ? "AVX2" : "SSE2");
    RegisterAll();
    RegisterRowCopies();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
