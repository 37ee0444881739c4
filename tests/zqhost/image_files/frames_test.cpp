// Pictures between the files and the effect: into any of the host's eleven formats and back
// through the host's converter, and alpha association for float files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tools/zqhost/commands/cli.h"
#include "tools/zqhost/image_files/frames.h"

namespace zqhost {
namespace {

// Every 8-bit value in every channel, each channel in a different order, alpha too.
Picture EveryByteValue() {
    Picture picture(256, 3, SampleType::UInt8);
    for (std::int32_t y = 0; y < picture.height; ++y) {
        for (std::int32_t x = 0; x < picture.width; ++x) {
            std::uint8_t* pixel = picture.row(y) + x * 4;
            pixel[kBlue] = static_cast<std::uint8_t>(x);
            pixel[kGreen] = static_cast<std::uint8_t>(255 - x);
            // 37 and 91 are odd, so multiplying x by them modulo 256 visits each of the 256 values
            // once in a row; y only shifts where the row starts. At x = 1, y = 1 red is 138 and
            // alpha is 108. An even factor would skip values and leave part of the range untested.
            pixel[kRed] = static_cast<std::uint8_t>((x * 37 + y * 101) % 256);
            pixel[kAlpha] = static_cast<std::uint8_t>((x * 91 + y * 17) % 256);
        }
    }
    return picture;
}

struct FormatCase {
    const char* code;
    int colourTolerance;  // 8-bit YUV cannot carry every RGB colour exactly
};

TEST(ZqhostFrames, EveryFormatCarriesAlphaExactlyAndColoursAsFarAsItCan) {
    const FormatCase cases[] = {
        {"VUya", 0}, {"VUYA", 0}, {"Vuya", 0}, {"BGra", 0}, {"Bgra", 0}, {"bgra", 0},
        {"ARgb", 0}, {"Argb", 0}, {"argb", 0}, {"vuya", 2}, {"vUYa", 2},
    };
    const Picture picture = EveryByteValue();
    for (const auto& c : cases) {
        // Letter case tells formats apart: "vuya" and "VUYA" are separate entries with different
        // tolerances, so the code is passed on exactly as spelled.
        const auto code = ParsePixelFormat(c.code);
        ASSERT_TRUE(code) << c.code;
        const ostrel::HostImage image = ToHostImage(picture, *code);
        EXPECT_EQ(image.layout().width, picture.width);
        EXPECT_EQ(image.layout().height, picture.height);
        const Picture back = FromHostImage(image, SampleType::UInt8);
        for (std::size_t i = 0; i < picture.bytes.size(); ++i) {
            const int difference = std::abs(int(back.bytes[i]) - int(picture.bytes[i]));
            // The picture is 8-bit with four interleaved channels, so a byte's index modulo 4 is
            // its channel. Alpha gets no tolerance even in the two formats whose colours may be
            // off by 2.
            const int tolerance = i % 4 == kAlpha ? 0 : c.colourTolerance;
            ASSERT_LE(difference, tolerance) << c.code << " pixel " << i / 4 << " channel " << i % 4;
        }
    }
}

TEST(ZqhostFrames, HostImagesHoldTheChannelsInTheOrderTheCodeNames) {
    Picture picture(1, 1, SampleType::UInt8);
    // The picture's own order is blue, green, red, alpha, so "bgra" must give these bytes
    // unchanged and "argb" must give them reversed.
    const std::uint8_t bgra[4] = {10, 20, 30, 40};
    std::memcpy(picture.bytes.data(), bgra, 4);
    const ostrel::HostImage asBgra = ToHostImage(picture, zq::MakePixelFormatCode("bgra"));
    const ostrel::HostImage asArgb = ToHostImage(picture, zq::MakePixelFormatCode("argb"));
    EXPECT_EQ(std::vector<std::uint8_t>(asBgra.row(0), asBgra.row(0) + 4), (std::vector<std::uint8_t>{10, 20, 30, 40}));
    EXPECT_EQ(std::vector<std::uint8_t>(asArgb.row(0), asArgb.row(0) + 4), (std::vector<std::uint8_t>{40, 30, 20, 10}));
}

TEST(ZqhostFrames, SixteenBitAndFloatPicturesComeBackExactlyThroughTheirOwnFormats) {
    Picture wide(3, 2, SampleType::UInt16);
    Picture floats(3, 2, SampleType::Float);
    // Neighbouring bytes differ (7, 60, 113, ...), so a conversion that swapped or dropped the low
    // byte of a 16-bit sample would show.
    for (std::size_t i = 0; i < wide.bytes.size(); ++i) wide.bytes[i] = static_cast<std::uint8_t>(i * 53 + 7);
    // Negative, tiny and above-one values are included because clamping or rounding to integers
    // would change them. Six values laid over four channels move along from pixel to pixel: the
    // first pixel gets 0.1, -0.5, 1.75, 0 and the second starts at 3.0e-5.
    const float values[] = {0.1f, -0.5f, 1.75f, 0.0f, 3.0e-5f, 1.0f};
    for (std::size_t i = 0; i < floats.bytes.size() / 4; ++i)
        std::memcpy(floats.bytes.data() + i * 4, &values[i % 6], 4);
    EXPECT_EQ(FromHostImage(ToHostImage(wide, PictureFormat(SampleType::UInt16)), SampleType::UInt16).bytes,
              wide.bytes);
    EXPECT_EQ(FromHostImage(ToHostImage(floats, PictureFormat(SampleType::Float)), SampleType::Float).bytes,
              floats.bytes);
}

TEST(ZqhostFrames, AlphaAssociationBothWaysAndZeroAlphaLeftAlone) {
    struct Case {
        float straight[4];
        float associated[4];
    };
    // Colour times alpha gives the associated form: in the last case 4 * 0.25 = 1 and -2 * 0.25 =
    // -0.5, so values outside 0 to 1 must not be clamped. With zero alpha a plain division would
    // give 0 / 0, which is not a number.
    const Case cases[] = {
        {{0.5f, 0.25f, 1.0f, 0.5f}, {0.25f, 0.125f, 0.5f, 0.5f}},
        {{0.2f, 0.4f, 0.8f, 1.0f}, {0.2f, 0.4f, 0.8f, 1.0f}},
        {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {{4.0f, -2.0f, 8.0f, 0.25f}, {1.0f, -0.5f, 2.0f, 0.25f}},
    };
    for (const auto& c : cases) {
        Picture picture(1, 1, SampleType::Float);
        std::memcpy(picture.bytes.data(), c.associated, sizeof c.associated);
        UnassociateAlpha(picture);
        float result[4];
        std::memcpy(result, picture.bytes.data(), sizeof result);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(result[i], c.straight[i]);
        // This works in place on the result of UnassociateAlpha, so the second comparison checks
        // the round trip and not a fresh conversion.
        AssociateAlpha(picture);
        std::memcpy(result, picture.bytes.data(), sizeof result);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(result[i], c.associated[i]);
    }
    Picture bytes(1, 1, SampleType::UInt8);
    EXPECT_THROW(UnassociateAlpha(bytes), std::logic_error);
}

TEST(ZqhostFrames, FloatPicturesMapIntegersToZeroToOne) {
    Picture picture(2, 1, SampleType::UInt16);
    // The divisor has to be 65535: dividing by 65536 would leave the largest sample just below 1
    // and turn 32768 into exactly 0.5.
    const std::uint16_t samples[8] = {0, 65535, 32768, 1, 65535, 0, 0, 0};
    std::memcpy(picture.bytes.data(), samples, sizeof samples);
    picture.linear = true;
    const Picture floats = ToFloatPicture(picture);
    EXPECT_TRUE(floats.linear);
    EXPECT_EQ(floats.Sample(0, 0, kBlue), 0.0f);
    EXPECT_EQ(floats.Sample(0, 0, kGreen), 1.0f);
    EXPECT_EQ(floats.Sample(0, 0, kRed), 32768.0f / 65535.0f);
    EXPECT_EQ(floats.Sample(1, 0, kBlue), 1.0f);
}

// A thread's host image is kept from frame to frame while the frames keep its layout, and made
// anew for a frame of another size, format or row layout: it always has the layout asked for.
TEST(ZqhostFrames, AReusedHostImageAlwaysHasTheLayoutAskedFor) {
    const zq::PixelFormatCode bgra = zq::MakePixelFormatCode("bgra");
    // Each entry differs from the one before in a single property (height, width, height, format,
    // padding, row direction), so a reuse check that overlooks one of them fails at that step.
    const ostrel::ImageLayout layouts[] = {
        {zq::kWorkingPixelFormat, 8, 6, 0, false},
        {zq::kWorkingPixelFormat, 8, 10, 0, false},
        {zq::kWorkingPixelFormat, 12, 10, 0, false},
        {zq::kWorkingPixelFormat, 12, 4, 0, false},
        {bgra, 12, 4, 0, false},
        {bgra, 12, 4, 16, false},
        {bgra, 12, 4, 16, true},
    };
    // The slot starts empty and lives across the loop, so the first call has to make an image and
    // each later call meets the previous layout.
    std::optional<ostrel::HostImage> slot;
    for (const ostrel::ImageLayout& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.width) + "x" + std::to_string(layout.height));
        const ostrel::HostImage& image = ReuseHostImage(slot, layout);
        EXPECT_EQ(image.layout().format, layout.format);
        EXPECT_EQ(image.layout().width, layout.width);
        EXPECT_EQ(image.layout().height, layout.height);
        EXPECT_EQ(image.layout().rowPadding, layout.rowPadding);
        EXPECT_EQ(image.layout().bottomUp, layout.bottomUp);
    }
}

TEST(ZqhostFrames, RowsTooLongForTheHostAreRefusedBeforeAnythingIsAllocated) {
    // At 16 bytes a pixel this row is 2,147,483,648 bytes, one more than a signed 32-bit integer
    // can hold.
    EXPECT_THROW(Picture(134'217'728, 1, SampleType::Float), std::length_error);
    EXPECT_THROW(Picture(-1, 1, SampleType::UInt8), std::length_error);
    EXPECT_THROW(Picture(1, -1, SampleType::UInt8), std::length_error);
    // A wide 8-bit picture fits its own rows but not the host's 16-byte working rows.
    Picture wide8(200'000'000, 0, SampleType::UInt8);
    // 200,000,000 pixels take 800,000,000 bytes at 4 bytes each but 3,200,000,000 at 16, past the
    // signed 32-bit range. The height of zero lets the test have such a width without holding any
    // pixels.
    EXPECT_THROW(ToHostImage(wide8, zq::kWorkingPixelFormat), std::length_error);
}

}  // namespace
}  // namespace zqhost
