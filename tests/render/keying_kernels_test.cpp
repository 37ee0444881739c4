// The kernels as a whole: images used in place, the exact conversions made per row, no suite,
// empty images, vertical centring, an input smaller than the output, geometry the kernels refuse
// before touching anything, and the geometry at the edge of what they accept.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RastraFormats.h"
#include "render_support.h"

namespace zqtest {
namespace {

using zq::kWorkingPixelFormat;
using zq::WorkingPixel;

// Runs the keying kernels on small synthetic images and checks three things: the status returned,
// the host calls a recorder saw, and the resulting pixels. A typical test builds input and matte
// with the two pixel functions below, fills the output with a marker, takes ImageBuffer
// descriptors and hands them to RunKernel with a Key. Expected pixels come from ExpectedKeying,
// given the same images in the working format. The descriptors are separate from the images that
// own the memory, so the geometry tests can alter a descriptor and still inspect the real pixels
// afterwards.
constexpr zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");
constexpr zq::PixelFormatCode kArgb = zq::MakePixelFormatCode("argb");
constexpr zq::PixelFormatCode kVuya16 = zq::MakePixelFormatCode("Vuya");

// The first two components encode column and row, so a pixel taken from the wrong place shows up
// even if its alpha is right. Pixel (2, 1) is {3/32, -2/32, 7/8, 1/4}. Alpha runs over 1/4, 1/2,
// 3/4 and 1 and is never 0, so a keyed alpha of 0 cannot come from the input. The divisors are
// powers of two, so these values are exact floats.
WorkingPixel InputPixel(std::int32_t x, std::int32_t y) {
    return {static_cast<float>(x + 1) / 32.0f, -static_cast<float>(y + 1) / 32.0f,
            static_cast<float>((3 * x + y) % 8) / 8.0f, static_cast<float>((x + 2 * y) % 4 + 1) / 4.0f};
}

// The third component runs from -0.125 to 1.125 so that luma keying meets both edges of the clamp:
// (0, 0) gives -0.125, which clamps to 0, and (2, 0) gives 10/8 - 0.125 = 1.125, which clamps to
// 1. Alpha goes from 0 to 1.25 and is not clamped by the reference, so a reversed key can reach 1
// - 1.25 = -0.25 before the input alpha is applied.
WorkingPixel MattePixel(std::int32_t x, std::int32_t y) {
    return {0.25f, -0.25f, static_cast<float>((x * 5 + y * 3) % 11) / 8.0f - 0.125f,
            static_cast<float>((x + y) % 6) / 4.0f};
}

// A true flag stores that image's rows bottom-up, which makes its row bytes negative.
struct BottomUp {
    bool input, matte, output;
};

class InPlaceKeying : public ::testing::TestWithParam<BottomUp> {};

// All three images "VUya": no conversion at all, every output pixel the input pixel with its new
// alpha, whichever way the rows of each image run in memory.
TEST_P(InPlaceKeying, KeysWithoutAnyConversion) {
    const BottomUp rows = GetParam();
    for (const Key key : kAllKeys) {
        SCOPED_TRACE(KeyName(key));
        ostrel::HostImage input = WorkingImage(7, 5, InputPixel, rows.input);
        ostrel::HostImage matte = WorkingImage(7, 5, MattePixel, rows.matte);
        ostrel::HostImage output = MakeImage(kWorkingPixelFormat, 7, 5, rows.output);
        // Without the marker, a pixel the kernel failed to write could hold the expected value by
        // chance.
        FillMarker(output);
        zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
        const KernelRun run = RunKernel(key, in, mat, out);
        EXPECT_EQ(run.status, zq::kErrNone);
        // The recorder lists allocations and frees as well as conversions, so an empty list also
        // shows that rows this short are obtained without asking the host for memory.
        EXPECT_TRUE(run.events.empty()) << "no conversion and no host memory";
        EXPECT_TRUE(SameWorkingImage(output, ExpectedKeying(key, input, matte, 7, 5)));
        EXPECT_TRUE(output.GuardsIntact());
    }
}

// Flipping one image at a time exposes a kernel that steps one image by another's row bytes. With
// all three flipped the same way such a mix-up could go unnoticed, so that case stands beside the
// single flips and does not replace them.
INSTANTIATE_TEST_SUITE_P(RowOrders, InPlaceKeying,
                         ::testing::Values(BottomUp{false, false, false}, BottomUp{true, false, false},
                                           BottomUp{false, true, false}, BottomUp{false, false, true},
                                           BottomUp{true, true, true}));

// Every row brings the input and the matte into the working format and the keyed staging row
// into the output: three single-row conversions with exactly these arguments, in this order, the
// rows addressed by their signed row bytes.
TEST(Kernel, ConvertsEachRowOnceForEachImageWithExactArguments) {
    // The three images have three different formats and negative row bytes, so a format or stride
    // passed for the wrong image cannot match by accident.
    ostrel::HostImage input = Converted(WorkingImage(6, 3, InputPixel), kVuya16, /*bottomUp=*/true);
    ostrel::HostImage matte = Converted(WorkingImage(6, 3, MattePixel), kBgra, /*bottomUp=*/true);
    ostrel::HostImage output = MakeImage(kArgb, 6, 3, /*bottomUp=*/true);
    FillMarker(output);
    // The descriptors are named variables because the recorder keeps the addresses passed to the
    // format query, and these are compared with &in, &mat and &out below.
    zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
    const KernelRun run = RunKernel(Key::LumaReversed, in, mat, out);
    EXPECT_EQ(run.status, zq::kErrNone);
    ASSERT_EQ(run.formatQueries.size(), 3u);
    EXPECT_EQ(run.formatQueries[0], &in);
    EXPECT_EQ(run.formatQueries[1], &mat);
    EXPECT_EQ(run.formatQueries[2], &out);

    // Three rows of three conversions make exactly nine events, which leaves no place for an
    // allocation or a free. This has to be an ASSERT, since the indexing below relies on the
    // count.
    ASSERT_EQ(run.events.size(), 9u);
    // The first row's addresses serve as the reference for later rows: rows 1 and 2 must reuse the
    // same three buffers and not move on to new memory.
    const void* inputRow = run.events[0].dst;
    const void* matteRow = run.events[1].dst;
    const void* stagingRow = run.events[2].src;
    for (std::int32_t y = 0; y < 3; ++y) {
        SCOPED_TRACE("row " + std::to_string(y));
        // Events are grouped by row, so row y owns indices 3y, 3y + 1 and 3y + 2. Row 2, for
        // example, is events 6, 7 and 8.
        const RastraEvent& fromInput = run.events[static_cast<std::size_t>(3 * y)];
        const RastraEvent& fromMatte = run.events[static_cast<std::size_t>(3 * y + 1)];
        const RastraEvent& toOutput = run.events[static_cast<std::size_t>(3 * y + 2)];
        EXPECT_EQ(fromInput.src, input.row(y));
        EXPECT_EQ(fromInput.srcRowBytes, input.rowBytes());
        EXPECT_EQ(fromInput.srcFormat, RA_RendererFormatOfCode(kVuya16));
        EXPECT_EQ(fromInput.dst, inputRow);
        // The row bytes of a temporary row are its own packed size, 6 pixels of 16 bytes = 96, and
        // stay positive although the images have negative row bytes.
        EXPECT_EQ(fromInput.dstRowBytes, 6 * 16);
        // 2309 is the renderer format that RendererFormatOf gives for the working pixel format.
        EXPECT_EQ(fromInput.dstFormat, 2309);
        EXPECT_EQ(fromInput.width, 6);

        EXPECT_EQ(fromMatte.src, matte.row(y));
        EXPECT_EQ(fromMatte.srcRowBytes, matte.rowBytes());
        EXPECT_EQ(fromMatte.srcFormat, RA_RendererFormatOfCode(kBgra));
        EXPECT_EQ(fromMatte.dst, matteRow);
        EXPECT_EQ(fromMatte.dstRowBytes, 6 * 16);
        EXPECT_EQ(fromMatte.width, 6);

        EXPECT_EQ(toOutput.src, stagingRow);
        EXPECT_EQ(toOutput.srcRowBytes, 6 * 16);
        EXPECT_EQ(toOutput.srcFormat, 2309);
        EXPECT_EQ(toOutput.dst, output.row(y));
        EXPECT_EQ(toOutput.dstRowBytes, output.rowBytes());
        EXPECT_EQ(toOutput.dstFormat, RA_RendererFormatOfCode(kArgb));
        EXPECT_EQ(toOutput.width, 6);
        for (const RastraEvent* convert : {&fromInput, &fromMatte, &toOutput}) {
            EXPECT_EQ(convert->height, 1);
            EXPECT_EQ(convert->quality, 4);
        }
    }
    // The buffers must be distinct: input and matte are both needed while a row is keyed, and a
    // shared buffer would let the second conversion overwrite the first.
    EXPECT_NE(inputRow, matteRow);
    EXPECT_NE(inputRow, stagingRow);
    EXPECT_NE(matteRow, stagingRow);
    EXPECT_TRUE(output.GuardsIntact());
}

// A working-format output is written in place: the keyed pixels never pass through the staging
// row, which keeps its zero fill to the end (seen in host memory, where a wide row lives).
TEST(Kernel, WorkingFormatOutputIsWrittenInPlace) {
    // A row of 16385 pixels takes 262160 bytes, and at this width the kernel obtains its rows from
    // the host, so their contents can be watched through the recorder.
    constexpr std::int32_t kWide = 16385;
    ostrel::HostImage input = Converted(WorkingImage(kWide, 2, InputPixel), kBgra);
    ostrel::HostImage matte = WorkingImage(kWide, 2, MattePixel);
    ostrel::HostImage output = MakeImage(kWorkingPixelFormat, kWide, 2);
    FillMarker(output);
    zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
    std::vector<void*> blocks;
    std::vector<void*> data;
    bool stagingStillZero = false;
    RecorderPlan plan;
    // The observer keeps both the block, which identifies an allocation when it is freed, and the
    // data pointer, through which its bytes are read. The two vectors grow together, so one index
    // serves both.
    plan.observe = [&](const RastraEvent& event) {
        if (event.kind == RastraEvent::Allocate) {
            blocks.push_back(event.block);
            data.push_back(event.data);
        }
        // The third allocation is the staging row. It is compared at its free event because the
        // memory can no longer be read once RunKernel has returned. Requiring four blocks keeps
        // the index valid and means that all the rows were obtained first. If this event never
        // comes, the flag stays false and the test fails.
        if (event.kind == RastraEvent::Free && blocks.size() == 4 && event.block == blocks[2]) {
            const std::vector<std::uint8_t> zeros(std::size_t{kWide} * 16, 0);
            stagingStillZero = std::memcmp(data[2], zeros.data(), zeros.size()) == 0;
        }
    };
    const KernelRun run = RunKernel(Key::Alpha, in, mat, out, FormatSuite(), plan);
    EXPECT_EQ(run.status, zq::kErrNone);
    EXPECT_TRUE(stagingStillZero);
    const std::vector<RastraEvent> conversions = run.Of(RastraEvent::Convert);
    ASSERT_EQ(conversions.size(), 2u) << "only the input rows are converted";
    for (const RastraEvent& convert : conversions) {
        EXPECT_EQ(convert.dstFormat, 2309);
    }
    // The expectation starts from the input converted back out of "bgra", since those are the
    // values the kernel works on, and not from InputPixel directly.
    EXPECT_TRUE(
        SameWorkingImage(output, ExpectedKeying(Key::Alpha, Converted(input, kWorkingPixelFormat), matte, kWide, 2)));
}

// Without a suite every image is taken to be "argb".
TEST(Kernel, WithoutASuiteEveryImageIsArgb) {
    // The images really are stored as "argb", so the format assumed in the absence of a suite also
    // gives the right pixels and the result can be compared byte for byte.
    ostrel::HostImage input = Converted(WorkingImage(5, 2, InputPixel), kArgb);
    ostrel::HostImage matte = Converted(WorkingImage(5, 2, MattePixel), kArgb);
    ostrel::HostImage output = MakeImage(kArgb, 5, 2);
    FillMarker(output);
    zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
    const KernelRun run = RunKernel(Key::Luma, in, mat, out, /*suite=*/nullptr);
    EXPECT_EQ(run.status, zq::kErrNone);
    const RastraPixelFormat argb = RA_RendererFormatOfCode(kArgb);
    const std::vector<RastraEvent> conversions = run.Of(RastraEvent::Convert);
    ASSERT_EQ(conversions.size(), 6u);
    for (std::size_t i = 0; i < conversions.size(); ++i) {
        // Every third conversion writes the output, so its destination format is the one to check.
        // The other two read the input or the matte, where the source format matters.
        EXPECT_EQ(i % 3 == 2 ? conversions[i].dstFormat : conversions[i].srcFormat, argb) << "conversion " << i;
    }
    // Keying is done on working-format copies and the result is then converted to "argb", the same
    // path the kernel takes, so both sides go through the same conversions.
    const ostrel::HostImage expected = Converted(
        ExpectedKeying(Key::Luma, Converted(input, kWorkingPixelFormat), Converted(matte, kWorkingPixelFormat), 5, 2),
        kArgb);
    EXPECT_EQ(PixelBytes(output), PixelBytes(expected));
}

// The allocation count follows the width and not the number of pixels: 16385 x 0 still takes and
// frees four rows, while 5 x 0 takes none. The absence of conversions is required for height 0
// alone; for 0 x 3 the test checks the status, the queries, the allocation count and the guards.
TEST(Kernel, EmptyOutputsKeyNothingButStillQueryAndTakeTheirRows) {
    struct Case {
        std::int32_t width, height;
        std::size_t allocations;
    } cases[] = {{16385, 0, 4}, {5, 0, 0}, {0, 3, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        ostrel::HostImage input = Converted(WorkingImage(c.width, c.height, InputPixel), kBgra);
        ostrel::HostImage matte = Converted(WorkingImage(c.width, c.height, MattePixel), kBgra);
        ostrel::HostImage output = MakeImage(kBgra, c.width, c.height);
        FillMarker(output);
        zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
        const KernelRun run = RunKernel(Key::AlphaReversed, in, mat, out);
        EXPECT_EQ(run.status, zq::kErrNone);
        EXPECT_EQ(run.formatQueries.size(), 3u);
        EXPECT_EQ(run.Of(RastraEvent::Allocate).size(), c.allocations);
        EXPECT_EQ(run.Of(RastraEvent::Free).size(), c.allocations);
        if (c.height == 0) {
            EXPECT_TRUE(run.Of(RastraEvent::Convert).empty()) << "no row is read or written";
        }
        EXPECT_TRUE(output.GuardsIntact());
    }
}

// Output row y shows matte row y - dy, dy = (oh - mh) / 2 truncated toward zero, and zero pixels
// where the matte does not reach: alpha 0, or the input's alpha when reversed.
TEST(Kernel, CentresTheMatteVertically) {
    // The odd differences show the rounding. Height 7 gives 3 / 2 = 1, and height 13 gives -3 / 2
    // = -1, where rounding down would give -2. Height 11 gives -1 / 2 = 0, so the matte's last row
    // is the one dropped.
    struct Case {
        std::int32_t matteHeight;
        std::int32_t dy;
    } cases[] = {{10, 0}, {6, 2}, {7, 1}, {9, 0}, {11, 0}, {13, -1}, {14, -2}};
    for (const Case& c : cases) {
        // With an input alpha of 1 the output alpha is the matte's factor alone, so it tells
        // directly which matte row was used.
        ostrel::HostImage input = WorkingImage(1, 10, [](std::int32_t, std::int32_t) {
            return WorkingPixel{0.0f, 0.0f, 0.5f, 1.0f};
        });
        // Alpha (y + 1) / 16 names the matte row and is never 0, which keeps 0 free to mean that
        // no matte row is there. The values are exact, so they can be compared with EXPECT_EQ.
        ostrel::HostImage matte = WorkingImage(1, c.matteHeight, [](std::int32_t, std::int32_t y) {
            return WorkingPixel{0.0f, 0.0f, 1.0f, static_cast<float>(y + 1) / 16.0f};
        });
        for (const Key key : {Key::Alpha, Key::AlphaReversed}) {
            ostrel::HostImage output = MakeImage(kWorkingPixelFormat, 1, 10);
            FillMarker(output);
            zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
            ASSERT_EQ(RunKernel(key, in, mat, out).status, zq::kErrNone);
            for (std::int32_t y = 0; y < 10; ++y) {
                // For height 6 and dy 2, output rows 2 to 7 show matte rows 0 to 5, and rows 0, 1,
                // 8 and 9 are uncovered. For height 13 and dy -1, output row 0 already shows matte
                // row 1, with alpha 2/16.
                const std::int32_t row = y - c.dy;
                const float matteAlpha = row >= 0 && row < c.matteHeight ? static_cast<float>(row + 1) / 16.0f : 0.0f;
                const float expected = key == Key::Alpha ? matteAlpha : 1.0f - matteAlpha;
                EXPECT_EQ(PixelAt(output, 0, y).a, expected)
                    << KeyName(key) << ", mh " << c.matteHeight << ", output row " << y;
            }
        }
    }
}

// An input smaller than the output is never read outside its own width and height; output pixels
// beyond it are keyed from the zero pixel. Guard bytes after each input row would show as colour
// if they were read.
TEST(Kernel, InputSmallerThanTheOutputIsReadOnlyWithinItsOwnSize) {
    // Against a 6 x 5 output these cover an input short in both directions, one too wide but
    // short, one too tall but narrow, three without pixels and an exact fit. Width and height
    // therefore have to be limited independently.
    struct Case {
        std::int32_t width, height;
    } inputs[] = {{4, 3}, {8, 3}, {4, 7}, {0, 0}, {6, 0}, {0, 5}, {6, 5}};
    const ostrel::HostImage matte = WorkingImage(6, 5, [](std::int32_t x, std::int32_t y) {
        return WorkingPixel{0.0f, 0.0f, 0.75f, static_cast<float>(x + y + 1) / 8.0f};
    });
    // The working format is read in place and "bgra" goes through a conversion, so the limits are
    // checked on both paths.
    for (const zq::PixelFormatCode format : {kWorkingPixelFormat, kBgra}) {
        for (const Case& c : inputs) {
            SCOPED_TRACE(FormatName(format) + " input " + std::to_string(c.width) + " x " + std::to_string(c.height));
            const ostrel::HostImage working = WorkingImage(c.width, c.height, InputPixel);
            ostrel::HostImage input = Converted(working, format);
            ostrel::HostImage output = MakeImage(kWorkingPixelFormat, 6, 5);
            FillMarker(output);
            // buffer() needs a non-const image, while the matte is const because all the cases
            // share it.
            zq::ImageBuffer in = input.buffer(), mat = const_cast<ostrel::HostImage&>(matte).buffer(),
                            out = output.buffer();
            for (const Key key : kAllKeys) {
                const KernelRun run = RunKernel(key, in, mat, out);
                EXPECT_EQ(run.status, zq::kErrNone);
                EXPECT_TRUE(
                    SameWorkingImage(output, ExpectedKeying(key, Converted(input, kWorkingPixelFormat), matte, 6, 5)))
                    << KeyName(key);
                const std::vector<RastraEvent> conversions = run.Of(RastraEvent::Convert);
                if (format == kWorkingPixelFormat) {
                    EXPECT_TRUE(conversions.empty());
                    continue;
                }
                // Rows past the output are not converted: a height of 7 gives 5 conversions and a
                // height of 3 gives 3. An input of 0 x 5 still makes five, each of width 0.
                ASSERT_EQ(conversions.size(), static_cast<std::size_t>(std::min(c.height, 5)));
                for (std::size_t y = 0; y < conversions.size(); ++y) {
                    EXPECT_EQ(conversions[y].src, input.row(static_cast<std::int32_t>(y)));
                    EXPECT_EQ(conversions[y].width, std::min(c.width, 6));
                }
            }
            EXPECT_TRUE(output.GuardsIntact());
        }
    }
}

// Geometry outside what the kernels can address is refused before any row is obtained: nothing
// is converted, allocated or written, and the result says so.
TEST(Kernel, RefusesGeometryItCannotAddress) {
    // Each case alters one field of otherwise valid descriptors, so a refusal can be traced to
    // that field. The row limit is in bytes: 134217728 pixels x 16 = 2^31, one more than a signed
    // 32-bit row size can hold.
    struct Case {
        const char* what;
        void (*spoil)(zq::ImageBuffer& input, zq::ImageBuffer& matte, zq::ImageBuffer& output);
    } cases[] = {
        {"negative output width", [](auto&, auto&, auto& o) { o.width = -1; }},
        {"negative output height", [](auto&, auto&, auto& o) { o.height = -1; }},
        {"negative matte width", [](auto&, auto& m, auto&) { m.width = -4; }},
        {"negative matte height", [](auto&, auto& m, auto&) { m.height = INT32_MIN; }},
        {"negative input width", [](auto& i, auto&, auto&) { i.width = -1; }},
        {"negative input height", [](auto& i, auto&, auto&) { i.height = -1; }},
        {"output row too long", [](auto&, auto&, auto& o) { o.width = 134'217'728; }},
        {"matte row too long", [](auto&, auto& m, auto&) { m.width = 134'217'728; }},
        {"input row too long", [](auto& i, auto&, auto&) { i.width = INT32_MAX; }},
        {"output without data", [](auto&, auto&, auto& o) { o.data = nullptr; }},
        {"matte without data", [](auto&, auto& m, auto&) { m.data = nullptr; }},
        {"input without data", [](auto& i, auto&, auto&) { i.data = nullptr; }},
    };
    ostrel::HostImage input = Converted(WorkingImage(4, 3, InputPixel), kBgra);
    ostrel::HostImage matte = Converted(WorkingImage(4, 3, MattePixel), kBgra);
    ostrel::HostImage output = MakeImage(kBgra, 4, 3);
    FillMarker(output);
    const std::vector<std::uint8_t> before = PixelBytes(output);
    for (const Case& c : cases) {
        // The descriptors are taken afresh for each case, so changes do not add up. The images
        // themselves keep their true size and data, which is why the output can still be read when
        // its descriptor has a null pointer.
        zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
        c.spoil(in, mat, out);
        for (const Key key : kAllKeys) {
            const KernelRun run = RunKernel(key, in, mat, out);
            EXPECT_EQ(run.status, zq::kErrBadImageGeometry) << c.what;
            EXPECT_TRUE(run.events.empty()) << c.what;
        }
        EXPECT_EQ(PixelBytes(output), before) << c.what;
        EXPECT_TRUE(output.GuardsIntact()) << c.what;
    }
}

// The other side of that line: an image with no pixels needs no data, and the widest row the
// kernels address is accepted. Such an image adds nothing, so the output is keyed as from an
// empty one (an output without pixels is left as it was).
TEST(Kernel, AcceptsImagesWithoutPixelsAndTheWidestAddressableRow) {
    // Records which image lost its pixels, since that decides what is expected: an empty input or
    // matte counts as zero pixels, whereas an empty output must be left alone.
    enum class Spoiled { Input, Matte, Output };
    struct Case {
        const char* what;
        Spoiled which;
        void (*spoil)(zq::ImageBuffer& input, zq::ImageBuffer& matte, zq::ImageBuffer& output);
    } cases[] = {
        {"input of the widest row, without rows or data", Spoiled::Input,
         [](auto& i, auto&, auto&) { i.width = 134'217'727, i.height = 0, i.data = nullptr; }},
        {"input without rows or data", Spoiled::Input, [](auto& i, auto&, auto&) { i.height = 0, i.data = nullptr; }},
        {"input without columns or data", Spoiled::Input, [](auto& i, auto&, auto&) { i.width = 0, i.data = nullptr; }},
        {"matte without rows or data", Spoiled::Matte, [](auto&, auto& m, auto&) { m.height = 0, m.data = nullptr; }},
        {"matte without columns or data", Spoiled::Matte, [](auto&, auto& m, auto&) { m.width = 0, m.data = nullptr; }},
        {"output without rows or data", Spoiled::Output, [](auto&, auto&, auto& o) { o.height = 0, o.data = nullptr; }},
    };
    const ostrel::HostImage workingInput = WorkingImage(4, 3, InputPixel);
    const ostrel::HostImage workingMatte = WorkingImage(4, 3, MattePixel);
    const ostrel::HostImage nothing = WorkingImage(0, 0, InputPixel);
    ostrel::HostImage input = Converted(workingInput, kBgra);
    ostrel::HostImage matte = Converted(workingMatte, kBgra);
    for (const Case& c : cases) {
        for (const Key key : kAllKeys) {
            SCOPED_TRACE(std::string(c.what) + ", " + KeyName(key));
            // A new marked output is made for each key, because the output cases compare it with
            // its state just before the run.
            ostrel::HostImage output = MakeImage(kBgra, 4, 3);
            FillMarker(output);
            const std::vector<std::uint8_t> before = PixelBytes(output);
            zq::ImageBuffer in = input.buffer(), mat = matte.buffer(), out = output.buffer();
            c.spoil(in, mat, out);
            ASSERT_EQ(RunKernel(key, in, mat, out).status, zq::kErrNone);
            if (c.which == Spoiled::Output) {
                EXPECT_EQ(PixelBytes(output), before);
            } else {
                // Replacing the spoiled image by the 0 x 0 one makes the reference use zero
                // pixels. An empty matte then gives alpha 0 for the plain keys and the input's
                // alpha for the reversed ones; an empty input gives alpha 0 for all four.
                const ostrel::HostImage expected =
                    Converted(ExpectedKeying(key, c.which == Spoiled::Input ? nothing : workingInput,
                                             c.which == Spoiled::Matte ? nothing : workingMatte, 4, 3),
                              kBgra);
                EXPECT_EQ(PixelBytes(output), PixelBytes(expected));
            }
            EXPECT_TRUE(output.GuardsIntact());
        }
    }
}

}  // namespace
}  // namespace zqtest
