// Every supported output format, with inputs and mattes in every supported format, keyed through
// the loaded module and compared with the scalar reference on the original values, within the
// precision of the formats involved. Each frame is rendered twice over two different markers:
// identical results show that every output pixel was written; guards show any write past a row.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "module_support.h"
#include "setup/global_setup.h"

namespace zqtest {
namespace {

using zq::kWorkingPixelFormat;
using zq::PixelFormatCode;
using zq::WorkingPixel;

constexpr PixelFormatCode kRgbFloat = zq::MakePixelFormatCode("BGra");  // B, G, R, A as floats
constexpr std::int32_t kWidth = 7;
constexpr std::int32_t kHeight = 5;

// The precision of a format: the size of one step of its integer channels, 0 for floats.
double StepOf(PixelFormatCode code) {
    switch (ostrel::BytesPerPixel(code)) {
        case 4:
            return 1.0 / 255.0;
        case 8:
            return 1.0 / 65535.0;
        default:
            return 0.0;
    }
}

// The original values, as straight-alpha float RGB well inside the range of every format, so that
// no conversion clamps: plate colours and alphas, and a matte whose luma and alpha both vary.
ostrel::HostImage Plate() {
    return WorkingImage(kWidth, kHeight, [](std::int32_t x, std::int32_t y) {
        return WorkingPixel{0.1f + 0.1f * static_cast<float>(x), 0.85f - 0.15f * static_cast<float>(y),
                            0.2f + 0.08f * static_cast<float>(x + y), 0.25f + 0.125f * static_cast<float>((x + y) % 7)};
    });
}

ostrel::HostImage MatteOfSize(std::int32_t width, std::int32_t height) {
    return WorkingImage(width, height, [](std::int32_t x, std::int32_t y) {
        return WorkingPixel{0.9f - 0.1f * static_cast<float>(x), 0.15f + 0.12f * static_cast<float>(y),
                            0.5f + 0.05f * static_cast<float>(x - y), static_cast<float>((2 * x + y) % 5) / 4.0f};
    });
}

// The values above are RGB; the host images hold them as "BGra" floats (B, G, R, A).
ostrel::HostImage AsRgbImage(const ostrel::HostImage& rgb) {
    ostrel::HostImage image = MakeImage(kRgbFloat, rgb.layout().width, rgb.layout().height);
    for (std::int32_t y = 0; y < rgb.layout().height; ++y) {
        for (std::int32_t x = 0; x < rgb.layout().width; ++x) {
            const WorkingPixel p = PixelAt(rgb, x, y);
            SetPixel(image, x, y, WorkingPixel{p.y, p.u, p.v, p.a});
        }
    }
    return image;
}

struct Combination {
    PixelFormatCode input;
    PixelFormatCode matte;
    PixelFormatCode output;
    Key key;
    std::int32_t matteWidth, matteHeight;
    bool inputBottomUp, matteBottomUp, outputBottomUp;

