// Where RA_Convert reads and writes: exactly width x height pixels, rows at signed distances, and
// nothing at all for calls it rejects. Also the per-thread hook that sees every call.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RastraTesting.h"
#include "rastra_test_support.h"

namespace {

using rastra_test::BytesPerPixel;
using rastra_test::kAllFormats;
using rastra_test::RendererFormat;

// Runs RA_Convert on buffers whose surroundings hold known bytes and then compares those buffers,
// so that a stray write or a skipped pixel shows as a differing byte. GuardedImage supplies the
// padded layout for the sweep over every format pair, while the other tests use plain vectors or
// arrays sized for a single call. The bottom-up test takes its expected pixels from
// rastra_test::ConvertRow, and the quality test compares outputs with each other. The hook tests
// install a RastraHooks table on the current thread and must put the previous one back before they
// return, because the table is a local of the test.
constexpr unsigned char kGuard = 0xA5;
// The source's guards differ from the destination's, so that bytes copied from beyond the source's
// pixels show in the destination's guards.
constexpr unsigned char kSourceGuard = 0x3C;

// Source pixels that every format can hold: random levels for integer formats, floats slightly
// beyond 0..1 (and chroma range) for float formats.
std::vector<unsigned char> SourcePixels(const std::string& format, std::size_t pixels, std::uint64_t seed) {
    rastra_test::Random random(seed);
    std::vector<unsigned char> bytes(pixels * static_cast<std::size_t>(BytesPerPixel(format)));
    // A channel of four bytes is taken to be a float. Random bytes would give NaNs and huge values
    // there, so floats are drawn from a bounded range instead.
    if (rastra_test::FormatNamed(format).channelBytes == 4) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const float value = random.Uniform(-0.6f, 1.2f);
            std::memcpy(&bytes[i], &value, 4);
        }
    } else {
        for (unsigned char& byte : bytes) {
            // The top byte of each 64-bit random value is used. A 16-bit channel is two such bytes
            // side by side, so it can take any level without a branch of its own.
            byte = static_cast<unsigned char>(random.Next() >> 56);
        }
    }
    return bytes;
}

// An image in a buffer with guard bytes before it, between its rows and after it.
struct GuardedImage {
    static constexpr std::size_t kLead = 64;
    static constexpr std::size_t kTail = 64;
    // The padding makes the stride differ from the row length, so a converter that treated rows as
    // packed would write into guards and misplace every row after the first.
    static constexpr std::size_t kRowPadding = 24;

    // The whole buffer starts as guard bytes and only the pixels are then overwritten with the
    // fill. For a 4-byte format at 3 x 3, rowLength is 12 and stride 36, so the buffer holds 64 +
    // 108 + 64 = 236 bytes. The last row has its padding too, ahead of the tail.
    GuardedImage(const std::string& format, std::int32_t width, std::int32_t height, unsigned char fill,
                 unsigned char guard = kGuard)
        : rowLength(static_cast<std::size_t>(width) * BytesPerPixel(format)),
          stride(rowLength + kRowPadding),
          height(height),
          guard(guard),
          bytes(kLead + stride * static_cast<std::size_t>(height) + kTail, guard) {
        for (std::int32_t y = 0; y < height; ++y) {
            std::memset(row(y), fill, rowLength);
        }
    }
    unsigned char* row(std::int32_t y) { return bytes.data() + kLead + stride * static_cast<std::size_t>(y); }
    std::int32_t rowBytes() const { return static_cast<std::int32_t>(stride); }

    // True when every byte outside the rows' pixels still holds the guard.
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The lower bound must come first, since i - kLead is unsigned and would wrap for
            // bytes in the lead. The upper bound keeps the tail from counting as a further row.
            // With rowLength 12 and stride 36, byte 111 is the last pixel byte of row 1 (111 - 64
            // = 47, and 47 % 36 = 11), and byte 112 is a guard.
            const bool inRow = i >= kLead && i < kLead + stride * height && (i - kLead) % stride < rowLength;
            if (!inRow && bytes[i] != guard) {
                return false;
            }
        }
        return true;
    }
    // Gathers the rows without their padding, so two images of the same format and size can be
    // compared by their pixels alone.
    std::vector<unsigned char> Pixels() const {
        std::vector<unsigned char> pixels;
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            const auto* first = bytes.data() + kLead + stride * y;
            pixels.insert(pixels.end(), first, first + rowLength);
        }
        return pixels;
    }

    // Members are initialised in the order declared here, not in the order of the initialiser
    // list: stride reads rowLength, and bytes reads stride, so neither may move ahead of what it
    // reads.
    std::size_t rowLength;
    std::size_t stride;
    std::int32_t height;
    unsigned char guard;
    std::vector<unsigned char> bytes;
};

