// YUV movie plates keyed into movies keep their own planes: the output has the plate's layout
// where its codec holds it, its Y, U and V planes are the plate's as ffmpeg decodes them, and only
// alpha changes, by the keying rule. Checked with ffmpeg and ffprobe, which wrote neither side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 10;

// Planes of a raw planar YUVA frame decoded by ffmpeg: luma and alpha full size, chroma
// `chromaDivisor` times narrower and `chromaRowsDivisor` times shorter; samples of `sampleBytes`
// bytes, little-endian.
struct RawLayout {
    const char* pixelFormat;
    int chromaDivisor;
    int sampleBytes;
    int chromaRowsDivisor = 1;
    std::size_t PlaneSamples(int plane) const {
        const bool chroma = plane == 1 || plane == 2;
        const int width = chroma ? kWidth / chromaDivisor : kWidth;
        const int height = chroma ? kHeight / chromaRowsDivisor : kHeight;
        return static_cast<std::size_t>(width) * height;
    }
    std::size_t FrameSamples() const { return PlaneSamples(0) * 2 + PlaneSamples(1) * 2; }
    std::size_t PlaneStart(int frame, int plane) const {
        std::size_t start = FrameSamples() * static_cast<std::size_t>(frame);
        for (int p = 0; p < plane; ++p) start += PlaneSamples(p);
        return start;
    }
};

// Samples of raw bytes, 8- or 16-bit.
std::vector<int> Samples(const std::vector<char>& bytes, int sampleBytes) {
    std::vector<int> samples(bytes.size() / static_cast<std::size_t>(sampleBytes));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (sampleBytes == 1) {
            samples[i] = static_cast<std::uint8_t>(bytes[i]);
        } else {
            samples[i] = static_cast<std::uint8_t>(bytes[2 * i]) | static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8;
        }
    }
    return samples;
}

