// Scratch rows: the row type itself, where a kernel's four rows live (stack up to 262,144 bytes,
// host memory above), the order in which they are obtained and given back, rows the host cannot
// give, and exceptions passing through a kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Rastra.h"
#include "RastraFormats.h"
#include "render/row_scratch.h"
#include "render_support.h"

namespace zqtest {
namespace {

using zq::kWorkingPixelFormat;
using zq::RowScratch;
using zq::WorkingPixel;

// Neither format is the working format, so a frame built from these two makes the kernel convert
// every row, and the Convert events reveal which scratch row each step uses.
constexpr zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");
constexpr zq::PixelFormatCode kVuya16 = zq::MakePixelFormatCode("Vuya");

TEST(RowScratch, SuppliedMemoryIsTheRowAndCostsNoHostCall) {
    alignas(16) std::uint8_t memory[64];
    // The recorder is declared outside the inner scope so that it outlives the rows. A release
    // made by a row's destructor would then still be recorded and fail the check at the end.
    RastraRecorder recorder;
    {
        RowScratch row(memory, 64);
        EXPECT_EQ(static_cast<void*>(row.pixels()), memory);
        EXPECT_EQ(row.block(), nullptr);
        EXPECT_EQ(row.blockInfo(), nullptr);
        EXPECT_TRUE(row.Usable(64));
        // The claimed 1 MiB is far more than the 64 bytes behind it, so this row may be compared
        // by address but must not be written through.
        RowScratch large(memory, 1 << 20);  // the size is not used when memory is supplied
        EXPECT_EQ(static_cast<void*>(large.pixels()), memory);
    }
    EXPECT_TRUE(recorder.events().empty());
}

TEST(RowScratch, EmptyRowsHaveNoMemory) {
    RastraRecorder recorder;
    {
        RowScratch empty(nullptr, 0);
        EXPECT_EQ(empty.pixels(), nullptr);
        // A null row counts as usable when no bytes are needed. The same null pointer is unusable
        // for 320000 bytes, as the refused row further down shows.
        EXPECT_TRUE(empty.Usable(0));
        RowScratch negative(nullptr, -16);  // a meaningless size asks the host for nothing
        EXPECT_EQ(negative.pixels(), nullptr);
        EXPECT_EQ(negative.block(), nullptr);
    }
    EXPECT_TRUE(recorder.events().empty());
}

TEST(RowScratch, HostRowIsTakenAndGivenBackWithTheSameTwoValues) {
    RastraRecorder recorder;
    // Copied out of the row because the comparison with the Free event happens after the row is
    // gone.
    void* block = nullptr;
    void* blockInfo = nullptr;
    {
        RowScratch row(nullptr, 320000);
        block = row.block();
        blockInfo = row.blockInfo();
        ASSERT_NE(row.pixels(), nullptr);
        ASSERT_NE(block, nullptr);
        // A fatal check, since the next line indexes the event list.
        ASSERT_EQ(recorder.events().size(), 1u);
        // This reference points into the recorder's vector, which grows when the row is freed at
        // the end of the scope, so it must not be used after that.
        const RastraEvent& allocate = recorder.events()[0];
        EXPECT_EQ(allocate.kind, RastraEvent::Allocate);
        EXPECT_EQ(allocate.size, 320000u);
        EXPECT_EQ(allocate.data, row.pixels());
        EXPECT_EQ(allocate.block, block);
        EXPECT_EQ(allocate.blockInfo, blockInfo);
        std::memset(row.pixels(), 0, 320000);  // all of it is writable
    }
    ASSERT_EQ(recorder.events().size(), 2u);
    EXPECT_EQ(recorder.events()[1].kind, RastraEvent::Free);
    EXPECT_EQ(recorder.events()[1].block, block);
    EXPECT_EQ(recorder.events()[1].blockInfo, blockInfo);
}

// A refused request is still recorded as an Allocate event, so one event in total means the host
// was asked once and nothing was handed back to it.
TEST(RowScratch, RowTheHostCannotGiveIsUnusableAndNeverFreed) {
    RastraRecorder recorder(RefuseAllocation(1));
    {
        RowScratch row(nullptr, 320000);
        EXPECT_EQ(row.pixels(), nullptr);
        EXPECT_EQ(row.block(), nullptr);
        EXPECT_FALSE(row.Usable(320000));
    }
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].kind, RastraEvent::Allocate);
}