// ---- what is written -----------------------------------------------------------------------------

TEST(ConvertGeometry, WritesEveryPixelOfEveryRowAndNothingElse) {
    for (const auto& from : kAllFormats) {
        for (const auto& to : kAllFormats) {
            // The widths around 256 leave a loop that works in blocks of 256 pixels one short,
            // exactly full and one over; the small ones leave vector loops little but a tail.
            for (const std::int32_t width : {1, 3, 17, 255, 256, 257, 300}) {
                for (const std::int32_t height : {1, 3}) {
                    SCOPED_TRACE(testing::Message()
                                 << from.name << " to " << to.name << ", " << width << " x " << height);
                    GuardedImage src(from.name, width, height, 0, kSourceGuard);
                    const std::vector<unsigned char> pixels =
                        SourcePixels(from.name, static_cast<std::size_t>(width) * height, width * 31 + height);
                    // The generated pixels are packed, so row y starts at rowLength * y there but
                    // at stride * y past the lead in the image.
                    for (std::int32_t y = 0; y < height; ++y) {
                        std::memcpy(src.row(y), pixels.data() + src.rowLength * y, src.rowLength);
                    }
                    // Two destinations filled differently come out equal only if every pixel was written.
                    GuardedImage first(to.name, width, height, 0x00);
                    GuardedImage second(to.name, width, height, 0xFF);
                    for (GuardedImage* dst : {&first, &second}) {
                        ASSERT_EQ(0, RA_Convert(src.row(0), src.rowBytes(), RendererFormat(from.name), dst->row(0),
                                                dst->rowBytes(), RendererFormat(to.name), width, height, 4));
                        ASSERT_TRUE(dst->GuardsIntact());
                    }
                    ASSERT_TRUE(first.Pixels() == second.Pixels()) << "a pixel was left unwritten";
                    ASSERT_TRUE(src.GuardsIntact()) << "the source was written";
                }
            }
        }
    }
}

// The pointer passed to RA_Convert is that of row 0, wherever it lies. A bottom-up bgra image of 5
// x 4 has rows of 20 bytes, so row 0 is at offset 60, the row distance is -20 and row 3 ends up at
// offset 0.
TEST(ConvertGeometry, NegativeRowBytesPlaceSuccessiveRowsAtLowerAddresses) {
    struct Case {
        const char* from;
        const char* to;
        bool srcBottomUp;
        bool dstBottomUp;
    };
    // The source alone, the destination alone and both together are reversed, so the two signs are
    // shown to be independent. VUya to VUya covers the case with no change of format, where a
    // single block copy would lose the flip.
    const Case cases[] = {
        {"bgra", "VUya", true, false}, {"VUya", "argb", false, true}, {"Vuya", "VUYA", true, true},
        {"VUya", "VUya", true, false}, {"vUYa", "Bgra", false, true},
    };
    constexpr std::int32_t kWidth = 5;
    constexpr std::int32_t kHeight = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        const std::size_t srcRow = kWidth * static_cast<std::size_t>(BytesPerPixel(c.from));
        const std::size_t dstRow = kWidth * static_cast<std::size_t>(BytesPerPixel(c.to));
        const std::vector<unsigned char> src = SourcePixels(c.from, kWidth * kHeight, 7);
        std::vector<unsigned char> dst(dstRow * kHeight, kGuard);
        // Row y of a bottom-up image is stored at index height - 1 - y of the buffer.
        const auto at = [](std::size_t rowLength, bool bottomUp, std::int32_t y) {
            return rowLength * static_cast<std::size_t>(bottomUp ? kHeight - 1 - y : y);
        };
        // The row length is unsigned, so its negation wraps round first; narrowing to 32 bits then
        // gives the negative distance, -20 for a length of 20.
        const auto srcRowBytes = static_cast<std::int32_t>(c.srcBottomUp ? -srcRow : srcRow);
        const auto dstRowBytes = static_cast<std::int32_t>(c.dstBottomUp ? -dstRow : dstRow);
        ASSERT_EQ(0, RA_Convert(src.data() + at(srcRow, c.srcBottomUp, 0), srcRowBytes, RendererFormat(c.from),
                                dst.data() + at(dstRow, c.dstBottomUp, 0), dstRowBytes, RendererFormat(c.to), kWidth,
                                kHeight, 4));
        // Rows are matched by their place in the image, not in the buffer: at() finds row y on
        // each side according to that side's own direction.
        for (std::int32_t y = 0; y < kHeight; ++y) {
            const std::vector<unsigned char> row(src.begin() + at(srcRow, c.srcBottomUp, y),
                                                 src.begin() + at(srcRow, c.srcBottomUp, y) + srcRow);
            const std::vector<unsigned char> expected = rastra_test::ConvertRow(c.from, row, c.to);
            EXPECT_EQ(0, std::memcmp(expected.data(), dst.data() + at(dstRow, c.dstBottomUp, y), dstRow))
                << "row " << y;
        }
    }
}

