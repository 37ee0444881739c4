// Movies zqhost writes, checked with ffmpeg, which did not write them: colours described on
// every frame and read back as written, lossless codecs exact at 8 and 16 bits both ways, the
// same bytes from the same render in every container, and an interlaced plate's fields kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

std::string FrameName(const std::string& stem, int frame) {
    char name[96];
    std::snprintf(name, sizeof name, "%s.%04d.png", stem.c_str(), frame);
    return name;
}

class ZqhostMovieOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        ffmpeg_ = zqtest::FindOnPath("ffmpeg").value_or("");
        ffprobe_ = zqtest::FindOnPath("ffprobe").value_or("");
        if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
    std::string At(const std::string& name) const { return folder_ / name; }
    void Ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
        const auto made = zqtest::RunProgram(ffmpeg_, args, folder_.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // ffprobe's `entries` of the first video stream, its first frame's when `entries` names
    // frame fields; values joined by commas.
    std::string Probe(const std::string& file, const std::string& entries) {
        const auto probed = zqtest::RunProgram(ffprobe_,
                                               {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                                                "-show_entries", entries, "-of", "csv=p=0", file},
                                               folder_.path());
        EXPECT_EQ(probed.exitCode, 0) << probed.err;
        std::string out = probed.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
        return out;
    }
    // A strict decode of the whole file by ffmpeg: nothing may be said.
    void ExpectCleanDecode(const std::string& file) {
        const auto decoded = zqtest::RunProgram(ffmpeg_, {"-v", "error", "-i", file, "-f", "null", "-"}, folder_.path());
        EXPECT_EQ(decoded.exitCode, 0) << file;
        EXPECT_EQ(decoded.err, "") << file;
    }
    // Every frame of `file` as ffmpeg decodes it, in `pixelFormat`, one after another.
    std::vector<char> Decoded(const std::string& file, const std::string& pixelFormat) {
        const std::string raw = file + "." + pixelFormat + ".raw";
        Ffmpeg({"-i", file, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", pixelFormat, raw});
        return zqtest::FileBytes(raw);
    }
    zqtest::ProgramResult Render(std::vector<std::string> args) {
        args.insert(args.begin(), "render");
        return zqtest::RunZqhost(args, folder_.path());
    }
    void WriteWhite(const std::string& name, int width, int height) {
        zqtest::Image8 white = zqtest::MakeImage8(width, height);
        std::fill(white.samples.begin(), white.samples.end(), 255);
        zqtest::WriteImage(At(name), white);
    }

    zqtest::ScratchFolder folder_;
    std::string ffmpeg_;
    std::string ffprobe_;
};

// Saturated, smooth colours, where the BT.601 and BT.709 matrices differ most (by up to 36/255),
// opaque: every 8 pixels the hue turns, rows darken downwards.
zqtest::Image8 SaturatedFrame(int width, int height, int frame) {
    zqtest::Image8 image = zqtest::MakeImage8(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double hue = std::fmod((x + 4 * frame) / 64.0, 1.0) * 6;
            const double shade = 1.0 - 0.6 * y / height;
            const int sector = static_cast<int>(hue);
            const double rise = hue - sector;
            double rgb[3] = {0, 0, 0};
            const double ramps[6][3] = {{1, rise, 0},     {1 - rise, 1, 0}, {0, 1, rise},
                                        {0, 1 - rise, 1}, {rise, 0, 1},     {1, 0, 1 - rise}};
            for (int c = 0; c < 3; ++c) rgb[c] = ramps[sector % 6][c];
            for (int c = 0; c < 3; ++c) image.at(x, y, c) = static_cast<std::uint8_t>(std::lround(255 * shade * rgb[c]));
            image.at(x, y, 3) = 255;
        }
    }
    return image;
}

// The largest difference between the R, G, B samples of two RGBA 8-bit frames, in levels.
int WorstColourDifference(const std::vector<char>& got, const zqtest::Image8& want, std::size_t frameOffset) {
    int worst = 0;
    const std::size_t pixels = static_cast<std::size_t>(want.width) * want.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) {
            const int g = static_cast<std::uint8_t>(got[frameOffset + i * 4 + c]);
            worst = std::max(worst, std::abs(g - int(want.samples[i * 4 + c])));
        }
    }
    return worst;
}

