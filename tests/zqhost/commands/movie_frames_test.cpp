// Which frame of a movie is frame N: plates whose timing is not trivial (B-frames, transport and
// program streams, edit lists, start offsets, variable rates, open GOPs, rotation, interlacing),
// each keyed whole and in chunks deep inside and compared frame by frame with ffmpeg's own decode
// of the same plate; a movie output keeping a variable rate's time stamps; mattes at another rate
// matched by time; a damaged frame and an oversized header each refused in one line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

std::string Numbered(const std::string& stem, int frame) {
    char name[16];
    std::snprintf(name, sizeof name, ".%04d.png", frame);
    return stem + name;
}

// ffmpeg's conversion of a plate to RGB, made as zqhost makes it: these frames are untagged and
// below 720 rows, which zqhost takes as BT.601 limited range; bicubic with accurate rounding, and
// chroma interpolated in full. zqhost goes through planar RGB, ffmpeg in one step: libswscale
// gives the very same samples either way, so frames compare exactly. A turned clip is turned in
// its own 4:2:0 planes before conversion by both.
const char kReferenceFilter[] =
    "scale=in_color_matrix=bt601:in_range=tv:flags=bicubic+accurate_rnd+bitexact+full_chroma_int+full_chroma_inp,"
    "format=rgba";
// The same for streams deeper than 8 bits, which zqhost reads at 16.
const char kDeepReferenceFilter[] =
    "scale=in_color_matrix=bt601:in_range=tv:flags=bicubic+accurate_rnd+bitexact+full_chroma_int+full_chroma_inp,"
    "format=rgba64be";

const Args kSource25{"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3"};

Args With(Args run, const Args& more) {
    run.insert(run.end(), more.begin(), more.end());
    return run;
}

class ZqhostMovieFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ffmpeg_ = zqtest::FindOnPath("ffmpeg").value_or("");
        ffprobe_ = zqtest::FindOnPath("ffprobe").value_or("");
        if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
        // Larger than every plate, turned or not: the effect centres it, and it keys nothing away.
        zqtest::Image8 white = zqtest::MakeImage8(128, 128);
        for (auto& sample : white.samples) sample = 255;
        zqtest::WriteImage(At("white.png"), white);
    }
    std::string At(const std::string& name) const { return folder_ / name; }
    zqtest::ProgramResult RunFfmpeg(Args args) {
        args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
        return zqtest::RunProgram(ffmpeg_, args, folder_.path());
    }
    void Ffmpeg(const Args& args) {
        const auto made = RunFfmpeg(args);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    std::string Probe(const std::string& file, const std::string& entries, const Args& more = {}) {
        Args args{"-v", "error", "-select_streams", "v:0"};
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {"-show_entries", entries, "-of", "csv=p=0", file});
        const auto probed = zqtest::RunProgram(ffprobe_, args, folder_.path());
        EXPECT_EQ(probed.exitCode, 0) << probed.err;
        std::string out = probed.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
        return out;
    }
    int CountedFrames(const std::string& file) {
        const std::string counted = Probe(file, "stream=nb_read_frames", {"-count_frames"});
        return counted.empty() ? -1 : std::stoi(counted);
    }
    zqtest::ProgramResult Render(Args args) {
        args.insert(args.begin(), "render");
        return zqtest::RunZqhost(args, folder_.path());
    }
    // ffmpeg's own decode of every frame `plate` presents into `stem`.%04d.png; the frame count.
    int Reference(const std::string& plate, const std::string& stem, const Args& input = {},
                  const std::string& filter = kReferenceFilter) {
        Args args = input;
        args.insert(args.end(),
                    {"-i", plate, "-fps_mode", "passthrough", "-vf", filter, "-start_number", "1", stem + ".%04d.png"});
        Ffmpeg(args);
        int count = 0;
        while (fs::exists(At(Numbered(stem, count + 1)))) ++count;
        return count;
    }
    // Frames `first`..`last` of `got` equal to those of `want`, sample for sample, at 8 bits or,
    // `deep`, at 16.
    void ExpectSameFrames(const std::string& got, const std::string& want, int first, int last, bool deep = false) {
        if (deep) {
            ExpectSameSamples(got, want, first, last, zqtest::ReadImage16);
        } else {
            ExpectSameSamples(got, want, first, last, zqtest::ReadImage8);
        }
    }
    template <typename Read>
    void ExpectSameSamples(const std::string& got, const std::string& want, int first, int last, Read read) {
        for (int frame = first; frame <= last; ++frame) {
            const auto keyed = read(At(Numbered(got, frame)));
            const auto decoded = read(At(Numbered(want, frame)));
            ASSERT_TRUE(keyed) << Numbered(got, frame) << " missing";
            ASSERT_TRUE(decoded) << Numbered(want, frame) << " missing";
            ASSERT_EQ(keyed->width, decoded->width) << "frame " << frame;
            ASSERT_EQ(keyed->height, decoded->height) << "frame " << frame;
            EXPECT_TRUE(keyed->samples == decoded->samples) << got << " frame " << frame << " is not " << want;
        }
    }
    // The clip plain.mp4 with a display matrix of a quarter turn, as phones write them.
    void MakeRotated(const std::string& file) {
        ASSERT_NO_FATAL_FAILURE(Ffmpeg(With(kSource25, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "plain.mp4"})));
        // ffmpeg 6 and later set the matrix on the input; earlier ones take the "rotate" tag.
        if (RunFfmpeg({"-display_rotation", "90", "-i", "plain.mp4", "-c", "copy", file}).exitCode != 0) {
            ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-i", "plain.mp4", "-c", "copy", "-metadata:s:v", "rotate=90", file}));
        }
        const std::string rotation = Probe(file, "stream_side_data=rotation");
        ASSERT_TRUE(rotation == "90" || rotation == "-90") << "rotation: " << rotation;
    }

    zqtest::ScratchFolder folder_;
    std::string ffmpeg_;
    std::string ffprobe_;
};