TEST(StackRows, LimitAndReservation) {
    struct Case {
        std::int32_t bytes;
        bool onStack;
        // Bytes to reserve so that a row still fits after its start is moved up to a 16-byte
        // boundary: (bytes + 30) rounded down to a multiple of 16. For 1600 that is 1630 - 14 =
        // 1616. For INT32_MAX it is 2147483664, which no longer fits in 32 bits, hence the 64-bit
        // type.
        std::int64_t reservation;
    } cases[] = {
        {-16, false, 0},
        {0, false, 16},
        {16, true, 32},
        {1600, true, 1616},
        {262144, true, 262160},
        {262160, false, 262176},
        {INT32_MAX, false, std::int64_t{INT32_MAX} + 30 - (std::int64_t{INT32_MAX} + 30) % 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zq::RowBelongsOnStack(c.bytes), c.onStack) << c.bytes;
        // A negative size is merely refused a place on the stack; no reservation is asked for it.
        if (c.bytes >= 0) {
            EXPECT_EQ(zq::StackRowReservation(c.bytes), c.reservation) << c.bytes;
        }
    }
    // The array itself is aligned, so offsets 0 to 15 cover every possible misalignment. Offset 0
    // must stay where it is and offset 1 must move up 15 bytes to offset 16. Exactly one multiple
    // of 16 lies in the 16 bytes from the start, so the three checks together pin the result down.
    alignas(16) std::uint8_t reservation[48];
    for (std::size_t offset = 0; offset < 16; ++offset) {
        const auto aligned = reinterpret_cast<std::uintptr_t>(zq::AlignStackRow(reservation + offset));
        EXPECT_EQ(aligned % 16, 0u);
        EXPECT_GE(aligned, reinterpret_cast<std::uintptr_t>(reservation + offset));
        EXPECT_LT(aligned, reinterpret_cast<std::uintptr_t>(reservation + offset) + 16);
    }
}

// ---- the four rows of a kernel call --------------------------------------------------------------

struct Frame {
    ostrel::HostImage input;
    ostrel::HostImage matte;
    ostrel::HostImage output;
    // What RunKernel is handed, filled in by MakeFrame from the three images above.
    zq::ImageBuffer in{}, mat{}, out{};
};

// Builds a frame whose input is as wide as its output, while the matte has its own width. Y runs
// through 0, 0.25, 0.5, 0.75 and 1 along a row and starts one step later on the next row, so (3,
// 1) gives 1 and (4, 1) gives 0.
Frame MakeFrame(std::int32_t outputWidth, std::int32_t matteWidth, zq::PixelFormatCode inputFormat,
                zq::PixelFormatCode matteFormat, zq::PixelFormatCode outputFormat, std::int32_t height = 2) {
    const auto pixel = [](std::int32_t x, std::int32_t y) {
        return WorkingPixel{0.125f, -0.125f, static_cast<float>((x + y) % 5) / 4.0f, 1.0f};
    };
    // These conversions go through RA_Convert too, but they run before RunKernel installs its
    // recorder, so they do not show up among the kernel's events.
    Frame frame{Converted(WorkingImage(outputWidth, height, pixel), inputFormat),
                Converted(WorkingImage(matteWidth, height, pixel), matteFormat),
                MakeImage(outputFormat, outputWidth, height)};
    // With the marker in every output pixel, a test can tell an untouched output from one the
    // kernel has written, even if it wrote zeros.
    FillMarker(frame.output);
    frame.in = frame.input.buffer();
    frame.mat = frame.matte.buffer();
    frame.out = frame.output.buffer();
    return frame;
}

