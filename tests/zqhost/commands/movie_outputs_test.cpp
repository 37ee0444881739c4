// Movies zqhost writes, checked with ffmpeg, which did not write them: colours described on
// every frame and read back as written, lossless codecs exact at 8 and 16 bits both ways, the
// same bytes from the same render in every container, an interlaced plate's fields kept, and a
// render's peak memory within what zqhost counted on when it chose its jobs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../movie_test_support.h"
#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

using zqtest::FrameName;

class ZqhostMovieOutputs : public zqtest::MovieTest {
protected:
    // ffprobe's `entries` of the first video stream, its first frame's when `entries` names
    // frame fields; values joined by commas.
    std::string ProbeFirst(const std::string& file, const std::string& entries) {
        return Probe(file, entries, {"-read_intervals", "%+#1"});
    }
    // A strict decode of the whole file by ffmpeg: nothing may be said.
    void ExpectCleanDecode(const std::string& file) {
        const auto decoded =
            zqtest::RunProgram(ffmpeg_, {"-v", "error", "-i", file, "-f", "null", "-"}, folder_.path());
        EXPECT_EQ(decoded.exitCode, 0) << file;
        EXPECT_EQ(decoded.err, "") << file;
    }
    // Every frame of `file` as ffmpeg decodes it, in `pixelFormat`, one after another.
    std::vector<char> Decoded(const std::string& file, const std::string& pixelFormat) {
        const std::string raw = file + "." + pixelFormat + ".raw";
        Ffmpeg({"-i", file, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", pixelFormat, raw});
        return zqtest::FileBytes(raw);
    }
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
            for (int c = 0; c < 3; ++c)
                image.at(x, y, c) = static_cast<std::uint8_t>(std::lround(255 * shade * rgb[c]));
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
        const auto rendered =
            Render({At("src" + tag + ".%04d.png"), "--matte", At("white" + tag + ".png"), "-o", movie});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        ExpectCleanDecode(movie);
        EXPECT_EQ(ProbeFirst(movie, "frame=color_space,color_primaries,color_transfer,color_range"),
                  "tv,bt709,bt709,bt709");
        EXPECT_EQ(ProbeFirst(movie, "stream=color_space,color_primaries,color_transfer,color_range"),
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
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-i", At("plate.png"), "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "prores_ks",
                "-profile:v", "4444", "-pix_fmt", "yuva444p10le", "-colorspace", "bt709", "-color_primaries", "bt709",
                "-color_trc", "bt709", "-color_range", "tv", At("tagged.mov")}));
    // ffprobe shows the decoder's view; the MOV's `colr` box says BT.709 (nclc 1, 1, 1).
    ASSERT_EQ(ProbeFirst(At("tagged.mov"), "frame=color_space"), "unknown");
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
        int components;  // 3 without alpha, read as opaque
        int at[4];       // where R, G, B, A lie: the plane, or the sample within a pixel
    };
    const Layout layouts[] = {
        {"gbrap16le", true, 2, false, 4, {2, 0, 1, 3}}, {"gbrap", true, 1, false, 4, {2, 0, 1, 3}},
        {"gbrp16le", true, 2, false, 3, {2, 0, 1, 0}},  {"gbrp", true, 1, false, 3, {2, 0, 1, 0}},
        {"rgba64be", false, 2, true, 4, {0, 1, 2, 3}},  {"rgb48be", false, 2, true, 3, {0, 1, 2, 0}},
        {"rgba", false, 1, false, 4, {0, 1, 2, 3}},     {"rgb24", false, 1, false, 3, {0, 1, 2, 0}},
        {"bgra", false, 1, false, 4, {2, 1, 0, 3}},     {"argb", false, 1, false, 4, {1, 2, 3, 0}},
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
    const std::size_t components = static_cast<std::size_t>(layout->components);
    const std::size_t frameBytes = pixels * components * size;
    std::vector<std::uint16_t> samples;
    for (std::size_t frame = 0; frame + frameBytes <= raw.size(); frame += frameBytes) {
        for (std::size_t i = 0; i < pixels; ++i) {
            for (std::size_t c = 0; c < 4; ++c) {
                if (c >= components) {
                    samples.push_back(65535);
                    continue;
                }
                const std::size_t place = static_cast<std::size_t>(layout->at[c]);
                const std::size_t at = frame + (layout->planar ? place * pixels + i : i * components + place) * size;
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
    const char* codec;      // --codec, or "" for the container's own
    const char* pixFmt;     // what ffprobe says the stream holds
    bool keepsSixteenBits;  // else an 8-bit codec: 16-bit frames arrive rounded to 8 bits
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
        {"ffv1.mkv", "", "gbrap16le", true},        {"ffv1.avi", "", "gbrap16le", true},
        {"png.mov", "png", "rgba64be", true},       {"png.mkv", "png", "rgba64be", true},
        {"qtrle.mov", "qtrle", "argb", false},      {"utvideo.mov", "utvideo", "gbrap", false},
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
            const std::string pixFmt = deepStream || !output.keepsSixteenBits     ? output.pixFmt
                                       : std::string(output.pixFmt) == "rgba64be" ? "rgba"
                                                                                  : "bgra";
            EXPECT_EQ(ProbeFirst(movie, "stream=pix_fmt"), pixFmt);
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
            // zqhost reads its movie back as the plate wherever the stream holds the plate's own
            // samples: 16 bits kept, or an 8-bit plate.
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

struct RgbPlateCase {
    const char* file;
    std::vector<std::string> encode;  // ffmpeg's options between the input and the file
    const char* pixFmt;               // the stream's own pixel format
};

// RGB plates ffmpeg writes, 8 and 16 bits, planar and packed, with and without alpha, reach the
// effect exactly as ffmpeg decodes them (alpha opaque where the stream has none): a white matte
// keys nothing away, and the keyed PNGs hold the samples.
TEST_F(ZqhostMovieOutputs, RgbPlatesOfEightAndSixteenBitsAreReadExactly) {
    constexpr int kWidth = 48, kHeight = 32, kFrames = 2;
    zqtest::ByteStream bytes(27);
    for (int frame = 1; frame <= kFrames; ++frame) {
        zqtest::Image16 image;
        image.width = kWidth;
        image.height = kHeight;
        image.samples.resize(std::size_t{kWidth} * kHeight * 4);
        for (auto& sample : image.samples) sample = static_cast<std::uint16_t>(bytes.Next() << 8 | bytes.Next());
        zqtest::WriteImage(At(FrameName("src", frame)), image);
    }
    WriteWhite("white.png", kWidth, kHeight);
    const std::vector<RgbPlateCase> cases{
        {"ffv1-gbrap16.mkv", {"-c:v", "ffv1", "-pix_fmt", "gbrap16le"}, "gbrap16le"},
        {"ffv1-gbrp16.mkv", {"-c:v", "ffv1", "-pix_fmt", "gbrp16le"}, "gbrp16le"},
        {"ffv1-bgra.mkv", {"-c:v", "ffv1", "-pix_fmt", "bgra"}, "bgra"},
        {"png-rgba64.mov", {"-c:v", "png", "-pix_fmt", "rgba64be"}, "rgba64be"},
        {"png-rgb48.mov", {"-c:v", "png", "-pix_fmt", "rgb48be"}, "rgb48be"},
        {"png-rgb24.mov", {"-c:v", "png", "-pix_fmt", "rgb24"}, "rgb24"},
        {"qtrle-argb.mov", {"-c:v", "qtrle", "-pix_fmt", "argb"}, "argb"},
        {"qtrle-rgb24.mov", {"-c:v", "qtrle", "-pix_fmt", "rgb24"}, "rgb24"},
        {"utvideo-gbrap.avi", {"-c:v", "utvideo", "-pix_fmt", "gbrap"}, "gbrap"},
        {"utvideo-gbrp.mkv", {"-c:v", "utvideo", "-pix_fmt", "gbrp"}, "gbrp"},
    };
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    for (const auto& plate : cases) {
        SCOPED_TRACE(plate.file);
        ASSERT_NO_FATAL_FAILURE(EncodeSequence("src.%04d.png", plate.encode, plate.file));
        ASSERT_EQ(ProbeFirst(At(plate.file), "stream=pix_fmt"), plate.pixFmt);
        const std::vector<std::uint16_t> want = SamplesOf(Decoded(At(plate.file), plate.pixFmt), plate.pixFmt, pixels);
        ASSERT_EQ(want.size(), kFrames * pixels * 4);
        const std::string stem = std::string("keyed-") + plate.file;
        const auto rendered = Render({At(plate.file), "--matte", At("white.png"), "-o", At(stem + ".%04d.png")});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        const bool deep = std::string(plate.pixFmt).find("16") != std::string::npos ||
                          std::string(plate.pixFmt).find("48") != std::string::npos ||
                          std::string(plate.pixFmt).find("64") != std::string::npos;
        for (int frame = 0; frame < kFrames; ++frame) {
            const std::vector<std::uint16_t> frameWant(want.begin() + frame * pixels * 4,
                                                       want.begin() + (frame + 1) * pixels * 4);
            std::vector<std::uint16_t> got;
            if (deep) {
                const auto image = zqtest::ReadImage16(At(FrameName(stem, frame + 1)));
                ASSERT_TRUE(image);
                got = image->samples;
            } else {
                const auto image = zqtest::ReadImage8(At(FrameName(stem, frame + 1)));
                ASSERT_TRUE(image);
                for (const std::uint8_t sample : image->samples)
                    got.push_back(static_cast<std::uint16_t>(sample * 257));
            }
            EXPECT_EQ(got, frameWant) << "frame " << frame + 1;
        }
    }
}

extern "C" char** environ;

// A zqhost run whose largest resident memory the system measured.
struct MeasuredRun {
    int exitCode = -1;
    std::string err;
    std::uint64_t peakBytes = 0;
};

// Runs zqhost with `args`, `extra` added to the environment, and takes its peak resident memory
// from wait4 (the test's other children, ffmpeg among them, do not count).
MeasuredRun RunMeasured(const std::vector<std::string>& args, const std::string& extra, const std::string& errFile) {
    std::vector<std::string> words{ZQHOST_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{extra};
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    MeasuredRun run;
    const int spawned = posix_spawn(&child, ZQHOST_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    std::ifstream err(errFile);
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return run;
}

// A size as the note writes it ("703 MiB", "1.5 GiB") in bytes.
std::uint64_t BytesOf(const std::string& number, const std::string& unit) {
    double bytes = std::stod(number);
    for (const char* step : {"KiB", "MiB", "GiB", "TiB"}) {
        bytes *= 1024;
        if (unit == step) return static_cast<std::uint64_t>(bytes);
    }
    return static_cast<std::uint64_t>(std::stod(number));
}

// What the note on lowered jobs says: the jobs, each job's bytes, the movies' and the total.
struct JobsNote {
    int jobs = 0;
    std::uint64_t perJob = 0, movies = 0, total = 0;
};

std::optional<JobsNote> ParseJobsNote(const std::string& err) {
    static const std::regex note(
        "lowered from [0-9]+ to ([0-9]+): each job holds ([0-9.]+) ([KMGT]iB|bytes) for its frames"
        "(, the movies ([0-9.]+) ([KMGT]iB|bytes) beside,)? and .* \\(counted on: ([0-9.]+) ([KMGT]iB|bytes) in "
        "all\\)");
    std::smatch found;
    if (!std::regex_search(err, found, note)) return std::nullopt;
    JobsNote parsed;
    parsed.jobs = std::stoi(found[1]);
    parsed.perJob = BytesOf(found[2], found[3]);
    if (found[4].matched) parsed.movies = BytesOf(found[5], found[6]);
    parsed.total = BytesOf(found[7], found[8]);
    return parsed;
}

// A render's peak memory stays within 1.25 times what zqhost counted on when it chose its jobs:
// a first run, given almost no memory, tells what a job and the movies take; a second, given room
// for two jobs and a half, runs two, and its peak is measured. A 4K ProRes plate into ProRes and
// FFV1 (whose coder holds much of its own), and a 1080p sequence into EXR through OpenImageIO.
TEST_F(ZqhostMovieOutputs, ARendersPeakMemoryStaysWithinWhatItCountedOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are not the render's";
#endif
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=25:d=0.12", "-c:v", "prores_ks",
                                    "-profile:v", "4444", "-pix_fmt", "yuva444p10le", At("plate.mov")}));
    ASSERT_NO_FATAL_FAILURE(Ffmpeg(
        {"-f", "lavfi", "-i", "color=white:s=3840x2160", "-frames:v", "1", "-pix_fmt", "rgba", At("white.png")}));
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=0.12", "-pix_fmt", "rgba64be",
                                    "-start_number", "1", At("hd.%04d.png")}));
    ASSERT_NO_FATAL_FAILURE(Ffmpeg(
        {"-f", "lavfi", "-i", "color=white:s=1920x1080", "-frames:v", "1", "-pix_fmt", "rgba", At("hd-white.png")}));
    struct MemoryCase {
        const char* plate;
        const char* matte;
        const char* output;
        bool movies;  // the note counts movies beside the jobs
    };
    for (const MemoryCase render : {MemoryCase{"plate.mov", "white.png", "keyed.mov", true},
                                    MemoryCase{"plate.mov", "white.png", "keyed.mkv", true},
                                    MemoryCase{"hd.%04d.png", "hd-white.png", "keyed.%04d.exr", false}}) {
        SCOPED_TRACE(render.output);
        const std::vector<std::string> args{"render", At(render.plate),  "--matte", At(render.matte),
                                            "-o",     At(render.output), "--jobs",  "8"};
        const MeasuredRun probe = RunMeasured(args, "ZQHOST_TEST_AVAILABLE_MEMORY=1", At("probe.err"));
        ASSERT_EQ(probe.exitCode, 0) << probe.err;
        const auto counted = ParseJobsNote(probe.err);
        ASSERT_TRUE(counted) << probe.err;
        EXPECT_EQ(counted->jobs, 1);
        EXPECT_EQ(counted->movies > 0, render.movies) << probe.err;
        const std::uint64_t room = counted->movies + counted->perJob * 5 / 2;
        const MeasuredRun run =
            RunMeasured(args, "ZQHOST_TEST_AVAILABLE_MEMORY=" + std::to_string(room), At("run.err"));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto note = ParseJobsNote(run.err);
        ASSERT_TRUE(note) << run.err;
        EXPECT_EQ(note->jobs, 2) << run.err;
        EXPECT_LE(run.peakBytes, note->total * 5 / 4)
            << "peak " << run.peakBytes / 1048576 << " MiB, counted on " << note->total / 1048576 << " MiB";
        if (render.movies) ExpectCleanDecode(At(render.output));
    }
}