    std::string Name() const {
        std::ostringstream name;
        name << "input " << FormatName(input) << (inputBottomUp ? " (bottom-up)" : "") << ", matte "
             << FormatName(matte) << " " << matteWidth << "x" << matteHeight << (matteBottomUp ? " (bottom-up)" : "")
             << ", output " << FormatName(output) << (outputBottomUp ? " (bottom-up)" : "") << ", " << KeyName(key);
        return name.str();
    }
};

void SetKey(ostrel::EffectInstance& instance, Key key) {
    instance.SetMethod(key == Key::Luma || key == Key::LumaReversed ? 2 : 1);
    instance.SetReverse(key == Key::AlphaReversed || key == Key::LumaReversed ? 1 : 0);
}

// Compares the keyed output (decoded to float "BGra") with the plate's colours and the reference
// alpha computed from the original plate and matte values.
::testing::AssertionResult KeyedWithinPrecision(const ostrel::HostImage& output, const Combination& c,
                                                const ostrel::HostImage& plate, const ostrel::HostImage& matteWorking) {
    // `plate` is the "BGra" float original; `matteWorking` the original matte in working pixels.
    const ostrel::HostImage decoded = Converted(output, kRgbFloat);
    const double colourTolerance = 2.0 * (StepOf(c.input) + StepOf(c.output)) + 1e-5;
    const double alphaTolerance = StepOf(c.input) + 2.0 * StepOf(c.matte) + StepOf(c.output) + 1e-5;
    const std::int32_t dx = (kWidth - c.matteWidth) / 2;
    const std::int32_t dy = (kHeight - c.matteHeight) / 2;
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const WorkingPixel got = PixelAt(decoded, x, y);
            const WorkingPixel want = PixelAt(plate, x, y);
            const bool covered = x - dx >= 0 && x - dx < c.matteWidth && y - dy >= 0 && y - dy < c.matteHeight;
            const WorkingPixel under = covered ? PixelAt(matteWorking, x - dx, y - dy) : zq::kZeroPixel;
            const float alpha = ReferenceAlpha(c.key, under.y, under.a, want.a);
            // Both images hold B, G, R, A in the four fields.
            const double actual[] = {got.v, got.u, got.y, got.a};
            const double expected[] = {want.v, want.u, want.y, alpha};
            for (int channel = 0; channel < 4; ++channel) {
                const double tolerance = channel == 3 ? alphaTolerance : colourTolerance;
                if (!(std::fabs(actual[channel] - expected[channel]) <= tolerance)) {
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") channel "
                           << "BGRA"[channel] << ": got " << actual[channel] << ", expected " << expected[channel]
                           << " within " << tolerance;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class FormatMatrix : public ::testing::TestWithParam<PixelFormatCode> {};

TEST_P(FormatMatrix, KeysEveryInputAndMatteFormatIntoThisOutput) {
    const PixelFormatCode outputFormat = GetParam();
    const ostrel::HostImage plate = Plate();
    const ostrel::HostImage plateRgb = AsRgbImage(plate);
    constexpr std::int32_t kMatteSizes[][2] = {{kWidth, kHeight}, {5, 3}, {10, 8}, {4, 6}};
    ModuleHost host;
    int index = 0;
    for (const PixelFormatCode inputFormat : zq::SupportedPixelFormats) {
        for (const PixelFormatCode matteFormat : zq::SupportedPixelFormats) {
            const auto& size = kMatteSizes[index % 4];
            const Combination c{inputFormat,   matteFormat, outputFormat,   kAllKeys[(index / 4) % 4],
                                size[0],       size[1],     index % 2 == 1, index % 3 == 1,
                                index % 5 == 2};
            ++index;
            SCOPED_TRACE(c.Name());
            const ostrel::HostImage matteRgb = AsRgbImage(MatteOfSize(c.matteWidth, c.matteHeight));
            ostrel::HostImage input = Converted(plateRgb, c.input, c.inputBottomUp);
            ostrel::HostImage matte = Converted(matteRgb, c.matte, c.matteBottomUp);
            const std::vector<std::uint8_t> inputBefore = PixelBytes(input);
            const std::vector<std::uint8_t> matteBefore = PixelBytes(matte);
            host.SetImages(input, &matte);
            SetKey(host.instance(), c.key);

            std::vector<std::uint8_t> rendered[2];
            const std::uint32_t markers[2] = {kMarkerBits, 0x5A5A'5A5Au};
            ostrel::HostImage output = MakeImage(c.output, kWidth, kHeight, c.outputBottomUp);
            for (int run = 0; run < 2; ++run) {
                FillMarker(output, markers[run]);
                zq::ImageBuffer out = output.buffer();
                ASSERT_EQ(host.Render(out), zq::kErrNone);
                EXPECT_TRUE(output.GuardsIntact());
                rendered[run] = PixelBytes(output);
            }
            EXPECT_EQ(rendered[0], rendered[1]) << "every output pixel is written";
            EXPECT_EQ(PixelBytes(input), inputBefore) << "the input is only read";
            EXPECT_EQ(PixelBytes(matte), matteBefore) << "the matte is only read";
            EXPECT_TRUE(KeyedWithinPrecision(output, c, plateRgb, Converted(matteRgb, kWorkingPixelFormat)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FormatMatrix, ::testing::ValuesIn(zq::SupportedPixelFormats),
                         [](const auto& info) { return FormatName(info.param); });

}  // namespace
}  // namespace zqtest
