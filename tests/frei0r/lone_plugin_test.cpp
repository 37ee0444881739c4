// The plug-in where its keyer or its effect module is missing, in the hosts themselves: a copy of
// zadir_ozere_zod.so alone in a frei0r folder, with its keyer but not the imaging library the
// keyer needs, or with both but no module. melt and gst-launch-1.0 must show one line saying what
// is missing and where it was looked for, and no frame may come out as the plate, as if it had
// been keyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/frei0r/external_hosts.h"
#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/png_files.h"
#include "tools/frei0r/keyer_entry_points.h"

namespace {

namespace fs = std::filesystem;
using zqtest::BgraFrame;
using zqtest::ProcessResult;

// Plate, matte and the melt profile all share this size, so a frame passed through unkeyed could
// be compared with its plate directly.
constexpr std::int32_t kWidth = 48;
constexpr std::int32_t kHeight = 32;
constexpr int kFrames = 2;

// What a frei0r folder holds, and the words the one report must contain.
struct Lone {
    // Goes to SCOPED_TRACE, so a failure names the case it belongs to.
    const char* name;
    std::vector<std::string> files;  // built files copied into the folder beside the plug-in
    // Substrings, not whole lines: each must occur in the same single report line, in whatever
    // order.
    std::vector<std::string> reported;
};

// The expected words contain paths, so the cases are built for one given folder. With
// ".../melt0/lib/frei0r-1" the first case expects the keyer to have been sought there and in
// ".../melt0/lib/zadir-ozere-zod". Callers that need only the number of cases pass an empty
// folder.
std::vector<Lone> LoneCases(const std::string& folder) {
    const std::string keyer = zqfrei0r::kKeyerFileName;
    // Each case adds files to the one before, so loading gets one step further before it fails,
    // and the report must name that step.
    return {
        {"the plug-in alone",
         {},
         {"no " + keyer, folder + "/" + keyer, (fs::path(folder).parent_path() / "zadir-ozere-zod" / keyer).string()}},
        {"with its keyer but not the imaging library", {keyer}, {"cannot load the keyer", "libRastra.so"}},
        {"with its keyer and libraries but no module",
         {keyer, "libRastra.so", "libSolvane.so", "libKinetra.so"},
         {"no effect module at \"" + folder + "/ZQFilterZadirOzereZod.zqx\""}},
    };
}

// Collects the plug-in's reports from a host's mixed output. Each entry begins at the plug-in's
// prefix, so whatever the host prints before it on the line is dropped, and a second prefix on the
// same line adds no second entry.
std::vector<std::string> ReportLines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = output.find("zadir_ozere_zod:", at)) != std::string::npos) {
        const std::size_t end = output.find('\n', at);
        // A last line without a newline is taken to the end of the output; `at` then becomes the
        // output's size, so the next search finds nothing and the loop ends.
        lines.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? output.size() : end;
    }
    return lines;
}

// A failed ASSERT here leaves only this function, so the calling test goes on to its own checks
// and to the next case.
void ExpectOneReport(const std::string& output, const Lone& lone) {
    const std::vector<std::string> lines = ReportLines(output);
    // Stops before lines[0] is read when there is no report; two or more fail as well, since a
    // fault repeated for each frame would flood the host's output.
    ASSERT_EQ(lines.size(), 1u) << output;
    for (const std::string& word : lone.reported)
        EXPECT_NE(lines[0].find(word), std::string::npos) << word << " in " << lines[0];
    EXPECT_NE(lines[0].find("nothing is keyed"), std::string::npos) << lines[0];
}

// Writes the clips once per test; the cases of a test share them, and each case gets a plug-in
// folder of its own beneath the same temporary folder.
class LonePlugin : public testing::Test {
protected:
    void SetUp() override {
        for (int f = 1; f <= kFrames; ++f) {
            // Files are numbered from 1 but plates_ from 0, so frame f is plates_[f - 1]. Plates
            // pass 1 and 2 to NoiseFrame, mattes 101 and 102, which keeps the two clips apart.
            plates_.push_back(zqtest::NoiseFrame(kWidth, kHeight, static_cast<std::uint32_t>(f)));
            zqtest::WritePng(zqtest::FramePath(folder_ / "plate%03d.png", f), plates_.back());
            zqtest::WritePng(zqtest::FramePath(folder_ / "matte%03d.png", f),
                             zqtest::NoiseFrame(kWidth, kHeight, static_cast<std::uint32_t>(100 + f)));
        }
        zqtest::WriteMeltProfile(folder_ / "profile", kWidth, kHeight);
    }

    // A frei0r folder of the case's own, lib/frei0r-1 as installed, holding the plug-in and `files`.
    std::string PluginFolder(const std::string& name) const {
        // The two levels under `name` matter: the first case expects a path beside frei0r-1, so
        // cases sharing a parent folder could find each other's files. `name` must be new for each
        // call, as copy_file fails on a file that already exists.
        const fs::path plugins = fs::path(folder_.path()) / name / "lib" / "frei0r-1";
        fs::create_directories(plugins);
        fs::copy_file(zqtest::PluginPath(), plugins / "zadir_ozere_zod.so");
        return plugins.string();
    }