// The same render twice, and on another number of jobs, gives the same bytes in every container
// (Matroska and WebM would otherwise carry random ids). The plate's FLAC audio goes along where
// the container takes it (Matroska, AVI) and is left out where it does not (MOV, WebM), rather
// than failing the render.
TEST_F(ZqhostMovieOutputs, TheSameRenderGivesTheSameBytesInEveryContainer) {
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=0.2", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=0.2", "-c:v", "ffv1", "-c:a", "flac", At("plate.mkv")}));
    WriteWhite("white.png", 96, 64);
    // On one core the codecs run on one thread each: the bytes do not depend on it either.
    const std::string taskset = zqtest::FindOnPath("taskset").value_or("");
    struct BytesCase {
        const char* file;
        const char* codec;
    };
    for (const BytesCase output :
         {BytesCase{"out.mkv", ""}, BytesCase{"out.webm", ""}, BytesCase{"out.mov", ""}, BytesCase{"out.avi", ""},
          BytesCase{"png.mov", "png"}, BytesCase{"utvideo.mkv", "utvideo"}, BytesCase{"prores.mkv", "prores"}}) {
        SCOPED_TRACE(output.file);
        const auto argsFor = [&](const std::string& movie, const char* jobs) {
            std::vector<std::string> args{"render", At("plate.mkv"), "--matte", At("white.png"),
                                          "-o",     movie,           "--jobs",  jobs};
            if (output.codec[0] != '\0') args.insert(args.end(), {"--codec", output.codec});
            return args;
        };
        std::vector<std::vector<char>> runs;
        for (const char* jobs : {"1", "3", "3"}) {
            const std::string movie = At(std::to_string(runs.size()) + "-" + output.file);
            const auto rendered = zqtest::RunZqhost(argsFor(movie, jobs), folder_.path());
            ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
            ExpectCleanDecode(movie);
            runs.push_back(zqtest::FileBytes(movie));
        }
        EXPECT_EQ(runs[0], runs[1]) << "one job and three";
        EXPECT_EQ(runs[1], runs[2]) << "twice alike";
        if (!taskset.empty()) {
            std::vector<std::string> pinned{"-c", "0", ZQHOST_PATH};
            const std::string movie = At(std::string("one-core-") + output.file);
            const std::vector<std::string> args = argsFor(movie, "2");
            pinned.insert(pinned.end(), args.begin(), args.end());
            const auto rendered = zqtest::RunProgram(taskset, pinned, folder_.path());
            ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
            EXPECT_EQ(zqtest::FileBytes(movie), runs[0]) << "on one core";
        }
        const auto audio =
            zqtest::RunProgram(ffprobe_,
                               {"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of",
                                "csv=p=0", At("0-" + std::string(output.file))},
                               folder_.path());
        const bool takesFlac = std::string(output.file).ends_with(".mkv");
        EXPECT_EQ(audio.out, takesFlac ? "flac\n" : "");
    }
}

