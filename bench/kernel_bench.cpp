// The keying kernels on one 1920 x 1080 frame: all three images in the working format (keyed in
// place, no conversion), and "bgra" images (three row conversions per output row), each beside a
// memcpy of the bytes the kernel writes, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/host_records.h"
#include "render/keying_kernels.h"

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr double kMegapixels = static_cast<double>(kWidth) * kHeight / 1e6;

constexpr zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");

// The host keeps an image's pixel-format code in bytes 44-47 of its ImageBuffer.
zq::HostError QueryFromHostField(const zq::ImageBuffer* image, std::uint32_t* code) {
    std::memcpy(code, image->hostReserved44, sizeof *code);
    return 0;
}

const zq::PixelFormatSuite kSuite{nullptr, nullptr, {nullptr, nullptr}, QueryFromHostField};

int BytesPerPixel(zq::PixelFormatCode code) { return code == zq::kWorkingPixelFormat ? 16 : 4; }

struct Image {
    std::vector<std::uint8_t> pixels;
    zq::ImageBuffer buffer{};

    Image(zq::PixelFormatCode code, std::uint8_t seed) {
        const std::int32_t rowBytes = kWidth * BytesPerPixel(code);
        pixels.resize(static_cast<std::size_t>(rowBytes) * kHeight);
        if (code == zq::kWorkingPixelFormat) {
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
        buffer.width = kWidth;
        buffer.height = kHeight;
        std::memcpy(buffer.hostReserved44, &code, sizeof code);
    }
};

using Kernel = zq::ErrorCode (*)(const zq::ImageBuffer*, const zq::ImageBuffer*, zq::ImageBuffer*,
                                 const zq::PixelFormatSuite*);

void Report(benchmark::State& state, std::size_t bytesWritten) {
    state.counters["Mpx"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesWritten));
}

void KeyFrame(benchmark::State& state, Kernel kernel, zq::PixelFormatCode inputFormat,
              zq::PixelFormatCode matteFormat, zq::PixelFormatCode outputFormat) {
    const Image input(inputFormat, 1);
    const Image matte(matteFormat, 2);
    Image output(outputFormat, 3);
    for (auto _ : state) {
        const zq::ErrorCode status = kernel(&input.buffer, &matte.buffer, &output.buffer, &kSuite);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    Report(state, output.pixels.size());
}

void CopyFrame(benchmark::State& state, zq::PixelFormatCode format) {
    const Image source(format, 1);
    Image destination(format, 2);
    for (auto _ : state) {
        std::memcpy(destination.pixels.data(), source.pixels.data(), source.pixels.size());
        benchmark::DoNotOptimize(destination.pixels.data());
        benchmark::ClobberMemory();
    }
    Report(state, destination.pixels.size());
}

constexpr zq::PixelFormatCode kWorking = zq::kWorkingPixelFormat;

BENCHMARK_CAPTURE(CopyFrame, memcpy_VUya, kWorking)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeyFrame, alpha_VUya, zq::KeyByMatteAlpha, kWorking, kWorking, kWorking)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeyFrame, alpha_reversed_VUya, zq::KeyByMatteAlphaReversed, kWorking, kWorking, kWorking)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeyFrame, luma_VUya, zq::KeyByMatteLuma, kWorking, kWorking, kWorking)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeyFrame, luma_reversed_VUya, zq::KeyByMatteLumaReversed, kWorking, kWorking, kWorking)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(CopyFrame, memcpy_bgra, kBgra)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeyFrame, alpha_bgra, zq::KeyByMatteAlpha, kBgra, kBgra, kBgra)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeyFrame, luma_bgra, zq::KeyByMatteLuma, kBgra, kBgra, kBgra)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeyFrame, luma_bgra_in_out_VUya_matte, zq::KeyByMatteLuma, kBgra, kWorking, kBgra)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