TEST(ConvertGeometry, QualityDoesNotChangeTheResult) {
    const std::vector<unsigned char> src = SourcePixels("bgra", 64, 3);
    std::vector<unsigned char> reference(64 * 16);
    std::vector<unsigned char> other(64 * 16);
    ASSERT_EQ(
        0, RA_Convert(src.data(), 256, RendererFormat("bgra"), reference.data(), 1024, kRastraWorkingFormat, 64, 1, 4));
    // Negative and very large values are included, so the call must accept any quality and not
    // just a small range.
    for (const std::int32_t quality : {0, 1, -7, INT_MAX}) {
        // Clearing the buffer keeps the previous round's output from passing as this round's.
        std::fill(other.begin(), other.end(), 0);
        ASSERT_EQ(0, RA_Convert(src.data(), 256, RendererFormat("bgra"), other.data(), 1024, kRastraWorkingFormat, 64,
                                1, quality));
        EXPECT_EQ(reference, other) << "quality " << quality;
    }
}

// ---- rejected calls ------------------------------------------------------------------------------

TEST(ConvertGeometry, UnknownFormatsAndNegativeSizesAreRejectedWithoutAWrite) {
    const RastraPixelFormat bgra = RendererFormat("bgra");
    // This code differs from VUya only in the case of its last letter, so a lookup that ignored
    // case would wrongly find a format.
    const RastraPixelFormat unknownCode = RA_RendererFormatOfCode(rastra_test::CodeOf("VUyA"));
    struct Case {
        const char* what;
        RastraPixelFormat from;
        RastraPixelFormat to;
        std::int32_t width;
        std::int32_t height;
    };
    // The last case has no pixels, which succeeds when both formats are known, so its rejection
    // shows that formats are checked even when there is nothing to convert.
    const Case cases[] = {
        {"unknown source", kRastraUnknownFormat, kRastraWorkingFormat, 4, 1},
        {"unknown destination", kRastraWorkingFormat, kRastraUnknownFormat, 4, 1},
        {"both unknown", kRastraUnknownFormat, kRastraUnknownFormat, 4, 1},
        {"source 0", 0, kRastraWorkingFormat, 4, 1},
        {"destination 2308", bgra, 2308, 4, 1},
        {"destination INT_MIN", bgra, INT_MIN, 4, 1},
        {"source INT_MAX", INT_MAX, bgra, 4, 1},
        {"format of an unknown code", unknownCode, kRastraWorkingFormat, 4, 1},
        {"negative width", bgra, kRastraWorkingFormat, -1, 1},
        {"most negative width", bgra, kRastraWorkingFormat, INT_MIN, 1},
        {"negative height", bgra, kRastraWorkingFormat, 4, -1},
        {"unknown format and no pixels", kRastraUnknownFormat, bgra, 0, 0},
    };
    std::vector<unsigned char> src(64 * 4, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh destination for each case ties any write to the case named in the trace.
        std::vector<unsigned char> dst(1024, kGuard);
        EXPECT_NE(0, RA_Convert(src.data(), 256, c.from, dst.data(), 256, c.to, c.width, c.height, 4));
        EXPECT_EQ(dst, std::vector<unsigned char>(1024, kGuard));
    }
}

