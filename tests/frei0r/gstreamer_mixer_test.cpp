// The plug-in in GStreamer: gst-plugins-bad's frei0r element wraps every mixer2 plug-in it finds
// in FREI0R_PATH as a mixer element, frei0r-mixer-<name>, with the plug-in's parameters as
// properties. gst-launch-1.0 keys raw BGRA frames through it, and the output is compared byte for
// byte with what `zqhost render --format bgra` writes for the same frames and settings.
//
// The element hands the plug-in frames of one size on both pads (caps negotiation fails
// otherwise), so a matte of another size is scaled to the plate's in the pipeline first; zqhost
// then keys the matte as the scaler made it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/frei0r/external_hosts.h"
#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/png_files.h"

namespace {

using zqtest::BgraFrame;
using zqtest::KeySetting;
using zqtest::ProcessResult;

constexpr std::int32_t kWidth = 48;
constexpr std::int32_t kHeight = 32;
constexpr int kFrames = 3;
constexpr char kElement[] = "frei0r-mixer-zadir-ozere-zod";

void WriteRawFrames(const std::string& path, const std::vector<BgraFrame>& frames) {
    std::ofstream file(path, std::ios::binary);
    for (const BgraFrame& frame : frames) file.write(reinterpret_cast<const char*>(frame.bytes()), frame.byteCount());
    if (!file) throw std::runtime_error("cannot write " + path);
}

// The frames of a raw BGRA file of frames of `width` x `height`; a partial frame at the end is
// kept as one, so that a short file shows in the frame count.
std::vector<BgraFrame> ReadRawFrames(const std::string& path, std::int32_t width, std::int32_t height) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<BgraFrame> frames;
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 4;
    for (std::size_t at = 0; at < bytes.size(); at += frameBytes) {
        BgraFrame frame(width, height);
        std::copy(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + frameBytes), frame.bytes());
        frames.push_back(std::move(frame));
    }
    return frames;
}

