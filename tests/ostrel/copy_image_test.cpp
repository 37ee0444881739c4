// CopyImage copies the part the two rectangles share, each from its own top-left corner and within
// its own image, converting when the formats differ, and writes nothing else.
#include <gtest/gtest.h>

#include <cstring>

#include "RastraFormats.h"
#include "ostrel/image.h"
#include "scripted_effect.h"

namespace ostrel_test {
namespace {

using zq::MakePixelFormatCode;

// Copies between small images through the host's copyImage callback and checks the whole
// destination afterwards. Source pixels hold numbers that tell their position and destinations
// start out filled with a marker, so a pixel taken from the wrong place and a write outside the
// shared area both show up. CopyThroughHost makes one copy inside a scripted effect call. The
// conversion test builds its expected image by calling Rastra directly, and the last test gathers
// the answers to calls that must be refused.
constexpr std::uint32_t kMarker = 0xDEADBEEF;

// The top byte is the row plus one, the second lowest the column plus one, and the lowest 0x40: x
// = 2, y = 1 gives 0x02000340. The values differ within the small images used here, and none
// equals kMarker, which ends in 0xEF.
std::uint32_t SourceValue(std::int32_t x, std::int32_t y) { return 0x01000000u * (y + 1) + 0x100u * (x + 1) + 0x40; }

// Pixels are placed through row(y), so the numbering follows the row index for either storage
// order.
ostrel::HostImage NumberedImage(std::int32_t width, std::int32_t height, bool bottomUp) {
    ostrel::HostImage image({MakePixelFormatCode("bgra"), width, height, 8, bottomUp});
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint32_t value = SourceValue(x, y);
            std::memcpy(image.row(y) + 4 * x, &value, 4);
        }
    }
    return image;
}

std::uint32_t PixelWord(const ostrel::HostImage& image, std::int32_t x, std::int32_t y) {
    std::uint32_t value = 0;
    std::memcpy(&value, image.row(y) + 4 * x, 4);
    return value;
}

// The script captures these local buffer records by reference, and copyImage gets their addresses,
// so the call has to finish inside this function.
std::int32_t CopyThroughHost(ostrel::HostImage& source, ostrel::HostImage& destination, const zq::PixelRect& from,
                             const zq::PixelRect& to) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    zq::ImageBuffer in = source.buffer();
    zq::ImageBuffer out = destination.buffer();
    return RunScript(host, instance, [&](EffectCall& call) {
        return call.utilities().copyImage(call.context.effectRef, &in, &out, &from, &to);
    });
}

TEST(OstrelCopyImage, CopiesTheSharedAreaFromEachTopLeftAndNothingElse) {
    struct Case {
        const char* name;
        std::int32_t sourceWidth, sourceHeight;
        zq::PixelRect from;
        std::int32_t destinationWidth, destinationHeight;
        zq::PixelRect to;
        // The destination area written, and the source pixel its top-left comes from.
        std::int32_t left, top, width, height, sourceLeft, sourceTop;
    };
    // Rectangles are given as left, top, right, bottom. Away from the origin, a 3x3 source area
    // meets a 2x2 destination area, so 2x2 pixels are copied: (2, 0) receives source (1, 1) and
    // (3, 1) receives (2, 2). Beyond the images, the areas are first cut to 3x3 and 4x2, which
    // share 3x2. An area that is empty or wholly outside copies nothing, yet the call still
    // answers 0.
    const Case cases[] = {
        {"same size", 4, 3, {0, 0, 4, 3}, 4, 3, {0, 0, 4, 3}, 0, 0, 4, 3, 0, 0},
        {"source smaller", 3, 2, {0, 0, 3, 2}, 5, 4, {0, 0, 5, 4}, 0, 0, 3, 2, 0, 0},
        {"source larger", 6, 5, {0, 0, 6, 5}, 4, 3, {0, 0, 4, 3}, 0, 0, 4, 3, 0, 0},
        {"rectangles away from the origin", 4, 4, {1, 1, 4, 4}, 5, 3, {2, 0, 4, 2}, 2, 0, 2, 2, 1, 1},
        {"rectangles beyond their images", 3, 3, {0, 0, 100, 100}, 4, 2, {0, 0, 50, 50}, 0, 0, 3, 2, 0, 0},
        {"empty source rectangle", 3, 3, {2, 0, 1, 3}, 3, 3, {0, 0, 3, 3}, 0, 0, 0, 0, 0, 0},
        {"rectangles wholly outside", 3, 3, {5, 5, 9, 9}, 3, 3, {0, 0, 3, 3}, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (const bool bottomUp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bottomUp ? ", bottom-up destination" : ""));
            ostrel::HostImage source = NumberedImage(c.sourceWidth, c.sourceHeight, false);
            ostrel::HostImage destination(
                {MakePixelFormatCode("bgra"), c.destinationWidth, c.destinationHeight, 8, bottomUp});
            destination.Fill(&kMarker, 4);
            EXPECT_EQ(CopyThroughHost(source, destination, c.from, c.to), 0);
            std::string where;
            // The loop below looks only at pixels inside the image, so stray writes around them
            // are left to this check.
            EXPECT_TRUE(destination.GuardsIntact(&where)) << where;
            for (std::int32_t y = 0; y < c.destinationHeight; ++y) {
                for (std::int32_t x = 0; x < c.destinationWidth; ++x) {
                    // Right and bottom edges are exclusive. With a width or height of 0 no pixel
                    // is inside, and the whole destination must still hold the marker.
                    const bool inside = x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
                    const std::uint32_t expected =
                        inside ? SourceValue(c.sourceLeft + x - c.left, c.sourceTop + y - c.top) : kMarker;
                    EXPECT_EQ(PixelWord(destination, x, y), expected) << "pixel " << x << ", " << y;
                }
            }
        }
    }
}