// zqhost's ProRes at SD and HD: every frame says BT.709 limited range in its header, and both
// ffmpeg and zqhost read the colours back as written, within ProRes's own loss. Below 720 rows an
// undescribed frame would be read as BT.601, 36 levels off on these colours.
TEST_F(ZqhostMovieOutputs, ProResFramesDescribeTheirColoursAndReadBackAsWritten) {
    struct Size {
        int width, height;
    };
    constexpr int kFrames = 2;
    for (const Size size : {Size{640, 360}, Size{1920, 1080}}) {
        const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
        SCOPED_TRACE(tag);
        std::vector<zqtest::Image8> frames;
        for (int frame = 1; frame <= kFrames; ++frame) {
            frames.push_back(SaturatedFrame(size.width, size.height, frame));
            zqtest::WriteImage(At(FrameName("src" + tag, frame)), frames.back());
        }
        WriteWhite("white" + tag + ".png", size.width, size.height);
        const std::string movie = At("keyed" + tag + ".mov");
        const auto rendered = Render({At("src" + tag + ".%04d.png"), "--matte", At("white" + tag + ".png"), "-o", movie});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        ExpectCleanDecode(movie);
        EXPECT_EQ(Probe(movie, "frame=color_space,color_primaries,color_transfer,color_range"), "tv,bt709,bt709,bt709");
        EXPECT_EQ(Probe(movie, "stream=color_space,color_primaries,color_transfer,color_range"),
                  "tv,bt709,bt709,bt709");
        const std::vector<char> byFfmpeg = Decoded(movie, "rgba");
        const std::size_t frameBytes = static_cast<std::size_t>(size.width) * size.height * 4;
        ASSERT_EQ(byFfmpeg.size(), kFrames * frameBytes);
        const auto back = Render({movie, "--matte", At("white" + tag + ".png"), "-o", At("back" + tag + ".%04d.png")});
        ASSERT_EQ(back.exitCode, 0) << back.err;
        for (int frame = 1; frame <= kFrames; ++frame) {
            const zqtest::Image8& want = frames[frame - 1];
            EXPECT_LE(WorstColourDifference(byFfmpeg, want, (frame - 1) * frameBytes), 3) << "ffmpeg, frame " << frame;
            const auto byZqhost = zqtest::ReadImage8(At(FrameName("back" + tag, frame)));
            ASSERT_TRUE(byZqhost);
            const std::vector<char> bytes(byZqhost->samples.begin(), byZqhost->samples.end());
            EXPECT_LE(WorstColourDifference(bytes, want, 0), 3) << "zqhost, frame " << frame;
        }
    }
}

// A ProRes movie whose frame headers declare no matrix but whose MOV says BT.709 (as ffmpeg
// writes one given -colorspace, and as zqhost's own movies were) is read by the MOV's matrix.
TEST_F(ZqhostMovieOutputs, AFrameWithoutAMatrixIsReadByItsContainersMatrix) {
    const zqtest::Image8 plate = SaturatedFrame(640, 360, 0);
    zqtest::WriteImage(At("plate.png"), plate);
    WriteWhite("white.png", 640, 360);
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-i", At("plate.png"), "-vf", "scale=out_color_matrix=bt709:out_range=tv",
                                    "-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le",
                                    "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                    "-color_range", "tv", At("tagged.mov")}));
    // ffprobe shows the decoder's view; the MOV's `colr` box says BT.709 (nclc 1, 1, 1).
    ASSERT_EQ(Probe(At("tagged.mov"), "frame=color_space"), "unknown");
    const auto read = Render({At("tagged.mov"), "--matte", At("white.png"), "-o", At("read.%04d.png")});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const auto got = zqtest::ReadImage8(At(FrameName("read", 1)));
    ASSERT_TRUE(got);
    EXPECT_LE(WorstColourDifference(std::vector<char>(got->samples.begin(), got->samples.end()), plate, 0), 3);
}

// The R, G, B, A samples at 16 bits (8-bit ones times 257) of frames decoded by ffmpeg in the
// stream's own pixel format `pixFmt`, so that no conversion of ffmpeg's stands between the
// stream and the test (libswscale's own widening of bgra to rgba64le is not exact).
std::vector<std::uint16_t> SamplesOf(const std::vector<char>& raw, const std::string& pixFmt, std::size_t pixels) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<std::uint8_t>(raw.at(at))); };
    struct Layout {
        const char* name;
        bool planar;
        int bytesPerSample;
        bool bigEndian;
        int at[4];  // where R, G, B, A lie: the plane, or the sample within a pixel
    };
    const Layout layouts[] = {
        {"gbrap16le", true, 2, false, {2, 0, 1, 3}}, {"gbrap", true, 1, false, {2, 0, 1, 3}},
        {"rgba64be", false, 2, true, {0, 1, 2, 3}},  {"rgba", false, 1, false, {0, 1, 2, 3}},
        {"bgra", false, 1, false, {2, 1, 0, 3}},     {"argb", false, 1, false, {1, 2, 3, 0}},
    };
    const Layout* layout = nullptr;
    for (const Layout& candidate : layouts) {
        if (pixFmt == candidate.name) layout = &candidate;
    }
    if (layout == nullptr) {
        ADD_FAILURE() << "no layout for " << pixFmt;
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(layout->bytesPerSample);
    const std::size_t frameBytes = pixels * 4 * size;
    std::vector<std::uint16_t> samples;
    for (std::size_t frame = 0; frame + frameBytes <= raw.size(); frame += frameBytes) {
        for (std::size_t i = 0; i < pixels; ++i) {
            for (int c = 0; c < 4; ++c) {
                const std::size_t place = static_cast<std::size_t>(layout->at[c]);
                const std::size_t at = frame + (layout->planar ? place * pixels + i : i * 4 + place) * size;
                unsigned value = byte(at) * 257;
                if (size == 2) value = layout->bigEndian ? byte(at) << 8 | byte(at + 1) : byte(at) | byte(at + 1) << 8;
                samples.push_back(static_cast<std::uint16_t>(value));
            }
        }
    }
    return samples;
}

