// Movies in and out: plates in the codecs and containers the ffmpeg program writes, each read
// and keyed within its codec's precision; movies written and read back; an interrupted or failed
// movie render leaves nothing; a chunk of a long movie keyed alike to the same frames of a whole
// run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../movie_test_support.h"
#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 3;

using zqtest::FrameName;

// Smooth colours (so that 4:2:0 chroma keeps them), different in every frame, with alpha from
// 0.2 to 1 across the frame.
zqtest::Image8 GradientFrame(int frame) {
    zqtest::Image8 image;
    image.width = kWidth;
    image.height = kHeight;
    image.samples.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double u = x / double(kWidth - 1), v = y / double(kHeight - 1);
            image.at(x, y, 0) = static_cast<std::uint8_t>(255 * (0.1 + 0.8 * u));
            image.at(x, y, 1) = static_cast<std::uint8_t>(255 * (0.9 - 0.7 * v));
            image.at(x, y, 2) = static_cast<std::uint8_t>(255 * (0.2 + 0.6 * (u + v) / 2 + 0.05 * frame));
            image.at(x, y, 3) = static_cast<std::uint8_t>(255 * (0.2 + 0.8 * u));
        }
    }
    return image;
}

class ZqhostMovies : public zqtest::MovieTest {
protected:
    // ffprobe's `entries` of the streams `streams` selects, every frame counted, one line a stream.
    std::string CountedProbe(const std::string& file, const std::string& entries, const std::string& streams = "v:0") {
        return Probe(file, entries, {"-count_frames"}, streams);
    }
    void WriteSource() {
        for (int frame = 1; frame <= kFrames; ++frame)
            zqtest::WriteImage(At(FrameName("src", frame)), GradientFrame(frame));
        WriteWhite("white.png", kWidth, kHeight);
    }
    // Every sample of `got` within `tolerance` (0..1) of `want`'s.
    static void ExpectNear(const zqtest::ImageF& got, const zqtest::ImageF& want, double tolerance, bool alpha,
                           const std::string& what) {
        ASSERT_EQ(got.width, want.width) << what;
        ASSERT_EQ(got.height, want.height) << what;
        double worst = 0;
        for (int y = 0; y < want.height; ++y) {
            for (int x = 0; x < want.width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    const double expected = c == 3 && !alpha ? 1.0 : want.at(x, y, c);
                    worst = std::max(worst, std::abs(double(got.at(x, y, c)) - expected));
                }
            }
        }
        EXPECT_LE(worst, tolerance) << what << ": worst difference " << worst * 255 << "/255";
    }
};

struct PlateCase {
    const char* name;
    const char* file;
    std::vector<std::string> encode;  // ffmpeg's options between the input and the file
    bool alpha;
    double tolerance;  // of the keyed samples, 0..1
};