TEST(KernelRows, UpToSixteenThousandThreeHundredEightyFourPixelsAllRowsLieOnTheStack) {
    // 16384 pixels of 16 bytes are 262144 bytes, exactly the largest row that still belongs on the
    // stack. Four such rows take about 1 MiB of the 4 MiB render stack.
    Frame frame = MakeFrame(16384, 16384, kBgra, kVuya16, kBgra);
    const KernelRun run = RunKernel(Key::Luma, frame.in, frame.mat, frame.out);
    EXPECT_EQ(run.status, zq::kErrNone);
    EXPECT_TRUE(run.Of(RastraEvent::Allocate).empty());
    EXPECT_TRUE(run.Of(RastraEvent::Free).empty());
    const std::vector<RastraEvent> conversions = run.Of(RastraEvent::Convert);
    ASSERT_EQ(conversions.size(), 6u);  // input, matte, output for each of two rows
    for (const RastraEvent& convert : conversions) {
        // Picks the scratch side of the conversion: the destination when input or matte is read
        // in, the source when the staging row is written out.
        const void* scratch = convert.dstFormat == 2309 ? convert.dst : convert.src;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(scratch) % 16, 0u) << "stack rows start at 16-byte boundaries";
    }
    EXPECT_TRUE(frame.output.GuardsIntact());
}

TEST(KernelRows, AboveTheLimitAllFourComeFromTheHostAndGoBackInReverse) {
    // The count is compared with its value before the run rather than with zero, so blocks already
    // outstanding do not matter.
    const std::int64_t outstanding = RA_OutstandingTransientBlocks();
    // One pixel more than the stack limit allows: 16385 * 16 = 262160 bytes for each row.
    Frame frame = MakeFrame(16385, 16385, kBgra, kVuya16, kBgra);
    const KernelRun run = RunKernel(Key::Alpha, frame.in, frame.mat, frame.out);
    EXPECT_EQ(run.status, zq::kErrNone);

    std::vector<RastraEvent> memory;
    for (const RastraEvent& event : run.events) {
        if (event.kind != RastraEvent::Convert) {
            memory.push_back(event);
        }
    }
    ASSERT_EQ(memory.size(), 8u);
    // Allocation i pairs with release 7 - i: row A, taken first, is given back last at index 7,
    // and row D, taken last, is given back first at index 4.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(memory[static_cast<std::size_t>(i)].kind, RastraEvent::Allocate);
        EXPECT_EQ(memory[static_cast<std::size_t>(i)].size, 262160u);
        const RastraEvent& freed = memory[static_cast<std::size_t>(7 - i)];
        EXPECT_EQ(freed.kind, RastraEvent::Free);
        EXPECT_EQ(freed.block, memory[static_cast<std::size_t>(i)].block) << "row "
                                                                          << "ABCD"[i];
        EXPECT_EQ(freed.blockInfo, memory[static_cast<std::size_t>(i)].blockInfo);
    }
    // Every allocation precedes the first conversion and every release follows the last.
    EXPECT_EQ(run.events[3].kind, RastraEvent::Allocate);
    // Four allocations, six conversions and four releases make 14 events, so the conversions run
    // from index 4 to index 14 - 5 = 9.
    EXPECT_EQ(run.events[4].kind, RastraEvent::Convert);
    EXPECT_EQ(run.events[run.events.size() - 5].kind, RastraEvent::Convert);

    // The roles, in the order obtained: A input row, B matte row, C staging row, D empty row.
    const std::vector<RastraEvent> conversions = run.Of(RastraEvent::Convert);
    // The first three conversions belong to the first image row: input into A, matte into B, then
    // C out to the output.
    EXPECT_EQ(conversions[0].dst, memory[0].data);
    EXPECT_EQ(conversions[1].dst, memory[1].data);
    EXPECT_EQ(conversions[2].src, memory[2].data);
    EXPECT_EQ(RA_OutstandingTransientBlocks(), outstanding);
}