struct LosslessCase {
    const char* file;
    const char* codec;     // --codec, or "" for the container's own
    const char* pixFmt;    // what ffprobe says the stream holds
    bool keepsSixteenBits; // else an 8-bit codec: 16-bit frames arrive rounded to 8 bits
};

// Random samples, alpha included, through every lossless codec and container, from 16-bit and
// 8-bit plates: ffmpeg's decode of the movie is the plate exactly (or, for an 8-bit codec and a
// 16-bit plate, each sample at its nearest 8-bit level), and zqhost reads its movie back exactly.
TEST_F(ZqhostMovieOutputs, LosslessCodecsKeepEverySampleAtEightAndSixteenBits) {
    constexpr int kWidth = 64, kHeight = 48, kFrames = 2;
    constexpr std::size_t kSamples = std::size_t{kWidth} * kHeight * 4;
    zqtest::ByteStream bytes(2027);
    std::vector<zqtest::Image16> deep;
    std::vector<zqtest::Image8> shallow;
    for (int frame = 1; frame <= kFrames; ++frame) {
        zqtest::Image16 image16;
        image16.width = kWidth;
        image16.height = kHeight;
        image16.samples.resize(kSamples);
        for (auto& sample : image16.samples) sample = static_cast<std::uint16_t>(bytes.Next() << 8 | bytes.Next());
        zqtest::WriteImage(At(FrameName("deep", frame)), image16);
        deep.push_back(image16);
        zqtest::Image8 image8 = zqtest::MakeImage8(kWidth, kHeight);
        for (auto& sample : image8.samples) sample = bytes.Next();
        zqtest::WriteImage(At(FrameName("shallow", frame)), image8);
        shallow.push_back(image8);
    }
    WriteWhite("white.png", kWidth, kHeight);
    const std::vector<LosslessCase> cases{
        {"ffv1.mkv", "", "gbrap16le", true},   {"ffv1.avi", "", "gbrap16le", true},
        {"png.mov", "png", "rgba64be", true},  {"png.mkv", "png", "rgba64be", true},
        {"qtrle.mov", "qtrle", "argb", false}, {"utvideo.mov", "utvideo", "gbrap", false},
        {"utvideo.mkv", "utvideo", "gbrap", false}, {"utvideo.avi", "utvideo", "gbrap", false},
    };
    for (const bool sixteen : {true, false}) {
        const std::string plate = sixteen ? "deep" : "shallow";
        for (const auto& output : cases) {
            SCOPED_TRACE(plate + " into " + output.file);
            const std::string movie = At(plate + "-" + output.file);
            std::vector<std::string> args{At(plate + ".%04d.png"), "--matte", At("white.png"), "-o", movie};
            if (output.codec[0] != '\0') args.insert(args.end(), {"--codec", output.codec});
            const auto rendered = Render(args);
            ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
            ExpectCleanDecode(movie);
            const bool deepStream = sixteen && output.keepsSixteenBits;
            const std::string pixFmt = deepStream || !output.keepsSixteenBits ? output.pixFmt
                                       : std::string(output.pixFmt) == "rgba64be"  ? "rgba"
                                                                                   : "bgra";
            EXPECT_EQ(Probe(movie, "stream=pix_fmt"), pixFmt);
            const std::vector<std::uint16_t> decoded = SamplesOf(Decoded(movie, pixFmt), pixFmt, kSamples / 4);
            ASSERT_EQ(decoded.size(), kFrames * kSamples);
            std::size_t wrong = 0;
            for (int frame = 0; frame < kFrames; ++frame) {
                for (std::size_t i = 0; i < kSamples; ++i) {
                    unsigned want = sixteen ? deep[frame].samples[i] : shallow[frame].samples[i] * 257u;
                    if (sixteen && !output.keepsSixteenBits) want = (want * 255 + 32767) / 65535 * 257;
                    wrong += decoded[frame * kSamples + i] != want;
                }
            }
            EXPECT_EQ(wrong, 0u) << "samples differing from the plate's";
            // zqhost reads its movie back: the plate's samples, or their 8-bit levels.
            const auto back = Render({movie, "--matte", At("white.png"), "-o", At(plate + "-back.%04d.png")});
            ASSERT_EQ(back.exitCode, 0) << back.err;
            for (int frame = 1; frame <= kFrames; ++frame) {
                if (deepStream) {
                    const auto got = zqtest::ReadImage16(At(FrameName(plate + "-back", frame)));
                    ASSERT_TRUE(got);
                    EXPECT_EQ(got->samples, deep[frame - 1].samples) << "read back, frame " << frame;
                } else if (!sixteen) {
                    const auto got = zqtest::ReadImage8(At(FrameName(plate + "-back", frame)));
                    ASSERT_TRUE(got);
                    EXPECT_EQ(got->samples, shallow[frame - 1].samples) << "read back, frame " << frame;
                }
            }
        }
    }
}