// A matte of opaque white keys nothing away: the keyed frames are the plate's frames as read,
// alpha included, within what the codec keeps of them.
TEST_F(ZqhostMovies, PlatesOfEveryCodecAreReadWithTheirAlphaAndColours) {
    WriteSource();
    const double level = 1.0 / 255;
    const std::vector<PlateCase> cases{
        {"qtrle", "qtrle.mov", {"-c:v", "qtrle", "-pix_fmt", "argb"}, true, 0.5 * level},
        {"PNG in MOV", "png.mov", {"-c:v", "png", "-pix_fmt", "rgba"}, true, 0.5 * level},
        // ffmpeg's own widening to 16 bits and to planar RGB rounds by up to a level.
        {"PNG in MOV, 16-bit", "png16.mov", {"-c:v", "png", "-pix_fmt", "rgba64be"}, true, 1.5 * level},
        {"FFV1 BGRA", "ffv1.mkv", {"-c:v", "ffv1", "-pix_fmt", "bgra"}, true, 0.5 * level},
        {"Ut Video GBRAP", "utvideo.avi", {"-c:v", "utvideo", "-pix_fmt", "gbrap"}, true, 1.5 * level},
        // Untagged and below 720 rows: taken as BT.601 limited range, as ffmpeg converts by default.
        {"ProRes 4444, untagged",
         "prores601.mov",
         {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"},
         true,
         2.5 * level},
        {"FFV1 YUV 4:4:4 10-bit with alpha, BT.709 limited",
         "ffv1yuva10.mkv",
         {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuva444p10le", "-c:v", "ffv1", "-pix_fmt",
          "yuva444p10le", "-colorspace", "bt709", "-color_range", "tv"},
         true,
         1.5 * level},
        {"FFV1 YUV 4:4:4 8-bit, BT.709 full range",
         "ffv1full.mkv",
         {"-vf", "scale=out_color_matrix=bt709:out_range=pc,format=yuv444p", "-c:v", "ffv1", "-pix_fmt", "yuv444p",
          "-colorspace", "bt709", "-color_range", "pc"},
         false,
         1.5 * level},
        {"FFV1 YUV 4:4:4 8-bit, BT.601 limited range",
         "ffv1limited.mkv",
         {"-vf", "scale=out_color_matrix=bt601:out_range=tv,format=yuv444p", "-c:v", "ffv1", "-pix_fmt", "yuv444p",
          "-colorspace", "smpte170m", "-color_range", "tv"},
         false,
         2.5 * level},
        {"VP9 with alpha, lossless",
         "vp9.webm",
         {"-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "yuva420p"},
         true,
         3.5 * level},
    };
    for (const auto& plate : cases) {
        SCOPED_TRACE(plate.name);
        ASSERT_NO_FATAL_FAILURE(EncodeSequence("src.%04d.png", plate.encode, plate.file));
        const std::string stem = std::string("keyed-") + plate.file;
        const auto result = Render({At(plate.file), "--matte", At("white.png"), "-o", At(stem + ".%04d.png")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_FALSE(fs::exists(At(FrameName(stem, kFrames + 1))));
        for (int frame = 1; frame <= kFrames; ++frame) {
            const auto want = zqtest::ReadImageF(At(FrameName("src", frame)));
            const auto got = zqtest::ReadImageF(At(FrameName(stem, frame)));
            ASSERT_TRUE(want && got);
            ExpectNear(*got, *want, plate.tolerance, plate.alpha, "frame " + std::to_string(frame));
        }
    }
}

struct OutputCase {
    const char* file;
    std::vector<std::string> options;
    const char* codec;
    const char* pixelFormat;
    bool lossless;
};

// What ffprobe sees of each movie written, and, for lossless codecs, the keyed frames exactly as
// a sequence output has them.
TEST_F(ZqhostMovies, MoviesAreWrittenWithAlphaInTheirContainersCodec) {
    WriteSource();
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-framerate", "30000/1001", "-start_number", "1", "-i", At("src.%04d.png"), "-c:v",
                                    "png", "-pix_fmt", "rgba", At("plate.mov")}));
    ASSERT_EQ(Render({At("plate.mov"), "--matte", At("white.png"), "-o", At("keyed.%04d.png")}).exitCode, 0);
    const std::vector<OutputCase> cases{
        {"out.mov", {}, "prores,yuva444p12le", "", false},  // ffprobe names ProRes 4444's decoder format
        {"out.mkv", {}, "ffv1", "bgra", true},
        {"out.webm", {}, "vp9", "yuv420p", false},  // the alpha plane rides beside, in block additions
        {"qtrle.mov", {"--codec", "qtrle"}, "qtrle", "argb", true},
        {"png.mov", {"--codec", "png"}, "png", "rgba", true},
    };
    for (const auto& output : cases) {
        SCOPED_TRACE(output.file);
        std::vector<std::string> args{At("plate.mov"), "--matte", At("white.png"), "-o", At(output.file),
                                      "--jobs",        "3"};
        args.insert(args.end(), output.options.begin(), output.options.end());
        const auto result = Render(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::string expected =
            std::string(output.codec) + (output.pixelFormat[0] ? "," : "") + output.pixelFormat;
        EXPECT_EQ(CountedProbe(At(output.file), "stream=codec_name,pix_fmt"), expected);
        EXPECT_EQ(CountedProbe(At(output.file), "stream=nb_read_frames"), std::to_string(kFrames));
        EXPECT_EQ(CountedProbe(At(output.file), "stream=r_frame_rate"), "30000/1001");
        if (!output.lossless) continue;
        const std::string back = std::string("back-") + output.file;
        ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-i", At(output.file), "-pix_fmt", "rgba", "-fps_mode", "passthrough",
                                        "-start_number", "1", At(back + ".%04d.png")}));
        for (int frame = 1; frame <= kFrames; ++frame) {
            const auto want = zqtest::ReadImage8(At(FrameName("keyed", frame)));
            const auto got = zqtest::ReadImage8(At(FrameName(back, frame)));
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->samples, want->samples) << "frame " << frame;
        }
    }
    // ProRes, though lossy, gives the same bytes whatever the number of jobs and encoder threads.
    ASSERT_EQ(Render({At("plate.mov"), "--matte", At("white.png"), "-o", At("one-job.mov"), "--jobs", "1"}).exitCode,
              0);
    EXPECT_EQ(zqtest::FileBytes(At("one-job.mov")), zqtest::FileBytes(At("out.mov")));
    // The VP9 movie keeps its alpha: libvpx decodes it.
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-c:v", "libvpx-vp9", "-i", At("out.webm"), "-frames:v", "1", "-pix_fmt", "rgba", At("vp9back.png")}));
    const auto vp9 = zqtest::ReadImageF(At("vp9back.png"));
    const auto first = zqtest::ReadImageF(At(FrameName("src", 1)));
    ASSERT_TRUE(vp9 && first);
    EXPECT_NEAR(vp9->at(0, 10, 3), first->at(0, 10, 3), 4.0 / 255);
    EXPECT_NEAR(vp9->at(kWidth - 1, 10, 3), first->at(kWidth - 1, 10, 3), 4.0 / 255);
}