class GstreamerMixer : public testing::Test {
protected:
    void SetUp() override {
        if (!zqtest::IsInstalled(zqtest::GstLaunchPath())) {
            GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps.sh installs gstreamer1.0-tools)";
        }
    }

    // Frames of noise, numbered from 1 as zqhost reads them, as PNG files and as one raw file.
    void WriteClip(const std::string& name, std::int32_t width, std::int32_t height, std::uint32_t seed) {
        std::vector<BgraFrame> frames;
        for (int f = 1; f <= kFrames; ++f) {
            frames.push_back(zqtest::NoiseFrame(width, height, seed + static_cast<std::uint32_t>(f)));
            zqtest::WritePng(zqtest::FramePath(folder_ / (name + "%03d.png"), f), frames.back());
        }
        WriteRawFrames(folder_ / (name + ".bgra"), frames);
    }

    // A raw BGRA source: the file, parsed into frames of `width` x `height`.
    std::vector<std::string> RawSource(const std::string& name, std::int32_t width, std::int32_t height) const {
        return {"filesrc",
                "location=" + (folder_ / (name + ".bgra")),
                "!",
                "rawvideoparse",
                "width=" + std::to_string(width),
                "height=" + std::to_string(height),
                "format=bgra",
                "framerate=25/1"};
    }

    // The matte scaled to the plate's size and square pixels, as the mixer's second pad takes it.
    // Without the pixel aspect ratio a scaler feeding a file could pick another one, where feeding
    // the mixer it keeps the matte's shape with borders.
    static std::vector<std::string> ScaledToThePlate() {
        return {"!", "videoscale", "!",
                "video/x-raw,width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight) +
                    ",pixel-aspect-ratio=1/1"};
    }

    // gst-launch-1.0 on the words of `pipelines` (several, side by side, as one pipeline).
    ProcessResult Launch(const std::vector<std::vector<std::string>>& pipelines) const {
        std::vector<std::string> argv;
        for (const std::vector<std::string>& words : pipelines) argv.insert(argv.end(), words.begin(), words.end());
        return zqtest::RunGstLaunch(argv, folder_ / "gst.log");
    }

    // Keys the plate by `matte` (its frames of `width` x `height`, scaled when they are not the
    // plate's size) into the raw file `output`.
    ProcessResult MixerKeyed(const KeySetting& setting, const std::string& matte, std::int32_t width,
                             std::int32_t height, const std::string& output, bool scale) const {
        std::vector<std::string> mixer = {kElement,
                                          "name=key",
                                          std::string("method=") + setting.method,
                                          std::string("reverse=") + (setting.reverse ? "true" : "false"),
                                          "!",
                                          "filesink",
                                          "location=" + (folder_ / output)};
        std::vector<std::string> plate = RawSource("plate", kWidth, kHeight);
        plate.insert(plate.end(), {"!", "key.sink_0"});
        std::vector<std::string> matteBranch = RawSource(matte, width, height);
        if (scale) {
            const std::vector<std::string> scaled = ScaledToThePlate();
            matteBranch.insert(matteBranch.end(), scaled.begin(), scaled.end());
        }
        matteBranch.insert(matteBranch.end(), {"!", "key.sink_1"});
        return Launch({mixer, plate, matteBranch});
    }

    // Keys the plate by the raw clip `matte` through the mixer and expects the frames zqhost keys
    // from the plate and `zqhostMatte`, the same matte as the mixer's second pad took it.
    void ExpectKeyedAsZqhost(const KeySetting& setting, const std::string& matte, std::int32_t width,
                             std::int32_t height, bool scale, const std::string& zqhostMatte) {
        SCOPED_TRACE(setting.name());
        const std::string output = "gst-" + setting.name() + ".bgra";
        const ProcessResult keyed = MixerKeyed(setting, matte, width, height, output, scale);
        ASSERT_EQ(keyed.exitCode, 0) << keyed.output;
        // The plug-in reports every fault it meets on standard error.
        ASSERT_EQ(keyed.output.find("zadir_ozere_zod:"), std::string::npos) << keyed.output;
        const std::string reference = "zqhost-" + setting.name() + "%03d.png";
        const ProcessResult rendered =
            zqtest::ZqhostRender(folder_ / "plate%03d.png", folder_ / zqhostMatte, folder_ / reference, setting,
                                 kFrames, folder_ / "zqhost.log");
        ASSERT_EQ(rendered.exitCode, 0) << rendered.output;

        const std::vector<BgraFrame> frames = ReadRawFrames(folder_ / output, kWidth, kHeight);
        const std::vector<BgraFrame> expected = zqtest::ReadPngFrames(folder_ / reference, 1, kFrames);
        ASSERT_EQ(frames.size(), expected.size());
        for (int f = 0; f < kFrames; ++f) {
            EXPECT_EQ(zqtest::FirstDifference(frames[f], expected[f]), "") << "frame " << f + 1;
        }
        // The element did key: some alpha differs from the plate's.
        EXPECT_NE(zqtest::FirstDifference(frames[0], zqtest::ReadPng(folder_ / "plate001.png")), "");
    }

    zqtest::TempFolder folder_;
};

TEST_F(GstreamerMixer, KeyedFramesEqualZqhostRenderForBothMethodsPlainAndReversed) {
    WriteClip("plate", kWidth, kHeight, 0);
    WriteClip("matte", kWidth, kHeight, 1000);
    for (const KeySetting& setting : zqtest::kEverySetting) {
        ExpectKeyedAsZqhost(setting, "matte", kWidth, kHeight, false, "matte%03d.png");
    }
}

// A matte of another size does not reach the plug-in unscaled; scaled to the plate's size first,
// it keys as zqhost keys the scaled matte.
TEST_F(GstreamerMixer, AMatteOfAnotherSizeIsScaledToThePlatesFirst) {
    constexpr std::int32_t kMatteWidth = 40;
    constexpr std::int32_t kMatteHeight = 20;
    WriteClip("plate", kWidth, kHeight, 0);
    WriteClip("small", kMatteWidth, kMatteHeight, 2000);
    const KeySetting setting{"luma", false};

    const ProcessResult unscaled = MixerKeyed(setting, "small", kMatteWidth, kMatteHeight, "unscaled.bgra", false);
    EXPECT_NE(unscaled.exitCode, 0) << unscaled.output;
    EXPECT_NE(unscaled.output.find("not-negotiated"), std::string::npos) << unscaled.output;

    // The matte as the scaler hands it over, as PNG frames for zqhost.
    std::vector<std::string> scaler = RawSource("small", kMatteWidth, kMatteHeight);
    const std::vector<std::string> scaled = ScaledToThePlate();
    scaler.insert(scaler.end(), scaled.begin(), scaled.end());
    scaler.insert(scaler.end(), {"!", "filesink", "location=" + (folder_ / "scaled.bgra")});
    const ProcessResult scaling = Launch({scaler});
    ASSERT_EQ(scaling.exitCode, 0) << scaling.output;
    const std::vector<BgraFrame> scaledFrames = ReadRawFrames(folder_ / "scaled.bgra", kWidth, kHeight);
    ASSERT_EQ(scaledFrames.size(), static_cast<std::size_t>(kFrames));
    for (int f = 1; f <= kFrames; ++f) {
        zqtest::WritePng(zqtest::FramePath(folder_ / "scaled%03d.png", f), scaledFrames[f - 1]);
    }
    ExpectKeyedAsZqhost(setting, "small", kMatteWidth, kMatteHeight, true, "scaled%03d.png");
}