TEST(OstrelCopyImage, DifferentFormatsAreConvertedThroughRastra) {
    // The source is stored bottom-up and the destination top-down, so the copy has to pair rows by
    // position in the picture while it converts.
    ostrel::HostImage source = NumberedImage(3, 2, true);
    ostrel::HostImage destination({zq::kWorkingPixelFormat, 4, 3, 16, false});
    const float marker[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
    destination.Fill(marker, sizeof marker);
    ASSERT_EQ(CopyThroughHost(source, destination, {0, 0, 3, 2}, {0, 0, 4, 3}), 0);

    ostrel::HostImage expected({zq::kWorkingPixelFormat, 4, 3, 16, false});
    expected.Fill(marker, sizeof marker);
    for (std::int32_t y = 0; y < 2; ++y) {
        // Each row is converted on its own, so the reference does not depend on the source's
        // storage order. Only three pixels in two rows are written: the fourth column and the
        // third row keep the marker.
        RA_Convert(source.row(y), 0, RA_RendererFormatOfCode(MakePixelFormatCode("bgra")), expected.row(y), 0, 2309, 3,
                   1, 4);
    }
    EXPECT_TRUE(destination.GuardsIntact());
    for (std::int32_t y = 0; y < 3; ++y) {
        // Whole rows are compared byte for byte, so the floats must match exactly and the pixels
        // beside the copied area are covered too.
        EXPECT_EQ(BytesOf(destination.row(y), destination.rowLength()), BytesOf(expected.row(y), expected.rowLength()))
            << "row " << y;
    }
}

TEST(OstrelCopyImage, MissingImagesRectanglesOrFormatsAreRefused) {
    ostrel::HostImage source = NumberedImage(2, 2, false);
    ostrel::HostImage unknown({MakePixelFormatCode("xxxx"), 2, 2, 0, false});
    ostrel::HostImage known({MakePixelFormatCode("bgra"), 2, 2, 0, false});
    const zq::PixelRect rect{0, 0, 2, 2};
    // An unknown pixel format has its own code, unlike the bad arguments below, although images
    // and rectangles are valid here.
    EXPECT_EQ(CopyThroughHost(source, unknown, rect, rect), ostrel::kHostErrUnavailable);

    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    zq::ImageBuffer in = source.buffer();
    zq::ImageBuffer out = known.buffer();
    // Describes the same image as `out` but without a pixel address, so only the missing data can
    // be the reason for refusing it.
    zq::ImageBuffer noPixels = known.buffer();
    noPixels.data = nullptr;
    std::vector<std::int32_t> results;
    RunScript(host, instance, [&](EffectCall& call) {
        const zq::CopyImageFn copy = call.utilities().copyImage;
        results.push_back(copy(call.context.effectRef, nullptr, &out, &rect, &rect));
        results.push_back(copy(call.context.effectRef, &in, &out, nullptr, &rect));
        results.push_back(copy(call.context.effectRef, &in, &noPixels, &rect, &rect));
        results.push_back(copy(&results, &in, &out, &rect, &rect));  // not this instance's reference
        // The script's own result is not used; the answers were gathered in `results`.
        return 0;
    });
    // The comparison also fixes the number of calls: another refusal added to the script needs a
    // larger count here.
    EXPECT_EQ(results, std::vector<std::int32_t>(4, ostrel::kHostErrBadArgument));
    // The first row is two pixels of four bytes. This image was not filled beforehand, and its
    // bytes must still be zero after the refused calls.
    EXPECT_EQ(BytesOf(known.row(0), 8), std::vector<std::uint8_t>(8, 0));
}

}  // namespace
}  // namespace ostrel_test