// A sequence plate has no rate of its own: 25 fps, or --fps.
TEST_F(ZqhostMovies, ASequencePlateGetsTheRateAsked) {
    WriteSource();
    ASSERT_EQ(Render({At("src.%04d.png"), "--matte", At("white.png"), "-o", At("default.mkv")}).exitCode, 0);
    EXPECT_EQ(CountedProbe(At("default.mkv"), "stream=r_frame_rate"), "25/1");
    ASSERT_EQ(
        Render({At("src.%04d.png"), "--matte", At("white.png"), "-o", At("ntsc.mov"), "--fps", "24000/1001"}).exitCode,
        0);
    EXPECT_EQ(CountedProbe(At("ntsc.mov"), "stream=r_frame_rate"), "24000/1001");
    EXPECT_EQ(CountedProbe(At("ntsc.mov"), "stream=nb_read_frames"), std::to_string(kFrames));
}

// A movie OUTPUT's name is written as every OUTPUT is, "%%" for a "%" of the name: a folder with a
// "%" in its name takes a movie as it takes a sequence.
TEST_F(ZqhostMovies, AMovieNameWritesPercentAsEveryOutputNameDoes) {
    WriteSource();
    fs::create_directory(At("50% off"));
    ASSERT_EQ(Render({At("src.%04d.png"), "--matte", At("white.png"), "-o", At("50%% off/keyed.mkv")}).exitCode, 0);
    EXPECT_EQ(CountedProbe(At("50% off/keyed.mkv"), "stream=nb_read_frames"), std::to_string(kFrames));
}

struct AudioCase {
    const char* file;
    std::vector<std::string> options;
    bool audioKept;
};

// A plate's AAC audio is copied unchanged into a movie output for the span of the frames rendered
// (frames 11-35 at 25 fps: one second of the plate's two), or dropped by
// --no-audio or by a container that cannot hold AAC (WebM). AVI, which counts frames, gets one
// frame a tick with or without audio beside it.
TEST_F(ZqhostMovies, APlatesAudioIsCopiedForTheSpanRenderedWhereTheContainerHoldsIt) {
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:r=25:d=2", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "qtrle", "-c:a", "aac",
                                    "-shortest", At("plate.mov")}));
    WriteWhite("white.png", 32, 24);
    const std::vector<AudioCase> cases{
        {"audio.mov", {}, true},
        {"silent.mov", {"--no-audio"}, false},
        {"audio.mkv", {}, true},
        {"dropped.webm", {}, false},
        {"ffv1.avi", {}, true},
        {"png.avi", {"--codec", "png"}, true},
        {"silent.avi", {"--no-audio"}, false},
    };
    for (const auto& output : cases) {
        SCOPED_TRACE(output.file);
        std::vector<std::string> args{At("plate.mov"), "--matte",  At("white.png"), "-o",
                                      At(output.file), "--frames", "11-35"};
        args.insert(args.end(), output.options.begin(), output.options.end());
        const auto result = Render(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(CountedProbe(At(output.file), "stream=nb_read_frames"), "25");
        EXPECT_EQ(CountedProbe(At(output.file), "stream=r_frame_rate,avg_frame_rate"), "25/1,25/1");
        const std::string audio = CountedProbe(At(output.file), "stream=codec_name,sample_rate", "a");
        if (!output.audioKept) {
            EXPECT_EQ(audio, "");
            continue;
        }
        EXPECT_EQ(audio, "aac,48000");
        // In whole packets of 1024 samples: one more for the encoder's priming, one for the ends.
        const double seconds = std::stod(CountedProbe(At(output.file), "stream=nb_read_frames", "a:0")) * 1024 / 48000;
        EXPECT_NEAR(seconds, 1.0, 2 * 1024.0 / 48000);
    }
}

