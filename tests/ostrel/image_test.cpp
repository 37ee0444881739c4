// Host images: row addressing in both row orders, the buffer the host passes, the marker fill and
// the guards that show a write outside the pixels.
#include <gtest/gtest.h>

#include <cstring>

#include "ostrel/host.h"
#include "ostrel/image.h"

namespace ostrel_test {
namespace {

using zq::MakePixelFormatCode;

TEST(OstrelHostImage, BytesPerPixelKnowsTheElevenFormatsAndCaseMatters) {
    // Case alone can decide the width: BGra, Bgra and bgra give 16, 8 and 4 bytes. A wrong mix
    // such as ARGB or vuyA gives 0, the same answer as the unknown xxxx.
    const std::pair<const char*, int> cases[] = {
        {"VUya", 16}, {"VUYA", 16}, {"BGra", 16}, {"ARgb", 16}, {"Vuya", 8}, {"Bgra", 8}, {"Argb", 8},
        {"vuya", 4},  {"vUYa", 4},  {"bgra", 4},  {"argb", 4},  {"ARGB", 0}, {"vuyA", 0}, {"xxxx", 0},
    };
    for (const auto& [name, bytes] : cases) {
        // Five zeroed characters have the same array type as a four-letter literal, and the last
        // zero stays as the terminator after the four letters are copied.
        char letters[5] = {};
        std::memcpy(letters, name, 4);
        EXPECT_EQ(ostrel::BytesPerPixel(MakePixelFormatCode(letters)), bytes) << name;
    }
}

TEST(OstrelHostImage, RowsFollowTheSignedRowBytesInBothOrders) {
    struct Case {
        const char* format;
        std::int32_t width;
        std::int32_t padding;
        bool bottomUp;
    };
    const Case cases[] = {{"VUya", 5, 0, false}, {"bgra", 3, 12, false}, {"Argb", 4, 0, true}, {"VUya", 2, 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.bottomUp ? " bottom-up" : " top-down"));
        char letters[5] = {};
        std::memcpy(letters, c.format, 4);
        const zq::PixelFormatCode code = MakePixelFormatCode(letters);
        ostrel::HostImage image({code, c.width, 3, c.padding, c.bottomUp});
        const zq::ImageBuffer buffer = image.buffer();
        // Padding is in bytes, not pixels: bgra, 3 wide with 12 of padding, gives 3 * 4 + 12 = 24.
        // Argb, 4 wide and bottom-up, gives 4 * 8 = 32, so its rowBytes is -32.
        const std::int32_t stride = c.width * ostrel::BytesPerPixel(code) + c.padding;
        EXPECT_EQ(buffer.rowBytes, c.bottomUp ? -stride : stride);
        EXPECT_EQ(buffer.width, c.width);
        EXPECT_EQ(buffer.height, 3);
        // The data pointer is row 0 in both orders. Bottom-up, that row is the highest in memory,
        // and the negative rowBytes leads down to the others.
        EXPECT_EQ(buffer.data, image.row(0));
        EXPECT_EQ(ostrel::ImageFormat(buffer), code);
        for (std::int32_t y = 1; y < 3; ++y) {
            EXPECT_EQ(image.row(y), image.row(0) + static_cast<std::ptrdiff_t>(y) * buffer.rowBytes);
        }
        EXPECT_EQ(image.rowLength(), static_cast<std::size_t>(stride - c.padding));
    }
}

TEST(OstrelHostImage, GuardsShowAnyByteWrittenOutsideThePixels) {
    struct Spoil {
        const char* name;
        std::int32_t row;
        std::ptrdiff_t offset;  // from the start of that row
        bool shows;
    };
    // 2 pixels of 4 bytes and 8 bytes of padding per row, bottom-up: row 2 is lowest in memory.
    const Spoil spoils[] = {
        {"last pixel byte of a row", 1, 7, false},
        {"first padding byte", 1, 8, true},
        {"last padding byte", 0, 15, true},
        {"byte before the lowest row", 2, -1, true},
        {"byte after the highest row's padding", 0, 16, true},
        {"far below the image", 2, -64, true},
    };
    for (const Spoil& s : spoils) {
        SCOPED_TRACE(s.name);
        // A fresh image for each entry keeps one spoiled byte from counting in the next. Rows are
        // 2 * 4 + 8 = 16 bytes apart, so offset 16 from row 0 is the first byte past the pixels
        // and padding.
        ostrel::HostImage image({MakePixelFormatCode("bgra"), 2, 3, 8, true});
        std::string where;
        ASSERT_TRUE(image.GuardsIntact(&where)) << where;
        // Flipping all the bits changes the byte whatever value it held; storing a constant could
        // match the guard and go unnoticed.
        image.row(s.row)[s.offset] ^= 0xFF;
        EXPECT_EQ(!image.GuardsIntact(&where), s.shows) << where;
    }
}

TEST(OstrelHostImage, FillRepeatsThePatternOverPixelsOnly) {
    ostrel::HostImage image({MakePixelFormatCode("bgra"), 3, 2, 4, false});
    const std::uint8_t pattern[] = {1, 2, 3, 4, 5, 6, 7, 8};
    image.Fill(pattern, sizeof pattern);
    EXPECT_TRUE(image.GuardsIntact());
    for (std::int32_t y = 0; y < 2; ++y) {
        for (std::size_t i = 0; i < image.rowLength(); ++i) {
            // The pattern starts again on each row. A row is 12 bytes, so byte 11 is pattern[3],
            // and row 1 begins with 1 rather than going on with 5.
            EXPECT_EQ(image.row(y)[i], pattern[i % 8]) << "row " << y << " byte " << i;
        }
    }
}

TEST(OstrelHostImage, EmptyAndUnknownImagesStillGiveAnAddressToPass) {
    // The height is 0, so there are no pixels, yet the buffer must hold a non-null address.
    ostrel::HostImage empty({zq::kWorkingPixelFormat, 4, 0, 0, false});
    EXPECT_NE(empty.buffer().data, nullptr);
    EXPECT_TRUE(empty.GuardsIntact());
    // An unknown format is laid out with the widest pixel.
    ostrel::HostImage unknown({MakePixelFormatCode("xxxx"), 2, 1, 0, false});
    EXPECT_EQ(unknown.rowLength(), 32u);
    // At 16 bytes a pixel, 1 << 27 pixels need 2^31 bytes, one more than a signed 32-bit stride
    // can hold.
    EXPECT_THROW(ostrel::HostImage({zq::kWorkingPixelFormat, 1 << 27, 1, 0, false}), std::length_error);
}

}  // namespace
}  // namespace ostrel_test