TEST(KernelRows, WideMatteOverNarrowOutputTakesOnlyTheMatteRowFromTheHost) {
    // The output needs rows of 100 * 16 = 1600 bytes, which fit on the stack; the matte row needs
    // 20000 * 16 = 320000 and does not.
    Frame frame = MakeFrame(100, 20000, kBgra, kVuya16, kBgra);
    std::vector<std::uint8_t> matteRowAtFirstConversion;
    void* matteRow = nullptr;
    RecorderPlan plan;
    plan.markNewBlocks = true;
    // The matte row has to be copied while the kernel runs, because its block is freed before
    // RunKernel returns. The copy is taken once, at the first conversion, which is the input's and
    // goes into another row.
    plan.observe = [&](const RastraEvent& event) {
        if (event.kind == RastraEvent::Allocate) {
            matteRow = event.data;
        }
        if (event.kind == RastraEvent::Convert && matteRowAtFirstConversion.empty() && matteRow != nullptr) {
            const auto* bytes = static_cast<const std::uint8_t*>(matteRow);
            matteRowAtFirstConversion.assign(bytes, bytes + 320000);
        }
    };
    const KernelRun run = RunKernel(Key::AlphaReversed, frame.in, frame.mat, frame.out, FormatSuite(), plan);
    EXPECT_EQ(run.status, zq::kErrNone);
    const std::vector<RastraEvent> allocations = run.Of(RastraEvent::Allocate);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].size, 320000u);
    ASSERT_EQ(run.Of(RastraEvent::Free).size(), 1u);
    EXPECT_EQ(run.Of(RastraEvent::Free)[0].block, allocations[0].block);

    ASSERT_EQ(matteRowAtFirstConversion.size(), 320000u);
    const std::vector<std::uint8_t> zeros(1600, 0);
    EXPECT_EQ(std::memcmp(matteRowAtFirstConversion.data(), zeros.data(), zeros.size()), 0)
        << "the first 100 pixels are zero-filled";
    std::size_t untouched = 0;
    for (std::size_t i = 1600; i < matteRowAtFirstConversion.size(); ++i) {
        // The recorder filled the new block with 0xA5, so a byte that still holds this value was
        // not cleared. All 318400 bytes after the first 1600 must be counted.
        untouched += matteRowAtFirstConversion[i] == 0xA5 ? 1 : 0;
    }
    EXPECT_EQ(untouched, 320000u - 1600u) << "nothing beyond the first 100 pixels is zero-filled";
}

TEST(KernelRows, ZeroWidthOutputLeavesOnlyTheMatteRow) {
    struct Case {
        std::int32_t matteWidth;
        std::size_t allocations;
    } cases[] = {{20000, 1}, {16384, 0}, {0, 0}};
    // Rows of zero bytes do not belong on the stack, yet they cost no host request either, because
    // an empty row asks for nothing. The matte row is still obtained at its full width.
    for (const Case& c : cases) {
        Frame frame = MakeFrame(0, c.matteWidth, kBgra, kVuya16, kBgra);
        const KernelRun run = RunKernel(Key::Luma, frame.in, frame.mat, frame.out);
        EXPECT_EQ(run.status, zq::kErrNone);
        const std::vector<RastraEvent> allocations = run.Of(RastraEvent::Allocate);
        ASSERT_EQ(allocations.size(), c.allocations) << "mw " << c.matteWidth;
        if (c.allocations == 1) {
            EXPECT_EQ(allocations[0].size, std::uint64_t{20000} * 16) << "sized by the matte alone";
        }
        EXPECT_EQ(run.Of(RastraEvent::Free).size(), c.allocations);
    }
}

