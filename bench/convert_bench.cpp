// Row conversion speed of Rastra's RA_Convert, for the conversions the effect makes on every row
// (one row, height 1, as the keying kernels call it), beside a plain copy of the same bytes.
// Reported as pixels per second ("pixels" counter) and bytes written per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Rastra.h"
#include "RastraFormats.h"
#include "format_table.h"
#include "row_converters.h"

namespace {

constexpr std::uint32_t CodeOf(const char (&letters)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

struct Conversion {
    std::uint32_t from;
    int fromBytesPerPixel;
    std::uint32_t to;
    int toBytesPerPixel;
};

// Source rows hold varied levels, so that no conversion meets only zeros.
std::vector<unsigned char> SourceRow(std::size_t bytes, bool isFloat) {
    std::vector<unsigned char> row(bytes);
    if (isFloat) {
        for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
            const float value = static_cast<float>(i % 1021) / 1021.0f - 0.25f;
            std::memcpy(&row[i], &value, 4);
        }
    } else {
        for (std::size_t i = 0; i < bytes; ++i) {
            row[i] = static_cast<unsigned char>(i * 37 + 11);
        }
    }
    return row;
}

void ReportRates(benchmark::State& state, std::int64_t width, std::int64_t bytesWritten) {
    state.counters["pixels"] =
        benchmark::Counter(static_cast<double>(state.iterations() * width), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * bytesWritten);
}

void ConvertRow(benchmark::State& state, Conversion conversion) {
    const auto width = static_cast<std::int32_t>(state.range(0));
    const RastraPixelFormat from = RA_RendererFormatOfCode(conversion.from);
    const RastraPixelFormat to = RA_RendererFormatOfCode(conversion.to);
    const std::int32_t srcRowBytes = width * conversion.fromBytesPerPixel;
    const std::int32_t dstRowBytes = width * conversion.toBytesPerPixel;
    const std::vector<unsigned char> src =
        SourceRow(static_cast<std::size_t>(srcRowBytes), conversion.fromBytesPerPixel == 16);
    std::vector<unsigned char> dst(static_cast<std::size_t>(dstRowBytes));
    for (auto _ : state) {
        RA_Convert(src.data(), srcRowBytes, from, dst.data(), dstRowBytes, to, width, 1, 4);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    ReportRates(state, width, dstRowBytes);
}

// The same conversion through the staged reference converter, which RA_Convert's direct
// converters replace for these pairs: what the fused loops gain.
void ConvertRowStaged(benchmark::State& state, Conversion conversion) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const auto convert = rastra::RowConverter::Staged(*rastra::FormatIndexOfCode(conversion.from),
                                                      *rastra::FormatIndexOfCode(conversion.to));
    const std::vector<unsigned char> src = SourceRow(width * conversion.fromBytesPerPixel,
                                                     conversion.fromBytesPerPixel == 16);
    std::vector<unsigned char> dst(width * conversion.toBytesPerPixel);
    for (auto _ : state) {
        convert(src.data(), dst.data(), width);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    ReportRates(state, static_cast<std::int64_t>(width), static_cast<std::int64_t>(dst.size()));
}

// The bytes of one working-format row, copied with memcpy: the floor any conversion is measured by.
void CopyWorkingRow(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> src = SourceRow(width * 16, true);
    std::vector<unsigned char> dst(width * 16);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    ReportRates(state, static_cast<std::int64_t>(width), static_cast<std::int64_t>(dst.size()));
}

constexpr Conversion kBgraToWorking{CodeOf("bgra"), 4, CodeOf("VUya"), 16};
constexpr Conversion kWorkingToBgra{CodeOf("VUya"), 16, CodeOf("bgra"), 4};
constexpr Conversion kArgbToWorking{CodeOf("argb"), 4, CodeOf("VUya"), 16};
constexpr Conversion kWorkingToArgb{CodeOf("VUya"), 16, CodeOf("argb"), 4};
constexpr Conversion kVuya16ToWorking{CodeOf("Vuya"), 8, CodeOf("VUya"), 16};
constexpr Conversion kWorkingToVuya16{CodeOf("VUya"), 16, CodeOf("Vuya"), 8};
constexpr Conversion kWorkingToWorking{CodeOf("VUya"), 16, CodeOf("VUya"), 16};
constexpr Conversion kBt709ToWorking{CodeOf("VUYA"), 16, CodeOf("VUya"), 16};

}  // namespace

BENCHMARK_CAPTURE(ConvertRow, bgra_to_VUya, kBgraToWorking)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRow, VUya_to_bgra, kWorkingToBgra)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRow, argb_to_VUya, kArgbToWorking)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRow, VUya_to_argb, kWorkingToArgb)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRow, Vuya_to_VUya, kVuya16ToWorking)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRow, VUya_to_Vuya, kWorkingToVuya16)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRow, VUYA_to_VUya, kBt709ToWorking)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRow, VUya_to_VUya, kWorkingToWorking)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRowStaged, bgra_to_VUya, kBgraToWorking)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(ConvertRowStaged, VUya_to_bgra, kWorkingToBgra)->Arg(1920)->Arg(3840);
BENCHMARK(CopyWorkingRow)->Arg(1920)->Arg(3840);

BENCHMARK_MAIN();
