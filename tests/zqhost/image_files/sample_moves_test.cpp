// Samples moved between movie frame layouts without libswscale: each rearrangement against
// libavutil's own reading and writing of the layouts, one component at a time, and the conversion
// handed over in bands against the same conversion made whole.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/zqhost/image_files/movies/av_support.h"

namespace {

using zqhost::movies::Rearrange;
using zqhost::movies::ScalerPool;
using zqhost::movies::YuvDetails;

// A frame of `format` whose rows are padded past their samples, filled with random bytes.
struct TestFrame {
    // The planes point into this object's own `storage`, so a copied frame would still point into
    // the first frame's buffer. The same seed gives the same bytes on every run.
    TestFrame(AVPixelFormat format, int width, int height, std::uint32_t seed) : format(format), width(width) {
        // Strides are those of a row five pixels wider, so code that takes a row to end where its
        // samples do reads or writes the wrong place from the second row on.
        const int bytes = av_image_fill_linesizes(strides, format, width + 5);
        EXPECT_GE(bytes, 0);
        std::vector<std::uint8_t*> pointers(4, nullptr);
        // With a null base this call only measures: its return value is the bytes all planes need,
        // and its pointers are dropped. The real ones are set below, once `storage` has its final
        // size and will not move.
        const int size = av_image_fill_pointers(pointers.data(), format, height, nullptr, strides);
        storage.resize(static_cast<std::size_t>(size) + 64);
        std::mt19937 random(seed);
        for (auto& byte : storage) byte = static_cast<std::uint8_t>(random());
        av_image_fill_pointers(planes, format, height, storage.data(), strides);
    }
    // Component `c` of every pixel of row `y`, as libavutil reads it.
    std::vector<std::uint16_t> Component(int c, int y) const {
        std::vector<std::uint16_t> values(static_cast<std::size_t>(width));
        const std::uint8_t* constPlanes[4] = {planes[0], planes[1], planes[2], planes[3]};
        // The last argument is the size in bytes of one output element and must match the uint16_t
        // of `values`; the 0 before it leaves palettes out.
        av_read_image_line2(values.data(), constPlanes, strides, av_pix_fmt_desc_get(format), 0, y, c, width, 0, 2);
        return values;
    }
    AVPixelFormat format;
    int width;
    int strides[4] = {};
    std::uint8_t* planes[4] = {};
    std::vector<std::uint8_t> storage;
};

// Every pixel of `to` holds the sample libavutil reads from `from` (8 bits to 16 widened by 257,
// 16 to 8 narrowed to the nearest level), a missing alpha the largest level.
TEST(SampleMoves, RearrangedSamplesAreLibavutilsComponentByComponent) {
    // The sources are 8 or 16 bits deep, the only depths the arithmetic below covers. BGR0, 0RGB,
    // RGB24 and RGB48LE have three components while every target has four, so these four pairs
    // test the filled-in alpha.
    const std::vector<std::pair<AVPixelFormat, AVPixelFormat>> pairs = {
        {AV_PIX_FMT_ARGB, AV_PIX_FMT_BGRA},          {AV_PIX_FMT_RGBA, AV_PIX_FMT_BGRA},
        {AV_PIX_FMT_BGRA, AV_PIX_FMT_ARGB},          {AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA},
        {AV_PIX_FMT_0RGB, AV_PIX_FMT_RGBA},          {AV_PIX_FMT_RGB24, AV_PIX_FMT_BGRA},
        {AV_PIX_FMT_RGBA64LE, AV_PIX_FMT_BGRA64LE},  {AV_PIX_FMT_BGRA64BE, AV_PIX_FMT_RGBA64BE},
        {AV_PIX_FMT_RGBA64BE, AV_PIX_FMT_BGRA64LE},  {AV_PIX_FMT_GBRAP, AV_PIX_FMT_BGRA},
        {AV_PIX_FMT_GBRAP16LE, AV_PIX_FMT_BGRA64LE}, {AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA64LE},
        {AV_PIX_FMT_RGBA64LE, AV_PIX_FMT_BGRA},      {AV_PIX_FMT_RGB48LE, AV_PIX_FMT_RGBA64LE},
    };
    // 37 is odd, so pixels handled in groups of two, four or more leave a remainder at the end of
    // each row.
    constexpr int kWidth = 37;
    constexpr int kHeight = 3;
    for (const auto& [from, to] : pairs) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(from)) + " to " + av_get_pix_fmt_name(to));
        const TestFrame source(from, kWidth, kHeight, 7);
        // A seed other than the source's fills the target with unrelated bytes, so pixels left
        // unwritten show up as mismatches.
        TestFrame target(to, kWidth, kHeight, 11);
        const std::uint8_t* const sourcePlanes[4] = {source.planes[0], source.planes[1], source.planes[2],
                                                     source.planes[3]};
        Rearrange(kWidth, kHeight, from, sourcePlanes, source.strides, to, target.planes, target.strides);
        const AVPixFmtDescriptor& in = *av_pix_fmt_desc_get(from);
        const AVPixFmtDescriptor& out = *av_pix_fmt_desc_get(to);
        for (int y = 0; y < kHeight; ++y) {
            for (int c = 0; c < out.nb_components; ++c) {
                const std::uint32_t largest = (1u << out.comp[c].depth) - 1;
                const std::vector<std::uint16_t> got = target.Component(c, y);
                // Left empty when the source lacks the component; the same condition guards the
                // indexing below.
                const std::vector<std::uint16_t> samples =
                    c < in.nb_components ? source.Component(c, y) : std::vector<std::uint16_t>{};
                for (int x = 0; x < kWidth; ++x) {
                    std::uint32_t want = largest;
                    if (c < in.nb_components) {
                        const std::uint32_t value = samples[static_cast<std::size_t>(x)];
                        const int fromDepth = in.comp[c].depth;
                        const int toDepth = out.comp[c].depth;
                        // Widening takes 128 to 32896 and 255 to 65535. Narrowing takes 128 to
                        // (32640 + 32767) / 65535 = 0 and 129 to 65662 / 65535 = 1. The largest
                        // product, 65535 * 255, fits in 32 bits.
                        want = fromDepth == toDepth  ? value
                               : fromDepth < toDepth ? value * 257
                                                     : (value * 255 + 32767) / 65535;
                    }
                    ASSERT_EQ(got[static_cast<std::size_t>(x)], want) << "component " << c << " at " << x << ", " << y;
                }
            }
        }
    }
}

