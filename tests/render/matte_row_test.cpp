// The matte row under an output row: centring (mattes 6 to 14 pixels wide on a 10-pixel output,
// in place and converted), rows outside the matte, zero margins that survive, negative row bytes
// and row offsets beyond 32 bits; and the two working-format helpers it is built on.
#include <gtest/gtest.h>

#include <vector>

#include "RastraFormats.h"
#include "render/matte_row.h"
#include "render/working_format.h"
#include "render_support.h"
#include "setup/global_setup.h"

namespace zqtest {
namespace {

using zq::kWorkingPixelFormat;
using zq::WorkingPixel;

// Checks how a matte row is placed under a 10-pixel output row, mostly by the pointer
// FetchMatteRow returns and the single conversion it may make. The pointer can lead into the matte
// itself, into the caller's conversion row or to the caller's empty row, and the tests tell these
// apart by address. CallerRows prepares the two caller rows, and the first output-width pixels of
// the conversion row must be zero before the first fetch. MakeMatte supplies a matte with its
// working-format values, Fetch passes both on, and ExpectCentredRow compares the pixels. The last
// tests exercise the helpers on their own.
constexpr zq::PixelFormatCode kVuya16 = zq::MakePixelFormatCode("Vuya");
constexpr std::int32_t kOutputWidth = 10;
// Pixels past the end of the conversion row, there to reveal a write that runs beyond it.
constexpr std::int32_t kGuardPixels = 4;

// Three components encode the column and the third encodes the row, so a shift in either direction
// is visible. None of them is ever 0, so a matte pixel cannot be mistaken for the zero margin.
WorkingPixel MattePixel(std::int32_t column, std::int32_t row) {
    const float c = static_cast<float>(column + 1);
    return {c / 64.0f, -c / 64.0f, static_cast<float>(row + 1) / 16.0f, c / 32.0f};
}

// The two caller rows: the empty row D, and the conversion row B with its first ow pixels zero,
// the rest of its max(mw, ow) pixels as obtained (the marker), and guard pixels after it.
struct CallerRows {
    std::vector<WorkingPixel> empty;
    std::vector<WorkingPixel> conversion;
    // Counts the usable pixels without the guards; the size reported to FetchMatteRow is derived
    // from it.
    std::int32_t conversionPixels;