class ZqhostMovieOwnPlanes : public ::testing::Test {
protected:
    void SetUp() override {
        ffmpeg_ = zqtest::FindOnPath("ffmpeg").value_or("");
        ffprobe_ = zqtest::FindOnPath("ffprobe").value_or("");
        if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
    void Ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
        const auto made = zqtest::RunProgram(ffmpeg_, args, folder_.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    std::string PixelFormat(const std::string& file) {
        const auto probed = zqtest::RunProgram(
            ffprobe_,
            {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0", file},
            folder_.path());
        EXPECT_EQ(probed.exitCode, 0) << probed.err;
        std::string out = probed.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
        return out;
    }
    // Every frame of `file` as ffmpeg decodes it, in `pixelFormat`.
    // `decoder` names the decoder when ffmpeg's own would not do (VP9's alpha needs libvpx's).
    std::vector<int> Decoded(const std::string& file, const std::string& pixelFormat, int sampleBytes,
                             const std::string& decoder = "") {
        const std::string raw = file + "." + pixelFormat + ".raw";
        std::vector<std::string> args = {"-i", file, "-f", "rawvideo", "-pix_fmt", pixelFormat, raw};
        if (!decoder.empty()) args.insert(args.begin(), {"-c:v", decoder});
        Ffmpeg(args);
        return Samples(zqtest::FileBytes((folder_.path() / raw).string()), sampleBytes);
    }
    void ExpectCleanDecode(const std::string& file) {
        const auto decoded =
            zqtest::RunProgram(ffmpeg_, {"-v", "error", "-i", file, "-f", "null", "-"}, folder_.path());
        EXPECT_EQ(decoded.exitCode, 0) << file;
        EXPECT_EQ(decoded.err, "") << file;
    }
    zqtest::ProgramResult Render(std::vector<std::string> args) {
        args.insert(args.begin(), "render");
        return zqtest::RunZqhost(args, folder_.path());
    }
    // A QuickTime Animation matte whose colour and alpha vary over every pixel and frame.
    void MakeMatte() {
        Ffmpeg({"-f", "lavfi", "-i",
                "color=c=black:s=64x48:r=25:d=0.4,format=rgba,geq=r='X*4':g='Y*5':b='128+N*8':a='X*3+Y*2+N*20'", "-c:v",
                "qtrle", "-pix_fmt", "argb", "matte.mov"});
    }
    // The matte's factor of every pixel of every frame: its alpha, or its BT.601 luma times its
    // alpha, from ffmpeg's RGBA decode of it.
    std::vector<double> MatteFactors(bool luma) {
        const std::vector<int> rgba = Decoded("matte.mov", "rgba", 1);
        std::vector<double> factors(rgba.size() / 4);
        for (std::size_t i = 0; i < factors.size(); ++i) {
            const double alpha = rgba[4 * i + 3] / 255.0;
            const double y = (0.299 * rgba[4 * i] + 0.587 * rgba[4 * i + 1] + 0.114 * rgba[4 * i + 2]) / 255.0;
            factors[i] = luma ? std::clamp(y, 0.0, 1.0) * alpha : alpha;
        }
        return factors;
    }

    zqtest::ScratchFolder folder_;
    std::string ffmpeg_;
    std::string ffprobe_;
};

// A 4:4:4 or 4:2:2 YUV plate with a varying alpha (or none) in each codec that holds it with
// alpha: the output keeps the layout, its Y, U and V planes are the plate's sample for sample as
// ffmpeg decodes both (ProRes into ProRes: the plate's planes as ffmpeg's own prores_ks
// re-encodes them, the codec being lossy), and its alpha is the plate's times the matte's factor,
// within one level. Plates decoded deeper than the codec holds (ProRes decodes at 12 bits) are
// compared at the codec's depth, where ffmpeg converts the plate as zqhost does.
TEST_F(ZqhostMovieOwnPlanes, YuvPlatesKeepTheirColourPlanesAndOnlyAlphaChanges) {
    struct Case {
        const char* name;
        std::vector<std::string> makePlate;  // ffmpeg's output options, after the test card
        const char* plateFormat;             // the test card's layout, alpha as geq makes it
        const char* plate;
        const char* output;
        std::vector<std::string> options;
        const char* keptFormat;  // what ffprobe says of the output
        RawLayout compared;      // the layout both are decoded in
        int plateAlphaBits;      // the depth the plate's alpha is decoded at, 0 for none
        bool luma;
        bool proresReference;      // the colour planes are compared with ffmpeg's re-encode
        std::string decoder = "";  // ffmpeg's decoder of the plate, when not its own
    };
    const RawLayout yuva444p10{"yuva444p10le", 1, 2};
    const RawLayout yuva422p10{"yuva422p10le", 2, 2};
    const RawLayout yuva444p8{"yuva444p", 1, 1};
    const RawLayout yuva420p8{"yuva420p", 2, 1, 2};
    const std::vector<std::string> prores4444 = {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"};
    const std::vector<Case> cases = {
        {"ProRes 4444 into FFV1",
         prores4444,
         "yuva444p10le",
         "plate.mov",
         "keyed.mkv",
         {},
         "yuva444p10le",
         yuva444p10,
         12,
         false,
         false},
        {"ProRes 4444 into FFV1, luma",
         prores4444,
         "yuva444p10le",
         "plate.mov",
         "keyed-luma.mkv",
         {"--method", "luma"},
         "yuva444p10le",
         yuva444p10,
         12,
         true,
         false},
        {"ProRes 4444 into ProRes 4444",
         prores4444,
         "yuva444p10le",
         "plate.mov",
         "keyed.mov",
         {},
         "yuva444p12le",
         yuva444p10,
         12,
         false,
         true},
        {"10-bit FFV1 into FFV1 (planes shared)",
         {"-c:v", "ffv1", "-pix_fmt", "yuva444p10le"},
         "yuva444p10le",
         "plate10.mkv",
         "keyed10.mkv",
         {},
         "yuva444p10le",
         yuva444p10,
         10,
         false,
         false},
        {"8-bit FFV1 into FFV1 (planes shared)",
         {"-c:v", "ffv1", "-pix_fmt", "yuva444p"},
         "yuva444p",
         "plate8.mkv",
         "keyed8.mkv",
         {},
         "yuva444p",
         yuva444p8,
         8,
         false,
         false},
        {"ProRes 422 HQ, no alpha, into FFV1",
         {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"},
         "yuv422p10le",
         "plate422.mov",
         "keyed422.mkv",
         {},
         "yuva422p10le",
         yuva422p10,
         0,
         false,
         false},
        {"VP9 with alpha, 4:2:0, into FFV1",
         {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-crf", "30", "-b:v", "0", "-deadline", "realtime"},
         "yuva420p",
         "plate420.webm",
         "keyed420.mkv",
         {},
         "yuva420p",
         yuva420p8,
         8,
         false,
         false,
         "libvpx-vp9"},
    };
    MakeMatte();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // geq does not clip 10-bit samples: levels above 1023 would make a damaged plate.
        const bool tenBits = std::string(c.plateFormat).find("p10") != std::string::npos;
        const std::string alphaStep = tenBits ? "4" : "1";
        const std::string largestAlpha = tenBits ? "1023" : "255";
        std::vector<std::string> make = {
            "-f", "lavfi", "-i",
            std::string("testsrc2=s=64x48:r=25:d=0.4,format=") + c.plateFormat +
                ",geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)'" +
                (c.plateAlphaBits > 0 ? ":a='min((X*5+Y*3+N*7)*" + alphaStep + "," + largestAlpha + ")'" : "")};
        make.insert(make.end(), c.makePlate.begin(), c.makePlate.end());
        make.push_back(c.plate);
        Ffmpeg(make);
        std::vector<std::string> args = {c.plate, "--matte", "matte.mov", "-o", c.output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto rendered = Render(args);
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        EXPECT_EQ(PixelFormat(c.output), c.keptFormat);
        ExpectCleanDecode(c.output);

        const RawLayout& raw = c.compared;
        std::string reference = c.plate;
        if (c.proresReference) {
            reference = std::string("reference-") + c.output;
            std::vector<std::string> again = {"-i", c.plate};
            again.insert(again.end(), prores4444.begin(), prores4444.end());
            again.push_back(reference);
            Ffmpeg(again);
        }
        const std::vector<int> want = Decoded(reference, raw.pixelFormat, raw.sampleBytes, c.decoder);
        const std::vector<int> got = Decoded(c.output, raw.pixelFormat, raw.sampleBytes);
        ASSERT_EQ(got.size(), raw.FrameSamples() * kFrames);
        ASSERT_EQ(want.size(), got.size());
        for (int frame = 0; frame < kFrames; ++frame) {
            for (int plane = 0; plane < 3; ++plane) {
                const std::size_t start = raw.PlaneStart(frame, plane);
                const std::size_t count = raw.PlaneSamples(plane);
                const bool same = std::equal(got.begin() + static_cast<std::ptrdiff_t>(start),
                                             got.begin() + static_cast<std::ptrdiff_t>(start + count),
                                             want.begin() + static_cast<std::ptrdiff_t>(start));
                EXPECT_TRUE(same) << "frame " << frame + 1 << " plane "
                                  << "YUV"[plane] << " differs";
            }
        }

        // Alpha: the plate's, at the depth it is decoded at, times the matte's factor.
        std::vector<int> plateAlpha(static_cast<std::size_t>(kWidth) * kHeight * kFrames, 1);
        double plateLargest = 1;
        if (c.plateAlphaBits > 0) {
            const bool twelve = c.plateAlphaBits == 12;
            const RawLayout deep = twelve ? RawLayout{"yuva444p12le", 1, 2} : raw;
            const std::vector<int> samples = Decoded(c.plate, deep.pixelFormat, deep.sampleBytes, c.decoder);
            for (int frame = 0; frame < kFrames; ++frame) {
                const std::size_t start = deep.PlaneStart(frame, 3);
                std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), deep.PlaneSamples(3),
                            plateAlpha.begin() + static_cast<std::ptrdiff_t>(deep.PlaneSamples(3)) * frame);
            }
            plateLargest = (1 << c.plateAlphaBits) - 1;
        }
        const std::vector<double> factors = MatteFactors(c.luma);
        const double outLargest = raw.sampleBytes == 1 ? 255 : 1023;
        int worst = 0;
        bool anyKeyed = false;
        for (int frame = 0; frame < kFrames; ++frame) {
            const std::size_t start = raw.PlaneStart(frame, 3);
            for (std::size_t i = 0; i < raw.PlaneSamples(3); ++i) {
                const std::size_t pixel = static_cast<std::size_t>(frame) * raw.PlaneSamples(3) + i;
                const double keyed = plateAlpha[pixel] / plateLargest * factors[pixel];
                const int expected = static_cast<int>(std::lround(keyed * outLargest));
                worst = std::max(worst, std::abs(got[start + i] - expected));
                anyKeyed = anyKeyed || (factors[pixel] < 0.9 && factors[pixel] > 0.1);
            }
        }
        EXPECT_TRUE(anyKeyed);
        EXPECT_LE(worst, 1) << "alpha off the keying rule by " << worst << " levels";
    }
}

// Plates that go the RGB way, and keep doing so: an RGB plate, and a YUV plate keyed in a --format
// the render asks for, are written in the codec's RGB layout.
TEST_F(ZqhostMovieOwnPlanes, RgbPlatesAndAskedFormatsGoTheRgbWay) {
    MakeMatte();
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.4,format=rgba", "-c:v", "qtrle", "-pix_fmt", "argb",
            "rgb.mov"});
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.4,format=yuva444p10le", "-c:v", "prores_ks", "-profile:v",
            "4444", "-pix_fmt", "yuva444p10le", "yuv.mov"});
    struct Case {
        std::vector<std::string> args;
        const char* output;
        const char* format;
    };
    const std::vector<Case> cases = {
        {{"rgb.mov", "--matte", "matte.mov", "-o", "rgb.mkv"}, "rgb.mkv", "bgra"},
        {{"yuv.mov", "--matte", "matte.mov", "-o", "asked.mkv", "--format", "BGra"}, "asked.mkv", "gbrap16le"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto rendered = Render(c.args);
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        EXPECT_EQ(PixelFormat(c.output), c.format);
        ExpectCleanDecode(c.output);
    }
}

}  // namespace