// A row the host cannot give: the kernel writes nothing, gives back what it took, in reverse,
// makes no conversion and reports 4.
TEST(KernelRows, RowTheHostCannotGiveStopsTheKernelWithNothingWritten) {
    for (std::int64_t refused = 1; refused <= 4; ++refused) {
        SCOPED_TRACE("row " + std::string(1, "ABCD"[refused - 1]) + " refused");
        Frame frame = MakeFrame(16385, 16385, kBgra, kVuya16, kBgra);
        // Taken after the marker fill, so the comparison below catches any pixel the kernel
        // touches.
        const std::vector<std::uint8_t> before = PixelBytes(frame.output);
        const KernelRun run =
            RunKernel(Key::Luma, frame.in, frame.mat, frame.out, FormatSuite(), RefuseAllocation(refused));
        EXPECT_EQ(run.status, zq::kErrOutOfMemory);
        // No conversion at all, even when the last row is the one refused, shows that all four
        // rows are obtained and checked before any pixel work starts.
        EXPECT_TRUE(run.Of(RastraEvent::Convert).empty());
        EXPECT_EQ(PixelBytes(frame.output), before);
        EXPECT_TRUE(frame.output.GuardsIntact());
        const std::vector<RastraEvent> allocations = run.Of(RastraEvent::Allocate);
        const std::vector<RastraEvent> frees = run.Of(RastraEvent::Free);
        // The refused request is in this list as its last entry. With the third refused there are
        // three allocations and two releases: B, then A.
        ASSERT_EQ(allocations.size(), static_cast<std::size_t>(refused));
        ASSERT_EQ(frees.size(), static_cast<std::size_t>(refused - 1));
        for (std::size_t i = 0; i < frees.size(); ++i) {
            EXPECT_EQ(frees[i].block, allocations[frees.size() - 1 - i].block);
        }
    }
    // Even with all three images in the working format the kernel needs its matte row. It is the
    // one row too large for the stack, so refusing the first request leaves nothing to give back.
    Frame narrow = MakeFrame(100, 20000, kWorkingPixelFormat, kWorkingPixelFormat, kWorkingPixelFormat);
    const std::vector<std::uint8_t> before = PixelBytes(narrow.output);
    const KernelRun run = RunKernel(Key::Alpha, narrow.in, narrow.mat, narrow.out, FormatSuite(), RefuseAllocation(1));
    EXPECT_EQ(run.status, zq::kErrOutOfMemory);
    EXPECT_TRUE(run.Of(RastraEvent::Free).empty()) << "the stack rows need no release";
    EXPECT_EQ(PixelBytes(narrow.output), before);
}

TEST(KernelRows, AnExceptionPassingThroughReleasesTheRowsObtainedInReverse) {
    const std::int64_t outstanding = RA_OutstandingTransientBlocks();
    struct Case {
        // Throwing at the second conversion, the matte's, finds all four rows held. Throwing at
        // the third allocation finds A and B held, and at the first finds none.
        RecorderPlan plan;
        const char* from;
        std::size_t released;
    } cases[] = {
        {ThrowAtConvert(2), "RA_Convert", 4},
        {ThrowAtAllocation(3), "RA_AllocateTransientMemoryBlock", 2},
        {ThrowAtAllocation(1), "RA_AllocateTransientMemoryBlock", 0},
    };
    for (Case& c : cases) {
        Frame frame = MakeFrame(16385, 16385, kBgra, kVuya16, kBgra);
        const KernelRun run = RunKernel(Key::LumaReversed, frame.in, frame.mat, frame.out, FormatSuite(), c.plan);
        EXPECT_EQ(run.thrownFrom, c.from);
        const std::vector<RastraEvent> allocations = run.Of(RastraEvent::Allocate);
        const std::vector<RastraEvent> frees = run.Of(RastraEvent::Free);
        ASSERT_EQ(frees.size(), c.released) << c.from;
        // Unlike a refused request, one that throws leaves no Allocate event, so allocations and
        // releases match in number here.
        ASSERT_EQ(allocations.size(), c.released) << "a row whose construction did not finish is not released";
        for (std::size_t i = 0; i < frees.size(); ++i) {
            EXPECT_EQ(frees[i].block, allocations[frees.size() - 1 - i].block);
        }
        EXPECT_EQ(RA_OutstandingTransientBlocks(), outstanding);
    }
}

}  // namespace
}  // namespace zqtest