struct MovieCase {
    const char* name;
    const char* file;
    std::vector<Args> make;  // ffmpeg runs in order, the last writing `file`
    std::vector<std::pair<int, int>> chunks;
    bool deep = false;  // decoded deeper than 8 bits
};

// Every frame of each plate is the frame ffmpeg presents under its number (-fps_mode passthrough),
// as many as ffprobe counts, whole or in chunks reached by seeking: the first GOP of a transport
// stream is not lost, an edit list's hidden frames are not counted, frames after a gap in the time
// stamps are reached, an open GOP's leading frames decode from the key frame before, and a turned
// clip is keyed upright.
TEST_F(ZqhostMovieFrames, EveryFrameIsTheOneFfmpegPresentsUnderItsNumber) {
    const Args h264{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "3", "-g", "25"};
    const Args mpeg2{"-c:v", "mpeg2video", "-g", "12", "-bf", "2"};  // open GOPs
    ASSERT_NO_FATAL_FAILURE(MakeRotated("rotated.mp4"));
    const std::vector<MovieCase> cases{
        {"H.264 with B-frames in MPEG-TS", "h264.ts", {With(With(kSource25, h264), {"h264.ts"})}, {{30, 40}, {52, 60}}},
        {"MPEG-2 in MPEG-TS", "mpeg2.ts", {With(With(kSource25, mpeg2), {"mpeg2.ts"})}, {{35, 36}, {47, 60}}},
        {"H.264 in M2TS",
         "h264.m2ts",
         {With(With(kSource25, h264), {"-f", "mpegts", "-mpegts_m2ts_mode", "1", "h264.m2ts"})},
         {{26, 26}, {51, 75}}},
        {"MPEG-2 in MPEG-PS", "mpeg2.mpg", {With(With(kSource25, mpeg2), {"mpeg2.mpg"})}, {{35, 40}, {70, 75}}},
        {"MP4 cut by stream copy, with an edit list",
         "cut.mp4",
         {With({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=6"}, With(h264, {"long.mp4"})),
          {"-ss", "1.3", "-i", "long.mp4", "-c", "copy", "cut.mp4"}},
         {{1, 5}, {60, 70}, {110, 117}}},
        {"MP4 starting at 10 s",
         "offset.mp4",
         {With(With(kSource25, h264), {"-output_ts_offset", "10", "offset.mp4"})},
         {{40, 50}}},
        {"variable rate, frames 11-15 dropped",
         "vfr.mp4",
         {With(kSource25, {"-vf", "select='not(between(n,10,14))'", "-fps_mode", "vfr", "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", "vfr.mp4"})},
         {{9, 12}, {50, 60}}},
        {"long open-GOP H.264 in MPEG-TS",
         "opengop.ts",
         {{"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=12", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "3",
           "-x264-params", "open-gop=1:keyint=100:min-keyint=100:scenecut=0:b-adapt=0", "opengop.ts"}},
         {{99, 101}, {199, 205}, {280, 300}}},
        {"H.264 with B-frames in Matroska", "h264.mkv", {With(With(kSource25, h264), {"h264.mkv"})}, {{30, 40}}},
        // AVI gives B-frames a time and their anchors none, the first key frame's included: the
        // frames are known by their order of decoding.
        {"MPEG-4 with B-frames in AVI",
         "mpeg4.avi",
         {With(kSource25, {"-c:v", "mpeg4", "-bf", "2", "-g", "12", "mpeg4.avi"})},
         {{30, 40}, {61, 70}}},
        {"turned a quarter by its display matrix", "rotated.mp4", {}, {{40, 45}}},
        {"ProRes cut by stream copy, with an edit list: the container's own table",
         "cut.mov",
         {With({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=4"}, {"-c:v", "prores_ks", "long.mov"}),
          {"-ss", "1.3", "-i", "long.mov", "-c", "copy", "cut.mov"}},
         {{1, 3}, {50, 67}},
         true},
        // Its table holds only the first fragment's samples when opened: the packets are read.
        {"fragmented ProRes",
         "fragmented.mov",
         {With({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3"},
               {"-c:v", "prores_ks", "-g", "1", "-movflags", "frag_keyframe+empty_moov", "fragmented.mov"})},
         {{40, 50}},
         true},
        {"interlaced, top field first",
         "tff.mp4",
         {{"-f", "lavfi", "-i", "testsrc2=s=64x48:r=50:d=3", "-vf", "tinterlace=interleave_top,fieldorder=tff", "-c:v",
           "libx264", "-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "tff=1", "tff.mp4"}},
         {{30, 40}}},
    };
    for (const auto& movie : cases) {
        SCOPED_TRACE(movie.name);
        for (const auto& run : movie.make) ASSERT_NO_FATAL_FAILURE(Ffmpeg(run));
        const std::string stem = movie.file;
        const int count =
            Reference(movie.file, "ref-" + stem, {}, movie.deep ? kDeepReferenceFilter : kReferenceFilter);
        ASSERT_GT(count, 40);
        EXPECT_EQ(CountedFrames(movie.file), count);
        const auto whole = Render(
            {At(movie.file), "--matte", At("white.png"), "-o", At("whole-" + stem + ".%04d.png"), "--jobs", "4"});
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        ExpectSameFrames("whole-" + stem, "ref-" + stem, 1, count, movie.deep);
        EXPECT_FALSE(fs::exists(At(Numbered("whole-" + stem, count + 1))));
        for (const auto& [first, last] : movie.chunks) {
            const std::string chunk = "chunk" + std::to_string(first) + "-" + stem;
            const auto result = Render({At(movie.file), "--matte", At("white.png"), "-o", At(chunk + ".%04d.png"),
                                        "--frames", std::to_string(first) + "-" + std::to_string(last), "--jobs", "3"});
            ASSERT_EQ(result.exitCode, 0) << result.err;
            ExpectSameFrames(chunk, "ref-" + stem, first, last, movie.deep);
            EXPECT_FALSE(fs::exists(At(Numbered(chunk, first - 1))));
            EXPECT_FALSE(fs::exists(At(Numbered(chunk, last + 1))));
        }
    }
}

// --no-autorotate keys the frames as they are stored, as ffmpeg's -noautorotate decodes them.
TEST_F(ZqhostMovieFrames, NoAutorotateKeepsTheStoredOrientation) {
    ASSERT_NO_FATAL_FAILURE(MakeRotated("rotated.mp4"));
    const int count = Reference("rotated.mp4", "stored", {"-noautorotate"});
    ASSERT_EQ(count, 75);
    const auto result = Render({At("rotated.mp4"), "--matte", At("white.png"), "-o", At("keyed.%04d.png"), "--frames",
                                "20-30", "--no-autorotate"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ExpectSameFrames("keyed", "stored", 20, 30);
    EXPECT_EQ(zqtest::ReadImage8(At(Numbered("keyed", 20)))->width, 64);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// A movie output of a plate of variable rate keeps each frame's time: the gap stays a gap.
TEST_F(ZqhostMovieFrames, AMovieOutputKeepsAVariableRatesTimeStamps) {
    ASSERT_NO_FATAL_FAILURE(Ffmpeg(With(kSource25, {"-vf", "select='not(between(n,10,14))'", "-fps_mode", "vfr", "-c:v",
                                                    "libx264", "-pix_fmt", "yuv420p", "vfr.mp4"})));
    for (const char* output : {"keyed.mov", "keyed.mkv"}) {
        SCOPED_TRACE(output);
        const auto result = Render({At("vfr.mp4"), "--matte", At("white.png"), "-o", At(output)});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto plate = Lines(Probe("vfr.mp4", "frame=pts_time"));
        const auto keyed = Lines(Probe(output, "frame=pts_time"));
        ASSERT_EQ(plate.size(), 70u);
        ASSERT_EQ(keyed.size(), plate.size());
        for (std::size_t i = 0; i < plate.size(); ++i) {
            EXPECT_NEAR(std::stod(keyed[i]), std::stod(plate[i]), 0.0005) << "frame " << i + 1;
        }
    }
}

// A 50 fps matte on a 25 fps plate: plate frame N, shown at (N - 1) / 25 s, is keyed with matte
// frame 2N - 1, shown then, and a note says so; a matte of the plate's own rate is matched by
// number, without a note. Matte frame K is grey 2 (K - 1), which the luma method makes the
// keyed alpha (within a level of rounding), so the alpha names the matte frame.
TEST_F(ZqhostMovieFrames, AMatteAtAnotherRateGivesTheFrameShownAtThePlateFramesTime) {
    ASSERT_NO_FATAL_FAILURE(Ffmpeg(
        {"-f", "lavfi", "-i", "color=c=white:s=64x48:r=25:d=2", "-c:v", "ffv1", "-pix_fmt", "bgra", "plate.mkv"}));
    for (const char* rate : {"50", "25"}) {
        const std::string source =
            std::string("color=c=black:s=64x48:r=") + rate + ":d=2,format=gbrp," + "geq=r='2*N':g='2*N':b='2*N'";
        ASSERT_NO_FATAL_FAILURE(Ffmpeg(
            {"-f", "lavfi", "-i", source, "-c:v", "qtrle", "-pix_fmt", "rgb24", std::string("matte") + rate + ".mov"}));
    }
    struct MatteCase {
        const char* matte;
        int matteFramesPerPlateFrame;
        bool noted;
    };
    for (const MatteCase matte : {MatteCase{"matte50.mov", 2, true}, MatteCase{"matte25.mov", 1, false}}) {
        SCOPED_TRACE(matte.matte);
        const std::string stem = std::string("keyed-") + matte.matte;
        const auto result =
            Render({At("plate.mkv"), "--matte", At(matte.matte), "--method", "luma", "-o", At(stem + ".%04d.png")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("note: the matte runs at 50 fps, the plate at 25 fps") != std::string::npos,
                  matte.noted)
            << result.err;
        for (int frame = 1; frame <= 50; ++frame) {
            const auto keyed = zqtest::ReadImage8(At(Numbered(stem, frame)));
            ASSERT_TRUE(keyed);
            const int matteFrame = matte.matteFramesPerPlateFrame * (frame - 1) + 1;
            EXPECT_NEAR(keyed->at(10, 10, 3), 2 * (matteFrame - 1), 1) << "plate frame " << frame;
        }
    }
}

// Overwrites the tag of ProRes frame `frame`'s header ("icpf", after the frame's size), which the
// decoder then refuses as invalid data.
void DamageProResFrame(const std::string& file, std::int64_t framePosition) {
    std::fstream movie(file, std::ios::in | std::ios::out | std::ios::binary);
    movie.seekp(framePosition + 4);
    movie.write("XXXX", 4);
    ASSERT_TRUE(movie.good());
}

// A frame the decoder refuses fails the render in one line naming the frame and libav's reason;
// the frames around it are keyed.
TEST_F(ZqhostMovieFrames, ADamagedFrameIsNamedWithTheDecodersReason) {
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.4", "-c:v", "prores_ks", "clip.mov"}));
    const auto positions = Lines(Probe("clip.mov", "packet=pos"));
    ASSERT_EQ(positions.size(), 10u);
    ASSERT_NO_FATAL_FAILURE(DamageProResFrame(At("clip.mov"), std::stoll(positions[5])));
    const auto whole = Render({At("clip.mov"), "--matte", At("white.png"), "-o", At("keyed.%04d.png"), "--jobs", "3"});
    EXPECT_EQ(whole.exitCode, 1);
    EXPECT_EQ(whole.err, "zqhost render: cannot read '" + At("clip.mov") +
                             "' frame 6: damaged: Invalid data found when processing input\n");
    for (const char* frames : {"1-5", "7-10"}) {
        const auto around = Render({At("clip.mov"), "--matte", At("white.png"), "-o", At("keyed.%04d.png"), "--frames",
                                    frames, "--jobs", "3"});
        EXPECT_EQ(around.exitCode, 0) << frames << ": " << around.err;
    }
}

// A movie whose header declares more pixels than --max-pixels is refused by that header: its
// frames are damaged, so any decoding would have failed otherwise.
TEST_F(ZqhostMovieFrames, AMovieDeclaringTooManyPixelsIsRefusedBeforeAnyFrameIsDecoded) {
    ASSERT_NO_FATAL_FAILURE(
        Ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=2048x2048:r=25:d=0.08", "-c:v", "prores_ks", "big.mov"}));
    for (const auto& position : Lines(Probe("big.mov", "packet=pos"))) {
        ASSERT_NO_FATAL_FAILURE(DamageProResFrame(At("big.mov"), std::stoll(position)));
    }
    const auto refused =
        Render({At("big.mov"), "--matte", At("white.png"), "-o", At("keyed.%04d.png"), "--max-pixels", "1000x1000"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "zqhost render: cannot read '" + At("big.mov") +
                               "': it declares 2048 x 2048 pixels, more than --max-pixels 1000000\n");
}

}  // namespace