// Either dimension being zero is enough for success, and then null pointers and zero row distances
// are accepted. Once there is one pixel to convert, a null source or a null destination is an
// error.
TEST(ConvertGeometry, EmptyImagesSucceedWithoutAWriteAndMissingRowsAreRejected) {
    std::vector<unsigned char> src(64, 0x11);
    std::vector<unsigned char> dst(64, kGuard);
    const RastraPixelFormat bgra = RendererFormat("bgra");
    EXPECT_EQ(0, RA_Convert(src.data(), 16, bgra, dst.data(), 16, kRastraWorkingFormat, 0, 1, 4));
    EXPECT_EQ(0, RA_Convert(src.data(), 16, bgra, dst.data(), 16, kRastraWorkingFormat, 4, 0, 4));
    EXPECT_EQ(0, RA_Convert(nullptr, 0, bgra, nullptr, 0, kRastraWorkingFormat, 0, 0, 4));
    EXPECT_EQ(0, RA_Convert(nullptr, 0, bgra, nullptr, 0, kRastraWorkingFormat, 4, 0, 4));
    EXPECT_EQ(0, RA_Convert(nullptr, 0, bgra, nullptr, 0, kRastraWorkingFormat, 0, 3, 4));
    EXPECT_EQ(dst, std::vector<unsigned char>(64, kGuard));
    EXPECT_NE(0, RA_Convert(nullptr, 16, bgra, dst.data(), 64, kRastraWorkingFormat, 1, 1, 4));
    EXPECT_NE(0, RA_Convert(src.data(), 16, bgra, nullptr, 64, kRastraWorkingFormat, 1, 1, 4));
    EXPECT_EQ(dst, std::vector<unsigned char>(64, kGuard));
}

// ---- the conversion hook -------------------------------------------------------------------------

struct ConvertRecord {
    // One entry per call, with the nine arguments in order. Pointers are held as integers so that
    // a whole call compares as one vector.
    std::vector<std::vector<std::int64_t>> calls;
};

// The context is the first field of RastraHooks and comes back here unchanged. The list is
// appended to without a lock, which relies on the hook running only on the thread that installed
// it.
void RecordConvert(void* context, const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat, void* dst,
                   std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width, std::int32_t height,
                   std::int32_t quality) {
    static_cast<ConvertRecord*>(context)->calls.push_back({reinterpret_cast<std::intptr_t>(src), srcRowBytes, srcFormat,
                                                           reinterpret_cast<std::intptr_t>(dst), dstRowBytes, dstFormat,
                                                           width, height, quality});
}

// Four calls are made and two must be recorded: the one on the other thread and the one after the
// hooks are removed must not appear. The second call is invalid in both format and width, and its
// arguments must arrive as given.
TEST(ConvertHook, SeesEveryCallOnItsThreadWithItsArgumentsRejectedOnesIncluded) {
    ConvertRecord record;
    const RastraHooks hooks{&record, &RecordConvert, nullptr, nullptr, nullptr};
    const RastraHooks* before = RA_SetThreadHooks(&hooks);
    unsigned char src[16] = {};
    unsigned char dst[64] = {};
    RA_Convert(src, 16, RendererFormat("bgra"), dst, 64, kRastraWorkingFormat, 4, 1, 4);
    RA_Convert(src, -16, kRastraUnknownFormat, dst, 64, kRastraWorkingFormat, -3, 2, 9);
    std::thread other([&] { RA_Convert(src, 16, RendererFormat("bgra"), dst, 64, kRastraWorkingFormat, 4, 1, 4); });
    // The other thread writes the same dst, so it has to finish before the last call below uses
    // that buffer.
    other.join();
    // RA_SetThreadHooks returns the table it replaces. Getting this one back shows that neither
    // the conversions nor the other thread changed this thread's setting.
    EXPECT_EQ(&hooks, RA_SetThreadHooks(before));
    RA_Convert(src, 16, RendererFormat("bgra"), dst, 64, kRastraWorkingFormat, 4, 1, 4);

    const auto srcAddress = reinterpret_cast<std::intptr_t>(src);
    const auto dstAddress = reinterpret_cast<std::intptr_t>(dst);
    const std::vector<std::vector<std::int64_t>> expected{
        {srcAddress, 16, RendererFormat("bgra"), dstAddress, 64, kRastraWorkingFormat, 4, 1, 4},
        {srcAddress, -16, kRastraUnknownFormat, dstAddress, 64, kRastraWorkingFormat, -3, 2, 9},
    };
    EXPECT_EQ(record.calls, expected);
}

// With a null convert entry the conversion must still run. The source bytes are B 1, G 2, R 3, A
// 4, so argb stores 4, 3, 2, 1, and the two ends are enough to show the reversal.
TEST(ConvertHook, HooksWithoutAConvertEntryAreSkipped) {
    const RastraHooks hooks{nullptr, nullptr, nullptr, nullptr, nullptr};
    const RastraHooks* before = RA_SetThreadHooks(&hooks);
    unsigned char src[4] = {1, 2, 3, 4};
    unsigned char dst[4] = {};
    EXPECT_EQ(0, RA_Convert(src, 4, RendererFormat("bgra"), dst, 4, RendererFormat("argb"), 1, 1, 4));
    RA_SetThreadHooks(before);
    EXPECT_EQ(dst[0], 4);
    EXPECT_EQ(dst[3], 1);
}

}  // namespace