// The movie pipeline of docs/editors.md: QuickTime movies decoded by decodebin, which needs
// GStreamer's libav decoders (gstreamer1.0-libav), keyed into PNG files. The movies are
// QuickTime Animation with alpha, lossless, so the frames the mixer takes are the PNG frames
// zqhost keys.
TEST_F(GstreamerMixer, TheDocumentedMoviePipelineKeysQuickTimeMovies) {
    if (!zqtest::IsInstalled(zqtest::FfmpegPath())) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh)";
    WriteClip("plate", kWidth, kHeight, 0);
    WriteClip("matte", kWidth, kHeight, 1000);
    for (const char* clip : {"plate", "matte"}) {
        const std::vector<std::string> argv = {zqtest::FfmpegPath(),
                                               "-v",
                                               "error",
                                               "-framerate",
                                               "25",
                                               "-start_number",
                                               "1",
                                               "-i",
                                               folder_ / (std::string(clip) + "%03d.png"),
                                               "-c:v",
                                               "qtrle",
                                               "-pix_fmt",
                                               "argb",
                                               folder_ / (std::string(clip) + ".mov")};
        const ProcessResult encoded = zqtest::RunProgram(argv, {}, {}, folder_ / "ffmpeg.log");
        ASSERT_EQ(encoded.exitCode, 0) << encoded.output;
    }
    const KeySetting setting{"luma", true};
    const std::string size = "width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight);
    const ProcessResult keyed =
        Launch({{kElement, "name=key", "method=luma", "reverse=true", "!", "videoconvert", "!", "pngenc", "!",
                 "multifilesink", "location=" + (folder_ / "keyed%04d.png")},
                {"filesrc", "location=" + (folder_ / "plate.mov"), "!", "decodebin", "!", "videoconvert", "!",
                 "video/x-raw,format=BGRA", "!", "key.sink_0"},
                {"filesrc", "location=" + (folder_ / "matte.mov"), "!", "decodebin", "!", "videoconvert", "!",
                 "videoscale", "!", "video/x-raw,format=BGRA," + size + ",pixel-aspect-ratio=1/1", "!", "key.sink_1"}});
    ASSERT_EQ(keyed.exitCode, 0) << "(decodebin needs gstreamer1.0-libav for QuickTime movies)\n" << keyed.output;
    ASSERT_EQ(keyed.output.find("zadir_ozere_zod:"), std::string::npos) << keyed.output;

    const ProcessResult rendered =
        zqtest::ZqhostRender(folder_ / "plate%03d.png", folder_ / "matte%03d.png", folder_ / "zqhost%03d.png", setting,
                             kFrames, folder_ / "zqhost.log");
    ASSERT_EQ(rendered.exitCode, 0) << rendered.output;
    const std::vector<BgraFrame> frames = zqtest::ReadPngFrames(folder_ / "keyed%04d.png", 0, kFrames);
    const std::vector<BgraFrame> expected = zqtest::ReadPngFrames(folder_ / "zqhost%03d.png", 1, kFrames);
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(zqtest::FirstDifference(frames[f], expected[f]), "") << "frame " << f + 1;
    }
    EXPECT_NE(zqtest::FirstDifference(frames[0], zqtest::ReadPng(folder_ / "plate001.png")), "");
}

}  // namespace