    CallerRows(std::int32_t matteWidth, std::int32_t outputWidth)
        : empty(static_cast<std::size_t>(outputWidth), zq::kZeroPixel),
          conversionPixels(std::max(matteWidth, outputWidth)) {
        const WorkingPixel marker{FromBits(kMarkerBits), FromBits(kMarkerBits), FromBits(kMarkerBits),
                                  FromBits(kMarkerBits)};
        // For a matte of 13 and an output of 10 the vector has 17 pixels: 0 to 9 zero, 10 to 12
        // marker, 13 to 16 guards. The assignment is in the body because conversionPixels is
        // declared after the vector and is not yet set when the vector is initialised.
        conversion.assign(static_cast<std::size_t>(conversionPixels + kGuardPixels), marker);
        std::fill_n(conversion.begin(), outputWidth, zq::kZeroPixel);
    }
    std::int32_t conversionBytes() const { return conversionPixels * 16; }
    bool GuardsIntact() const {
        for (std::int32_t i = conversionPixels; i < conversionPixels + kGuardPixels; ++i) {
            if (Bits(conversion[static_cast<std::size_t>(i)].v) != kMarkerBits) {
                return false;
            }
        }
        return true;
    }
};

// Keeps the matte as the code under test sees it next to the values expected from it, so the
// checks need no conversion of their own.
struct Matte {
    ostrel::HostImage image;
    ostrel::HostImage asWorking;  // what each of its pixels is in the working format
};

Matte MakeMatte(zq::PixelFormatCode format, std::int32_t width, std::int32_t height, bool bottomUp = false) {
    ostrel::HostImage working = WorkingImage(width, height, MattePixel, bottomUp);
    if (format == kWorkingPixelFormat) {
        return {WorkingImage(width, height, MattePixel, bottomUp), std::move(working)};
    }
    ostrel::HostImage image = Converted(working, format, bottomUp);
    // Expected values come from the converted image and not from the original pixels, so whatever
    // the format changes is included. This has to be done before image is moved into the result.
    ostrel::HostImage back = Converted(image, kWorkingPixelFormat);
    return {std::move(image), std::move(back)};
}

// Takes sizes, format and row bytes from the matte, so a caller varies just the row and the output
// width. The result may point into the matte or into rows, and is valid no longer than they are.
const WorkingPixel* Fetch(const ostrel::HostImage& matte, CallerRows& rows, std::int32_t outputWidth,
                          std::int32_t row) {
    zq::ImageBuffer buffer = const_cast<ostrel::HostImage&>(matte).buffer();
    return zq::FetchMatteRow(buffer.data, buffer.rowBytes, matte.layout().format, rows.empty.data(),
                             rows.conversion.data(), rows.conversionBytes(), matte.layout().width,
                             matte.layout().height, outputWidth, row);
}

// Output pixel x shows matte column x - dx where that column exists, the zero pixel elsewhere.
void ExpectCentredRow(const WorkingPixel* got, const Matte& matte, std::int32_t dx, std::int32_t row) {
    for (std::int32_t x = 0; x < kOutputWidth; ++x) {
        // With dx 2 and a matte of 6, pixels 2 to 7 show columns 0 to 5 and the rest are zero.
        // With dx -1 and a matte of 13, pixels 0 to 9 show columns 1 to 10.
        const std::int32_t column = x - dx;
        const bool covered = column >= 0 && column < matte.image.layout().width;
        const WorkingPixel expected = covered ? PixelAt(matte.asWorking, column, row) : zq::kZeroPixel;
        // Pixels are compared as bits, so -0.0 in place of 0.0 counts as a difference.
        EXPECT_TRUE(SameBits(got[x], expected))
            << "output pixel " << x << ": got " << Describe(got[x]) << ", expected " << Describe(expected);
    }
}

struct CentringCase {
    std::int32_t matteWidth;
    std::int32_t dx;
};

// Matte widths around a 10-pixel output, and the offset of each.
constexpr CentringCase kCentring[] = {{10, 0}, {6, 2}, {7, 1}, {9, 0}, {11, 0}, {13, -1}, {14, -2}};

TEST(CentringOffset, HalvesTheDifferenceTowardZero) {
    for (const CentringCase& c : kCentring) {
        EXPECT_EQ(zq::CentringOffset(kOutputWidth, c.matteWidth), c.dx) << "mw " << c.matteWidth;
    }
    // 7 / 2 gives 3 and -7 / 2 gives -3, where rounding down would give -4. A difference of 1
    // either way gives 0. The INT32_MAX cases show that the full range of non-negative widths is
    // handled.
    EXPECT_EQ(zq::CentringOffset(7, 0), 3);
    EXPECT_EQ(zq::CentringOffset(0, 7), -3);
    EXPECT_EQ(zq::CentringOffset(1, 0), 0);
    EXPECT_EQ(zq::CentringOffset(0, 1), 0);
    EXPECT_EQ(zq::CentringOffset(INT32_MAX, 0), INT32_MAX / 2);
    EXPECT_EQ(zq::CentringOffset(0, INT32_MAX), -(INT32_MAX / 2));
}

class MatteRowCentring : public ::testing::TestWithParam<zq::PixelFormatCode> {};

TEST_P(MatteRowCentring, CentresMattesOfEveryWidthOnATenPixelOutput) {
    const zq::PixelFormatCode format = GetParam();
    for (const CentringCase& c : kCentring) {
        SCOPED_TRACE("mw " + std::to_string(c.matteWidth) + ", matte " + FormatName(format));
        const Matte matte = MakeMatte(format, c.matteWidth, 3);
        CallerRows rows(c.matteWidth, kOutputWidth);
        // A snapshot of the conversion row, guards included, to show later that an in-place read
        // left it alone.
        const std::vector<WorkingPixel> before = rows.conversion;
        // The recorder starts after the matte has been built, so it sees the calls made by the
        // fetch and not those of the setup.
        RastraRecorder recorder;
        const WorkingPixel* got = Fetch(matte.image, rows, kOutputWidth, 1);

        ExpectCentredRow(got, matte, c.dx, 1);
        EXPECT_TRUE(rows.GuardsIntact());
        const auto* matteRow = reinterpret_cast<const WorkingPixel*>(matte.image.row(1));
        const std::vector<RastraEvent> conversions = recorder.Of(RastraEvent::Convert);
        if (format == kWorkingPixelFormat && c.matteWidth >= kOutputWidth) {
            // dx is zero or negative here, so subtracting it moves forward: a matte 13 wide has dx
            // -1 and is read from its column 1.
            EXPECT_EQ(got, matteRow - c.dx) << "a wide enough working matte is read in place";
            EXPECT_EQ(std::memcmp(before.data(), rows.conversion.data(), before.size() * 16), 0)
                << "the conversion row is not written";
        } else {
            // A narrow matte is placed inside the row, so the result starts at pixel 0, margin
            // included. A wide converted matte fills the row from pixel 0 and the result skips its
            // left overhang: 1 pixel for width 13, 2 for width 14.
            EXPECT_EQ(got, rows.conversion.data() + std::max(-c.dx, 0));
        }
        if (format == kWorkingPixelFormat) {
            EXPECT_TRUE(conversions.empty());
            continue;
        }
        ASSERT_EQ(conversions.size(), 1u);
        const RastraEvent& convert = conversions[0];
        EXPECT_EQ(convert.src, matte.image.row(1));
        EXPECT_EQ(convert.srcRowBytes, matte.image.rowBytes());
        EXPECT_EQ(convert.srcFormat, RA_RendererFormatOfCode(format));
        // A matte 6 wide is converted to pixel 2 onwards, which leaves the left margin untouched;
        // one 13 wide starts at pixel 0.
        EXPECT_EQ(convert.dst, rows.conversion.data() + std::max(c.dx, 0));
        EXPECT_EQ(convert.dstRowBytes, rows.conversionBytes()) << "the whole conversion row's size";
        EXPECT_EQ(convert.dstFormat, 2309);
        // The full matte width is converted, including columns that will not be shown. This is why
        // the conversion row must hold the larger of the two widths: 14 pixels for a matte of 14
        // under an output of 10.
        EXPECT_EQ(convert.width, c.matteWidth);
        EXPECT_EQ(convert.height, 1);
        EXPECT_EQ(convert.quality, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MatteRowCentring, ::testing::Values(kWorkingPixelFormat, kVuya16),
                         [](const auto& info) { return FormatName(info.param); });

class MatteRowFormats : public ::testing::TestWithParam<zq::PixelFormatCode> {};

TEST_P(MatteRowFormats, RowsOutsideTheMatteAreTheEmptyRowAndCostNothing) {
    const Matte matte = MakeMatte(GetParam(), 7, 4);
    const Matte flat = MakeMatte(GetParam(), 7, 0);
    CallerRows rows(7, kOutputWidth);
    const std::vector<WorkingPixel> before = rows.conversion;
    RastraRecorder recorder;
    // Covers the row just above, the row just past the last of four, and the most negative row
    // number. Comparing the pointer shows that the caller's own empty row is returned and not a
    // cleared copy.
    EXPECT_EQ(Fetch(matte.image, rows, kOutputWidth, -1), rows.empty.data());
    EXPECT_EQ(Fetch(matte.image, rows, kOutputWidth, 4), rows.empty.data());
    EXPECT_EQ(Fetch(matte.image, rows, kOutputWidth, INT32_MIN), rows.empty.data());
    EXPECT_EQ(Fetch(flat.image, rows, kOutputWidth, 0), rows.empty.data()) << "a matte of height 0";
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(std::memcmp(before.data(), rows.conversion.data(), before.size() * 16), 0);
}

TEST_P(MatteRowFormats, ZeroMarginsSurviveSuccessiveRows) {
    const Matte matte = MakeMatte(GetParam(), 6, 3);
    CallerRows rows(6, kOutputWidth);
    // Nothing is cleared between the two fetches. Each writes pixels 2 to 7, so pixels 0, 1, 8 and
    // 9 depend on the initial zero fill. Row 0 carries 1/16 and row 2 carries 3/16 in the third
    // component, so a leftover from the first fetch would be noticed.
    Fetch(matte.image, rows, kOutputWidth, 0);
    const WorkingPixel* got = Fetch(matte.image, rows, kOutputWidth, 2);
    EXPECT_EQ(got, rows.conversion.data());
    ExpectCentredRow(got, matte, 2, 2);
}

TEST_P(MatteRowFormats, NegativeRowBytesReadRowsBelowTheDataPointer) {
    const Matte matte = MakeMatte(GetParam(), 13, 3, /*bottomUp=*/true);
    // Guards the premise: with positive row bytes the test would pass without proving anything
    // about bottom-up images.
    ASSERT_LT(matte.image.rowBytes(), 0);
    CallerRows rows(13, kOutputWidth);
    RastraRecorder recorder;
    const WorkingPixel* got = Fetch(matte.image, rows, kOutputWidth, 2);
    ExpectCentredRow(got, matte, -1, 2);
    // The data pointer is the address of row 0, so with negative row bytes row 2 lies two strides
    // below it. The product is formed in ptrdiff_t to keep its sign and width.
    const auto* rowTwo = static_cast<const std::uint8_t*>(const_cast<ostrel::HostImage&>(matte.image).buffer().data) +
                         2 * static_cast<std::ptrdiff_t>(matte.image.rowBytes());
    EXPECT_EQ(rowTwo, matte.image.row(2));
    if (GetParam() == kWorkingPixelFormat) {
        EXPECT_EQ(got, reinterpret_cast<const WorkingPixel*>(rowTwo) + 1);
    } else {
        ASSERT_EQ(recorder.Of(RastraEvent::Convert).size(), 1u);
        EXPECT_EQ(recorder.Of(RastraEvent::Convert)[0].src, rowTwo);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MatteRowFormats, ::testing::Values(kWorkingPixelFormat, kVuya16),
                         [](const auto& info) { return FormatName(info.param); });

TEST(MatteRow, NarrowWorkingMatteIsCopiedWordForWord) {
    // Widths below, at and past the copy's four-pixel blocks. Pixels whose words would change if
    // they passed through arithmetic or a quieting copy.
    for (const std::int32_t width : {3, 4, 9}) {
        // The components are a signalling NaN, -0.0, a negative quiet NaN and a subnormal.
        // Arithmetic could quiet the first or flush the last to zero, so a bitwise comparison
        // shows whether the words were simply copied.
        ostrel::HostImage matte = WorkingImage(width, 1, [](std::int32_t x, std::int32_t) {
            return WorkingPixel{FromBits(0x7F80'0001u + static_cast<std::uint32_t>(x)), -0.0f, FromBits(0xFFC0'0001u),
                                FromBits(static_cast<std::uint32_t>(x + 1))};
        });
        CallerRows rows(width, kOutputWidth);
        const WorkingPixel* got = Fetch(matte, rows, kOutputWidth, 0);
        ASSERT_EQ(got, rows.conversion.data());
        // Widths 3 and 4 both give dx 3, covering pixels 3 to 5 and 3 to 6. Width 9 gives dx 0 and
        // leaves pixel 9 as the sole margin; it is copied as two blocks of four and one pixel
        // over.
        const std::int32_t dx = zq::CentringOffset(kOutputWidth, width);
        for (std::int32_t x = 0; x < kOutputWidth; ++x) {
            const bool underMatte = x >= dx && x < dx + width;
            EXPECT_TRUE(SameBits(got[x], underMatte ? PixelAt(matte, x - dx, 0) : zq::kZeroPixel))
                << "width " << width << ", pixel " << x;
        }
    }
}

// The offset of matte row r is rowBytes x r formed in 64 bits: 2^20 x 4096 = 2^32 would wrap to 0
// in 32 bits. A working matte as wide as the output is addressed without being read.
TEST(MatteRow, RowOffsetsBeyondThirtyTwoBitsAreFormedInSixtyFourBits) {
    // An invented address that is never read through. It is high enough for 2^32 to be subtracted
    // without passing zero.
    const std::uintptr_t base = std::uintptr_t{1} << 44;
    const void* data = reinterpret_cast<const void*>(base);
    const std::int32_t width = 1 << 16;  // 2^16 pixels x 16 bytes = 2^20 bytes a row
    // One pixel each is enough, because a row inside a working matte of the output's width touches
    // neither buffer.
    std::vector<WorkingPixel> empty(1), conversion(1);
    struct Case {
        std::int32_t rowBytes;
        std::int32_t row;
        std::uintptr_t expected;
    } cases[] = {
        {1 << 20, 4096, base + (std::uintptr_t{1} << 32)},
        {-(1 << 20), 4096, base - (std::uintptr_t{1} << 32)},
        {INT32_MAX, 3, base + 3 * std::uintptr_t{INT32_MAX}},
    };
    for (const Case& c : cases) {
        // Equal widths make dx 0, so the result is the row address itself, and a matte height of
        // INT32_MAX puts all the tested rows inside the matte. The third case expects 3 x
        // 2147483647 = 6442450941, also beyond 32 bits.
        const WorkingPixel* got = zq::FetchMatteRow(data, c.rowBytes, kWorkingPixelFormat, empty.data(),
                                                    conversion.data(), 16, width, INT32_MAX, width, c.row);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got), c.expected) << "row bytes " << c.rowBytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zq::RowAddress(data, c.rowBytes, c.row)), c.expected);
    }
}

TEST(RendererFormatOf, NamesEachSupportedCodesOwnRendererFormat) {
    EXPECT_EQ(zq::RendererFormatOf(kWorkingPixelFormat), 2309);
    for (const zq::PixelFormatCode code : zq::SupportedPixelFormats) {
        // Mapping the code to a renderer format and back must return the same code, so two
        // supported codes cannot share one renderer format.
        EXPECT_EQ(RA_CodeOfRendererFormat(zq::RendererFormatOf(code)), code) << FormatName(code);
    }
    EXPECT_EQ(RA_CodeOfRendererFormat(zq::RendererFormatOf(zq::MakePixelFormatCode("VUyA"))), 0u)
        << "codes differ by letter case";
}

TEST(RowToWorking, UsesAWorkingRowInPlaceAndConvertsAnyOther) {
    ostrel::HostImage working = WorkingImage(5, 2, MattePixel);
    ostrel::HostImage other = Converted(working, kVuya16);
    std::vector<WorkingPixel> scratch(8);
    RastraRecorder recorder;
    // 128 is the size of the whole scratch row, 8 pixels x 16 bytes, although 5 pixels take just
    // 80. It is passed on unchanged as the destination row bytes in the conversion checked below.
    EXPECT_EQ(zq::RowToWorking(working.row(1), working.rowBytes(), scratch.data(), 128, kWorkingPixelFormat, 5),
              reinterpret_cast<const WorkingPixel*>(working.row(1)));
    // Checked before the second call, so the single conversion counted later must belong to the
    // "Vuya" row.
    EXPECT_TRUE(recorder.events().empty());

    EXPECT_EQ(zq::RowToWorking(other.row(1), other.rowBytes(), scratch.data(), 128, kVuya16, 5), scratch.data());
    const std::vector<RastraEvent> conversions = recorder.Of(RastraEvent::Convert);
    ASSERT_EQ(conversions.size(), 1u);
    const RastraEvent& convert = conversions[0];
    EXPECT_EQ(convert.src, other.row(1));
    EXPECT_EQ(convert.srcRowBytes, other.rowBytes());
    EXPECT_EQ(convert.srcFormat, RA_RendererFormatOfCode(kVuya16));
    EXPECT_EQ(convert.dst, scratch.data());
    EXPECT_EQ(convert.dstRowBytes, 128);
    EXPECT_EQ(convert.dstFormat, 2309);
    EXPECT_EQ(convert.width, 5);
    EXPECT_EQ(convert.height, 1);
    EXPECT_EQ(convert.quality, 4);
}

}  // namespace
}  // namespace zqtest