// The same render twice, and on another number of jobs, gives the same bytes in every container
// (Matroska and WebM would otherwise carry random ids). The plate's FLAC audio goes along where
// the container takes it (Matroska, AVI) and is left out where it does not (MOV, WebM), rather
// than failing the render.
TEST_F(ZqhostMovieOutputs, TheSameRenderGivesTheSameBytesInEveryContainer) {
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=0.2", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=0.2", "-c:v", "ffv1", "-c:a",
                                    "flac", At("plate.mkv")}));
    WriteWhite("white.png", 96, 64);
    for (const char* file : {"out.mkv", "out.webm", "out.mov", "out.avi"}) {
        SCOPED_TRACE(file);
        std::vector<std::vector<char>> runs;
        for (const char* jobs : {"1", "3", "3"}) {
            const std::string movie = At(std::string(jobs) + "-" + std::to_string(runs.size()) + "-" + file);
            const auto rendered = Render({At("plate.mkv"), "--matte", At("white.png"), "-o", movie, "--jobs", jobs});
            ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
            ExpectCleanDecode(movie);
            runs.push_back(zqtest::FileBytes(movie));
        }
        const std::string movie = At(std::string("1-0-") + file);
        const auto audio = zqtest::RunProgram(
            ffprobe_, {"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0", movie},
            folder_.path());
        const bool takesFlac = std::string(file) == "out.mkv";
        EXPECT_EQ(audio.out, takesFlac ? "flac\n" : "");
        EXPECT_EQ(runs[0], runs[1]) << "one job and three";
        EXPECT_EQ(runs[1], runs[2]) << "twice alike";
    }
}

// An interlaced, top-field-first plate gives movies that say so: the stream's field order, and
// ProRes frames coded and marked as two fields.
TEST_F(ZqhostMovieOutputs, AnInterlacedPlatesFieldOrderIsKept) {
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=0.2", "-c:v", "mpeg2video",
                                    "-flags", "+ildct+ilme", "-top", "1", "-q:v", "2", At("interlaced.mkv")}));
    ASSERT_EQ(Probe(At("interlaced.mkv"), "stream=field_order"), "tt");
    WriteWhite("white.png", 320, 240);
    struct FieldCase {
        const char* file;
        const char* codec;
        const char* frameFlags;  // interlaced_frame,top_field_first of the first frame decoded
    };
    for (const FieldCase output : {FieldCase{"prores.mov", "", "1,1"}, FieldCase{"prores.mkv", "prores", "1,1"},
                                   FieldCase{"ffv1.mkv", "", "1,1"}, FieldCase{"qtrle.mov", "qtrle", "0,0"},
                                   FieldCase{"utvideo.mkv", "utvideo", "0,0"}}) {
        SCOPED_TRACE(output.file);
        std::vector<std::string> args{At("interlaced.mkv"), "--matte", At("white.png"), "-o", At(output.file)};
        if (output.codec[0] != '\0') args.insert(args.end(), {"--codec", output.codec});
        const auto rendered = Render(args);
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        ExpectCleanDecode(At(output.file));
        EXPECT_EQ(Probe(At(output.file), "stream=field_order"), "tt");
        EXPECT_EQ(Probe(At(output.file), "frame=interlaced_frame,top_field_first"), output.frameFlags);
    }
    // A progressive plate's movie says progressive.
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=0.2", "-c:v", "ffv1", At("progressive.mkv")}));
    ASSERT_EQ(Render({At("progressive.mkv"), "--matte", At("white.png"), "-o", At("progressive.mov")}).exitCode, 0);
    EXPECT_EQ(Probe(At("progressive.mov"), "stream=field_order"), "progressive");
    EXPECT_EQ(Probe(At("progressive.mov"), "frame=interlaced_frame"), "0");
}

}  // namespace