// Bands of every size, the last one short, give the rows the whole conversion gives.
TEST(SampleMoves, AConversionHandedOverInBandsIsTheWholeConversion) {
    constexpr int kWidth = 45;
    constexpr int kHeight = 23;
    const std::vector<std::pair<AVPixelFormat, AVPixelFormat>> pairs = {
        {AV_PIX_FMT_YUVA444P12LE, AV_PIX_FMT_BGRA64LE},
        {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_BGRA64LE},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_BGRA},
        {AV_PIX_FMT_ARGB, AV_PIX_FMT_BGRA},
    };
    for (const auto& [from, to] : pairs) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(from)) + " to " + av_get_pix_fmt_name(to));
        // Stops the test before ConvertInBands is called for a pair the pool does not take in
        // bands.
        ASSERT_TRUE(ScalerPool::ConvertsInBands(from, to));
        TestFrame source(from, kWidth, kHeight, 3);
        // Levels within range, as a decoder gives them.
        const AVPixFmtDescriptor& descriptor = *av_pix_fmt_desc_get(from);
        if (descriptor.comp[0].depth > 8) {
            for (std::size_t i = 0; i + 1 < source.storage.size(); i += 2) {
                // The odd byte is the high half of a little-endian sample, and planes start at
                // even offsets because their strides are even. For 10 bits the mask is 3, so bytes
                // CD AB become 0x03CD, or 973; for 12 bits it is 15.
                source.storage[i + 1] &= static_cast<std::uint8_t>((1u << (descriptor.comp[0].depth - 8)) - 1);
            }
        }
        const std::uint8_t* const sourcePlanes[4] = {source.planes[0], source.planes[1], source.planes[2],
                                                     source.planes[3]};
        ScalerPool pool;
        TestFrame whole(to, kWidth, kHeight, 5);
        pool.Convert(kWidth, kHeight, from, sourcePlanes, source.strides, to, whole.planes, whole.strides,
                     YuvDetails{});
        // The bytes of a row without padding: 45 pixels make 360 in BGRA64LE and 180 in BGRA.
        const std::size_t rowBytes = static_cast<std::size_t>(av_image_get_linesize(to, kWidth, 0));
        // For 23 rows, bands of 4 leave 3 at the end and bands of 7 leave 2; the last two sizes
        // hold the whole picture at once. Odd sizes can also split the two rows that share a
        // chroma row in YUV420P10LE.
        for (const int bandRows : {1, 4, 7, kHeight, kHeight + 3}) {
            SCOPED_TRACE(bandRows);
            std::vector<std::uint8_t> band(rowBytes * static_cast<std::size_t>(bandRows));
            std::vector<std::uint8_t> joined(rowBytes * kHeight);
            int next = 0;
            pool.ConvertInBands(kWidth, kHeight, from, sourcePlanes, source.strides, to, band.data(),
                                static_cast<int>(rowBytes), bandRows, YuvDetails{}, [&](int first, int rows) {
                                    // Bands must come in order from row 0, with no gap or overlap.
                                    EXPECT_EQ(first, next);
                                    // Each band starts at the front of the same buffer, so its
                                    // rows are copied out before the next replaces them. Only
                                    // `rows` rows count: with bands of 7, the last copies two rows
                                    // to row 21.
                                    std::copy_n(band.data(), rowBytes * static_cast<std::size_t>(rows),
                                                joined.data() + rowBytes * static_cast<std::size_t>(first));
                                    next = first + rows;
                                });
            EXPECT_EQ(next, kHeight);
            for (int y = 0; y < kHeight; ++y) {
                // Rows are compared one at a time because `joined` is packed while `whole` has
                // padding, whose random bytes must not count.
                ASSERT_TRUE(std::equal(joined.begin() + static_cast<std::ptrdiff_t>(rowBytes) * y,
                                       joined.begin() + static_cast<std::ptrdiff_t>(rowBytes) * (y + 1),
                                       whole.planes[0] + static_cast<std::ptrdiff_t>(whole.strides[0]) * y))
                    << "row " << y;
            }
        }
    }
}

}  // namespace