    static void CopyBuilt(const std::vector<std::string>& files, const std::string& folder) {
        for (const std::string& file : files) fs::copy_file(zqtest::BuiltFile(file.c_str()), fs::path(folder) / file);
    }

    zqtest::TempFolder folder_;
    // Kept in memory as the reference that melt's frames are compared with.
    std::vector<BgraFrame> plates_;
};

TEST_F(LonePlugin, MeltSaysOnceWhatIsMissingAndWritesNoFrameAsThePlate) {
    if (!zqtest::IsInstalled(zqtest::MeltPath())) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh)";
    for (std::size_t c = 0; c < LoneCases("").size(); ++c) {
        const std::string name = "melt" + std::to_string(c);
        const std::string plugins = PluginFolder(name);
        // Built only now because the expected words include the folder PluginFolder has just
        // returned.
        const Lone lone = LoneCases(plugins)[c];
        SCOPED_TRACE(lone.name);
        CopyBuilt(lone.files, plugins);
        const std::string output = folder_ / (name + "-%03d.png");
        // out= is inclusive and counts from 0: with two frames it is out=1, giving frames 0 and 1,
        // while begin=1 refers to the numbers in the file names.
        const std::string last = "out=" + std::to_string(kFrames - 1);
        const std::vector<std::string> arguments = {"-profile",
                                                    folder_ / "profile",
                                                    "pixbuf:" + (folder_ / "plate%03d.png"),
                                                    "begin=1",
                                                    last,
                                                    "-track",
                                                    "pixbuf:" + (folder_ / "matte%03d.png"),
                                                    "begin=1",
                                                    last,
                                                    "-transition",
                                                    "frei0r.zadir_ozere_zod",
                                                    "a_track=0",
                                                    "b_track=1",
                                                    "-consumer",
                                                    "avformat:" + output,
                                                    "vcodec=png",
                                                    "pix_fmt=rgba",
                                                    "an=1",
                                                    "real_time=-1"};
        // The exit code is left unchecked: what counts here is the single report and the frames
        // written.
        const ProcessResult melt = zqtest::RunMelt(arguments, output, kFrames, folder_ / (name + ".log"), {plugins});
        ExpectOneReport(melt.output, lone);
        for (int f = 1; f <= kFrames; ++f) {
            const std::string frame = zqtest::FramePath(output, f);
            // A frame that was never written meets the requirement; only one equal to its plate
            // breaks it.
            if (!fs::exists(frame)) continue;
            EXPECT_NE(zqtest::FirstDifference(zqtest::ReadPng(frame), plates_[f - 1]), "") << frame << " is the plate";
        }
    }
}

TEST_F(LonePlugin, GstLaunchSaysOnceWhatIsMissingAndFails) {
    if (!zqtest::IsInstalled(zqtest::GstLaunchPath())) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    for (std::size_t c = 0; c < LoneCases("").size(); ++c) {
        const std::string name = "gst" + std::to_string(c);
        const std::string plugins = PluginFolder(name);
        const Lone lone = LoneCases(plugins)[c];
        SCOPED_TRACE(lone.name);
        CopyBuilt(lone.files, plugins);
        fs::create_directories(folder_ / name);
        const std::string output = folder_ / (name + ".bgra");
        // Builds one input branch, from numbered PNG files through decoding and conversion to
        // BGRA, ending in the mixer pad it links to. For "plate" the location is plate%03d.png in
        // the temporary folder, read from 1 to 2.
        auto source = [&](const char* clip, const char* pad) {
            return std::vector<std::string>{"multifilesrc",
                                            "location=" + (folder_ / clip) + "%03d.png",
                                            "start-index=1",
                                            "stop-index=" + std::to_string(kFrames),
                                            "caps=image/png,framerate=25/1",
                                            "!",
                                            "pngdec",
                                            "!",
                                            "videoconvert",
                                            "!",
                                            "video/x-raw,format=BGRA",
                                            "!",
                                            pad};
        };
        // The mixer is named `key` so that the two branches appended below can link to its pads:
        // the plate to sink_0, the matte to sink_1.
        std::vector<std::string> argv = {"frei0r-mixer-zadir-ozere-zod", "name=key", "!", "filesink",
                                         "location=" + output};
        for (const auto& words : {source("plate", "key.sink_0"), source("matte", "key.sink_1")}) {
            argv.insert(argv.end(), words.begin(), words.end());
        }
        const ProcessResult gst = zqtest::RunGstLaunch(argv, folder_ / (name + "/gst.log"), {plugins});
        // Unlike the melt test, this one requires the host itself to fail.
        EXPECT_NE(gst.exitCode, 0) << gst.output;
        ExpectOneReport(gst.output, lone);
        // filesink can create its file before any buffer arrives, so an empty file passes as well
        // as none; a single byte would mean a frame got through.
        EXPECT_TRUE(!fs::exists(output) || fs::file_size(output) == 0) << output;
    }
}

}  // namespace
