// RA_Convert against a double-precision model of the pixel formats, for every source and
// destination format. The model works from the formats' definitions alone: integer levels span
// 0..1 over their full range, YUV chroma is centred on 128 or 32768, the YUV matrices are BT.601
// and BT.709 with full-range Y, conversions between matrices go through unclamped RGB, and
// integer writes round to nearest (ties to even) and clamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "rastra_test_support.h"

namespace {

enum class Matrix { None, Bt601, Bt709 };

struct ModelFormat {
    const char* name;
    int bits;  // 32 for float channels, else the integer depth
    Matrix matrix;

    bool IsFloat() const { return bits == 32; }
    bool IsYuv() const { return matrix != Matrix::None; }
    int ChannelBytes() const { return bits / 8; }
    int PixelBytes() const { return 4 * ChannelBytes(); }
    double MaxLevel() const { return bits == 16 ? 65535.0 : 255.0; }
    double CentreLevel() const { return bits == 16 ? 32768.0 : 128.0; }
};

constexpr ModelFormat kFormats[] = {
    {"VUya", 32, Matrix::Bt601}, {"VUYA", 32, Matrix::Bt709}, {"Vuya", 16, Matrix::Bt601}, {"vuya", 8, Matrix::Bt601},
    {"vUYa", 8, Matrix::Bt709},  {"BGra", 32, Matrix::None},  {"Bgra", 16, Matrix::None},  {"bgra", 8, Matrix::None},
    {"ARgb", 32, Matrix::None},  {"Argb", 16, Matrix::None},  {"argb", 8, Matrix::None},
};

// A pixel as the model holds it: normalised channels in slot order, V U Y A for the YUV formats
// and R G B A for the RGB formats.
using Slots = std::array<double, 4>;

// The memory position of each slot: YUV formats store their slots in order; "B G R A" and
// "A R G B" place R, G, B and A where their letters say.
std::array<int, 4> PositionsOfSlots(const ModelFormat& format) {
    if (format.IsYuv()) {
        return {0, 1, 2, 3};
    }
    if (format.name[0] == 'B' || format.name[0] == 'b') {
        return {2, 1, 0, 3};
    }
    return {1, 2, 3, 0};
}

bool IsChromaSlot(const ModelFormat& format, int slot) { return format.IsYuv() && slot < 2; }

// ---- the model -----------------------------------------------------------------------------------

struct Luma {
    double kr;
    double kb;
};

Luma LumaOf(Matrix matrix) { return matrix == Matrix::Bt709 ? Luma{0.2126, 0.0722} : Luma{0.299, 0.114}; }

// V U Y A to R G B A, unclamped.
Slots YuvToRgb(Matrix matrix, const Slots& vuya) {
    const Luma luma = LumaOf(matrix);
    const double kg = 1.0 - luma.kr - luma.kb;
    const double y = vuya[2];
    const double r = y + 2.0 * (1.0 - luma.kr) * vuya[0];
    const double b = y + 2.0 * (1.0 - luma.kb) * vuya[1];
    const double g = (y - luma.kr * r - luma.kb * b) / kg;
    return {r, g, b, vuya[3]};
}

// R G B A to V U Y A, unclamped.
Slots RgbToYuv(Matrix matrix, const Slots& rgba) {
    const Luma luma = LumaOf(matrix);
    const double kg = 1.0 - luma.kr - luma.kb;
    const double y = luma.kr * rgba[0] + kg * rgba[1] + luma.kb * rgba[2];
    const double u = (rgba[2] - y) / (2.0 * (1.0 - luma.kb));
    const double v = (rgba[0] - y) / (2.0 * (1.0 - luma.kr));
    return {v, u, y, rgba[3]};
}

// The exact converted pixel: formats with the same matrix (or none) share their slots' meaning;
// between different matrices, or between YUV and RGB, the pixel passes through RGB.
Slots ModelConvert(const ModelFormat& from, const Slots& pixel, const ModelFormat& to) {
    if (from.matrix == to.matrix) {
        return pixel;
    }
    const Slots rgba = from.IsYuv() ? YuvToRgb(from.matrix, pixel) : pixel;
    return to.IsYuv() ? RgbToYuv(to.matrix, rgba) : rgba;
}

// The level a normalised value stands for before rounding and clamping.
double ExactLevel(const ModelFormat& format, int slot, double value) {
    return value * format.MaxLevel() + (IsChromaSlot(format, slot) ? format.CentreLevel() : 0.0);
}

double ClampLevel(const ModelFormat& format, double level) { return std::clamp(level, 0.0, format.MaxLevel()); }

// Rounded to nearest with ties to even (the default rounding mode), then clamped.
double RoundedLevel(const ModelFormat& format, int slot, double value) {
    return ClampLevel(format, std::nearbyint(ExactLevel(format, slot, value)));
}

// ---- reading and writing rows --------------------------------------------------------------------

double ReadChannel(const ModelFormat& format, const unsigned char* pixel, int position) {
    const unsigned char* at = pixel + position * format.ChannelBytes();
    if (format.bits == 32) {
        float value;
        std::memcpy(&value, at, 4);
        return value;
    }
    if (format.bits == 16) {
        std::uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    return *at;
}

// The model's reading of a stored pixel: float channels as they are, integer levels normalised.
Slots DecodePixel(const ModelFormat& format, const unsigned char* pixel) {
    const std::array<int, 4> positions = PositionsOfSlots(format);
    Slots slots{};
    for (int slot = 0; slot < 4; ++slot) {
        const double stored = ReadChannel(format, pixel, positions[slot]);
        slots[slot] = format.IsFloat()
                          ? stored
                          : (stored - (IsChromaSlot(format, slot) ? format.CentreLevel() : 0.0)) / format.MaxLevel();
    }
    return slots;
}

// Stores normalised slots: floats as the nearest float, integers as the model's rounded level.
void EncodePixel(const ModelFormat& format, const Slots& slots, unsigned char* pixel) {
    const std::array<int, 4> positions = PositionsOfSlots(format);
    for (int slot = 0; slot < 4; ++slot) {
        unsigned char* at = pixel + positions[slot] * format.ChannelBytes();
        if (format.IsFloat()) {
            const auto value = static_cast<float>(slots[slot]);
            std::memcpy(at, &value, 4);
        } else if (format.bits == 16) {
            const auto value = static_cast<std::uint16_t>(RoundedLevel(format, slot, slots[slot]));
            std::memcpy(at, &value, 2);
        } else {
            *at = static_cast<unsigned char>(RoundedLevel(format, slot, slots[slot]));
        }
    }
}

// ---- the pixels converted ------------------------------------------------------------------------

constexpr std::int32_t kWidth = 37;       // odd, so that every vector loop leaves a tail
constexpr std::int32_t kRowPadding = 12;  // rows lie apart from each other, not back to back
constexpr int kRandomPixels = 300;

// Fixed pixels for a source format, as normalised slots: the RGB cube's corners (primaries,
// secondaries, black, white) with opaque, clear and part alpha, greys, a grid of each channel's
// edges, and for float formats values just outside the range, far outside it, and on and beside
// the halfway points between integer levels.
std::vector<Slots> FixedPixels(const ModelFormat& format) {
    std::vector<Slots> pixels;
    // One level of an integer format; for float formats a step just inside 0..1.
    const double lsb = format.IsFloat() ? 0x1p-24 : 1.0 / format.MaxLevel();
    const double alphas[] = {1.0, 0.0, lsb, 0.5, 1.0 - lsb};
    for (int corner = 0; corner < 8; ++corner) {
        const Slots rgba = {double(corner & 1), double((corner >> 1) & 1), double((corner >> 2) & 1),
                            alphas[corner % 5]};
        pixels.push_back(format.IsYuv() ? RgbToYuv(format.matrix, rgba) : rgba);
    }
    for (const double grey : {lsb, 0.25, 0.5 - lsb, 0.5, 0.5 + lsb, 0.75, 1.0 - lsb}) {
        const Slots rgba = {grey, grey, grey, 1.0 - grey};
        pixels.push_back(format.IsYuv() ? RgbToYuv(format.matrix, rgba) : rgba);
    }
    // Each channel over its edges, every combination: out-of-gamut YUV colours among them, whose
    // RGB lies outside 0..1.
    std::vector<double> luma;
    std::vector<double> chroma;
    if (format.IsFloat()) {
        luma = {-0.1, 0.0, 0.5, 1.0, 1.1};
        chroma = {-0.6, -0.5, -0.25, 0.0, 0.25, 0.5, 0.6};
    } else {
        const double low = -format.CentreLevel() / format.MaxLevel();
        const double high = (format.MaxLevel() - format.CentreLevel()) / format.MaxLevel();
        luma = {0.0, lsb, 0.5, 1.0 - lsb, 1.0};
        chroma = {low, low + lsb, -lsb, 0.0, lsb, high - lsb, high};
    }
    const std::vector<double>& firstTwo = format.IsYuv() ? chroma : luma;  // V, U or R, G
    int k = 0;
    for (const double a : firstTwo) {
        for (const double b : firstTwo) {
            for (const double c : luma) {
                pixels.push_back({a, b, c, alphas[k++ % 5]});
            }
        }
    }
    if (format.IsFloat()) {
        const double justBelowZero = -std::numeric_limits<float>::denorm_min();
        const double justAboveOne = std::nextafter(1.0f, 2.0f);
        const double justBelowOne = std::nextafter(1.0f, 0.0f);
        const double halfway8 = 100.5 / 255.0;
        const double halfway16 = 20000.5 / 65535.0;
        const Slots specials[] = {
            {justBelowZero, justBelowZero, justBelowZero, justBelowZero},
            {justAboveOne, justAboveOne, justAboveOne, justAboveOne},
            {justBelowOne, justBelowOne, justBelowOne, justBelowOne},
            {-0.0, -0.0, -0.0, -0.0},
            {5.0, -3.0, 2.5, -4.0},
            {-3.0, 5.0, -2.5, 4.0},
            {1e-30, -1e-30, 1e-30, 1e-30},
            {0.5, -0.5, 127.5 / 255.0, 0.5},
            {halfway8, halfway8 + 1e-4, halfway8 - 1e-4, halfway8},
            {halfway16, halfway16 + 1e-6, halfway16 - 1e-6, halfway16},
            {0.5 / 255.0, -0.5 / 255.0, 254.5 / 255.0, 0.5 / 65535.0},
        };
        pixels.insert(pixels.end(), std::begin(specials), std::end(specials));
    }
    return pixels;
}

// The pixels of a source format, stored: the fixed ones, then pseudo-random ones from a fixed
// seed (over the whole range of each integer channel; a little beyond 0..1 and -0.5..0.5 for
// floats), then more random ones to fill the last row.
std::vector<unsigned char> SourceImage(const ModelFormat& format, std::int32_t& height) {
    const std::vector<Slots> fixed = FixedPixels(format);
    const std::size_t count = fixed.size() + kRandomPixels;
    height = static_cast<std::int32_t>((count + kWidth - 1) / kWidth);
    const std::size_t rowBytes = static_cast<std::size_t>(kWidth * format.PixelBytes() + kRowPadding);
    std::vector<unsigned char> image(rowBytes * static_cast<std::size_t>(height), 0);
    rastra_test::Random random(0x5EEDu + static_cast<std::uint64_t>(format.bits) * 3 +
                               static_cast<std::uint64_t>(format.matrix));
    for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * static_cast<std::size_t>(height); ++i) {
        Slots slots{};
        if (i < fixed.size()) {
            slots = fixed[i];
        } else {
            const auto levels = static_cast<std::uint64_t>(format.MaxLevel()) + 1;
            for (int slot = 0; slot < 4; ++slot) {
                const bool chroma = IsChromaSlot(format, slot);
                if (format.IsFloat()) {
                    slots[slot] = chroma ? random.Uniform(-0.6f, 0.6f) : random.Uniform(-0.1f, 1.1f);
                } else {
                    const auto level = static_cast<double>(random.Next() % levels);
                    slots[slot] = (level - (chroma ? format.CentreLevel() : 0.0)) / format.MaxLevel();
                }
            }
        }
        const std::size_t row = i / kWidth;
        const std::size_t column = i % kWidth;
        const std::size_t pixelBytes = static_cast<std::size_t>(format.PixelBytes());
        EncodePixel(format, slots, image.data() + row * rowBytes + column * pixelBytes);
    }
    return image;
}

// ---- checking ------------------------------------------------------------------------------------

// Float destinations: within this much of the model, relative to the largest magnitude among the
// source pixel's normalised channels (at least 1), since single-precision matrix arithmetic loses
// a few units in the last place of the largest term, whatever the size of the result.
constexpr double kFloatTolerance = 1e-6;
// Integer destinations must hold the model's rounded level, except where the model's exact value
// lies within this much (normalised, relative as above) of the halfway point between two levels:
// there single-precision arithmetic may land on either side, and either level is accepted.
constexpr double kTieWindow = 1e-6;

std::string DescribeSource(const ModelFormat& format, const unsigned char* pixel) {
    std::ostringstream text;
    text.precision(9);
    text << "{";
    for (int position = 0; position < 4; ++position) {
        text << (position ? ", " : "") << format.name[position] << " " << ReadChannel(format, pixel, position);
    }
    text << "}";
    return text.str();
}

// Converts the source image of `from` into `to` and returns a line for every channel that
// disagrees with the model, naming the pixel, its stored values and the channel.
std::vector<std::string> Disagreements(const ModelFormat& from, const ModelFormat& to) {
    std::int32_t height = 0;
    const std::vector<unsigned char> src = SourceImage(from, height);
    const std::int32_t srcRowBytes = kWidth * from.PixelBytes() + kRowPadding;
    const std::int32_t dstRowBytes = kWidth * to.PixelBytes() + kRowPadding;
    std::vector<unsigned char> dst(static_cast<std::size_t>(dstRowBytes) * static_cast<std::size_t>(height), 0);
    const std::int32_t result = RA_Convert(src.data(), srcRowBytes, rastra_test::RendererFormat(from.name), dst.data(),
                                           dstRowBytes, rastra_test::RendererFormat(to.name), kWidth, height, 4);
    if (result != 0) {
        return {"RA_Convert returned " + std::to_string(result)};
    }
    const bool bitsPass = from.IsFloat() && to.IsFloat() && from.matrix == to.matrix;
    const std::array<int, 4> fromPositions = PositionsOfSlots(from);
    const std::array<int, 4> toPositions = PositionsOfSlots(to);
    std::vector<std::string> lines;
    for (std::int32_t row = 0; row < height; ++row) {
        for (std::int32_t column = 0; column < kWidth; ++column) {
            const unsigned char* in = src.data() + static_cast<std::size_t>(row) * srcRowBytes +
                                      static_cast<std::size_t>(column) * from.PixelBytes();
            const unsigned char* out = dst.data() + static_cast<std::size_t>(row) * dstRowBytes +
                                       static_cast<std::size_t>(column) * to.PixelBytes();
            const Slots source = DecodePixel(from, in);
            const Slots expected = ModelConvert(from, source, to);
            double scale = 1.0;
            for (const double value : source) {
                scale = std::max(scale, std::abs(value));
            }
            for (int slot = 0; slot < 4; ++slot) {
                const int position = toPositions[slot];
                const double got = ReadChannel(to, out, position);
                bool agrees = false;
                std::uint32_t inBits = 0;
                std::uint32_t outBits = 0;
                double exact = 0.0;
                double rounded = 0.0;
                if (bitsPass) {
                    // No matrix applies between these float formats: the channel's bits move as
                    // they are.
                    std::memcpy(&inBits, in + fromPositions[slot] * 4, 4);
                    std::memcpy(&outBits, out + position * 4, 4);
                    agrees = inBits == outBits;
                } else if (to.IsFloat()) {
                    agrees = std::abs(got - expected[slot]) <= kFloatTolerance * scale;
                } else {
                    exact = ExactLevel(to, slot, expected[slot]);
                    rounded = RoundedLevel(to, slot, expected[slot]);
                    const double below = std::floor(exact);
                    const bool nearTie = std::abs(exact - below - 0.5) / to.MaxLevel() <= kTieWindow * scale;
                    agrees = got == rounded ||
                             (nearTie && (got == ClampLevel(to, below) || got == ClampLevel(to, below + 1.0)));
                }
                if (!agrees) {
                    std::ostringstream line;
                    line.precision(9);
                    line << "pixel " << row * kWidth + column << " (row " << row << ", column " << column << ") "
                         << from.name << " " << DescribeSource(from, in) << ": channel " << to.name[position]
                         << " expected ";
                    if (bitsPass) {
                        line << "the source's bits 0x" << std::hex << inBits << ", got bits 0x" << outBits;
                    } else if (to.IsFloat()) {
                        line << expected[slot] << ", got " << got;
                    } else {
                        line << rounded << " (exact level " << exact << "), got " << got;
                    }
                    lines.push_back(line.str());
                }
            }
        }
    }
    return lines;
}

TEST(ConvertReference, EveryFormatPairAgreesWithTheDoublePrecisionModel) {
    for (const ModelFormat& format : kFormats) {
        ASSERT_NE(rastra_test::RendererFormat(format.name), kRastraUnknownFormat) << format.name;
    }
    for (const ModelFormat& from : kFormats) {
        for (const ModelFormat& to : kFormats) {
            const std::vector<std::string> lines = Disagreements(from, to);
            if (!lines.empty()) {
                std::ostringstream message;
                message << from.name << " to " << to.name << ": " << lines.size() << " channels disagree";
                for (const std::string& line : lines) {
                    message << "\n  " << line;
                }
                ADD_FAILURE() << message.str();
            }
        }
    }
}

}  // namespace