// A movie render stopped by a signal, or failing part-way on several jobs, leaves no movie and
// no temporary, and an earlier movie of the name as it was.
TEST_F(ZqhostMovies, AnInterruptedOrFailedMovieRenderLeavesNothing) {
    zqtest::Image8 opaque = zqtest::MakeImage8(16, 12);
    for (auto& sample : opaque.samples) sample = 200;
    for (int frame = 1; frame <= 8; ++frame) zqtest::WriteImage(At(FrameName("p", frame)), opaque);
    zqtest::WriteImage(At("m.png"), opaque);
    ASSERT_NO_FATAL_FAILURE(EncodeSequence("p.%04d.png", {"-c:v", "ffv1"}, "plate.mkv"));
    std::ofstream(At("out.mov"), std::ios::binary) << "the previous movie";
    const std::vector<std::string> before = folder_.Entries();
    zqtest::ScratchFolder elsewhere;
    const std::string started = elsewhere / "frame 4 started";
    const auto stopWhenStarted = [&](int processId) {
        for (int wait = 0; wait < 2000 && !fs::exists(started); ++wait) usleep(10'000);
        kill(processId, SIGTERM);
    };
    const auto stopped = Render(
        {At("plate.mkv"), "--matte", At("m.png"), "-o", At("out.mov"), "--jobs", "2", "--module",
         ZQ_FAILING_MODULE_PATH},
        {{"ZQ_FAIL_FROM_TIME", "1000"}, {"ZQ_SLOW_FROM_TIME", "4"}, {"ZQ_SLOW_MARKER", started}}, stopWhenStarted);
    EXPECT_EQ(stopped.signal, SIGTERM) << stopped.err;
    EXPECT_EQ(folder_.Entries(), before);
    const auto failed = Render({At("plate.mkv"), "--matte", At("m.png"), "-o", At("out.mov"), "--jobs", "4", "--module",
                                ZQ_FAILING_MODULE_PATH},
                               {{"ZQ_FAIL_FROM_TIME", "3"}});
    EXPECT_EQ(failed.exitCode, 4) << failed.err;
    EXPECT_NE(failed.err.find("render of frame 3 returned error 1234"), std::string::npos) << failed.err;
    EXPECT_EQ(folder_.Entries(), before);
    const auto bytes = zqtest::FileBytes(At("out.mov"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the previous movie");
}

// Frames 200-210 of a 240-frame movie with key frames every 24 frames and B-frames, reached by a
// seek, are keyed exactly as a whole run on several jobs keys them.
TEST_F(ZqhostMovies, AChunkOfALongMovieMatchesTheWholeRun) {
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:r=24:d=10", "-c:v", "mpeg4", "-g", "24",
                                    "-bf", "2", "-q:v", "4", At("long.mp4")}));
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-f", "lavfi", "-i", "gradients=s=32x24:r=24:d=10", "-c:v", "ffv1", At("matte.mkv")}));
    const auto whole = Render(
        {At("long.mp4"), "--matte", At("matte.mkv"), "-o", At("whole.%04d.png"), "--method", "luma", "--jobs", "4"});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_TRUE(fs::exists(At(FrameName("whole", 240))));
    EXPECT_FALSE(fs::exists(At(FrameName("whole", 241))));
    const auto chunk = Render({At("long.mp4"), "--matte", At("matte.mkv"), "-o", At("chunk.%04d.png"), "--method",
                               "luma", "--frames", "200-210", "--jobs", "3"});
    ASSERT_EQ(chunk.exitCode, 0) << chunk.err;
    for (int frame = 200; frame <= 210; ++frame) {
        EXPECT_EQ(zqtest::FileBytes(At(FrameName("chunk", frame))), zqtest::FileBytes(At(FrameName("whole", frame))))
            << "frame " << frame;
    }
    EXPECT_FALSE(fs::exists(At(FrameName("chunk", 199))));
}

}  // namespace