// An interlaced, top-field-first plate of non-square pixels gives movies that say so: the stream's
// field order, ProRes frames coded and marked as two fields, and the pixels' aspect.
TEST_F(ZqhostMovieOutputs, AnInterlacedPlatesFieldOrderAndPixelAspectAreKept) {
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=0.2", "-vf", "setsar=16/15", "-c:v", "mpeg2video",
                "-flags", "+ildct+ilme", "-top", "1", "-q:v", "2", At("interlaced.mkv")}));
    ASSERT_EQ(ProbeFirst(At("interlaced.mkv"), "stream=field_order"), "tt");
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
        EXPECT_EQ(ProbeFirst(At(output.file), "stream=field_order"), "tt");
        EXPECT_EQ(ProbeFirst(At(output.file), "stream=sample_aspect_ratio"), "16:15");
        EXPECT_EQ(ProbeFirst(At(output.file), "frame=interlaced_frame,top_field_first"), output.frameFlags);
    }
    // A progressive plate's movie says progressive.
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=0.2", "-c:v", "ffv1", At("progressive.mkv")}));
    ASSERT_EQ(Render({At("progressive.mkv"), "--matte", At("white.png"), "-o", At("progressive.mov")}).exitCode, 0);
    EXPECT_EQ(ProbeFirst(At("progressive.mov"), "stream=field_order"), "progressive");
    EXPECT_EQ(ProbeFirst(At("progressive.mov"), "frame=interlaced_frame"), "0");
    EXPECT_EQ(ProbeFirst(At("progressive.mov"), "stream=sample_aspect_ratio"), "1:1");
}

}  // namespace
