// zqhost render --check: the plan as JSON on stdout, the same refusal (line and exit code) as the
// render itself for everything knowable before rendering, and nothing written or loaded. Under
// taskset, the jobs a render would run follow the CPUs it is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <sched.h>

#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the built zqhost as a child process in scratch folders and compares its stdout, stderr,
// exit code and folder listing with literals written here. WriteShot lays down six-frame inputs
// and RenderArgs turns a folder into a command line, so tests on that shot add just the options
// they are about. The refusal table runs each command twice, without and then with --check, and
// compares the two. AffinityCpus supplies the CPU count that the expected JSON must show on
// whatever machine runs the test.
int AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the caller's own mask. A child process inherits it, so this count, and not
    // the machine's number of CPUs, is what zqhost has to print.
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
}

// Six by four pixels are enough, as the tests here look at plans, refusals and file names and not
// at pixel values.
void WriteFrame(const std::string& path) { zqtest::WriteImage(path, zqtest::MakeImage8(6, 4)); }

// A plate and a matte, frames 1 to 6.
void WriteShot(const zqtest::ScratchFolder& folder) {
    for (int frame = 1; frame <= 6; ++frame) {
        char number[8];
        // The zero-padded number must match the "%04d" in RenderArgs: frame 3 becomes "0003",
        // hence plate.0003.png.
        std::snprintf(number, sizeof number, "%04d", frame);
        WriteFrame(folder / ("plate." + std::string(number) + ".png"));
        WriteFrame(folder / ("matte." + std::string(number) + ".png"));
    }
}

// `more` goes after the fixed arguments, and `output` is taken inside the scratch folder, so it
// may name a subfolder, as "none/out.%04d.png" does.
std::vector<std::string> RenderArgs(const zqtest::ScratchFolder& folder, std::vector<std::string> more,
                                    const std::string& output = "out.%04d.png") {
    std::vector<std::string> args{"render",       folder / "plate.%04d.png", "--matte", folder / "matte.%04d.png", "-o",
                                  folder / output};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(ZqhostRenderCheck, PrintsThePlanAndWritesNothing) {
    zqtest::ScratchFolder folder;
    WriteShot(folder);
    // Taken after the inputs are written, so that the last comparison sees just what zqhost itself
    // adds or removes.
    const std::vector<std::string> before = folder.Entries();
    // No module is loaded: one that is not there does not matter to the check.
    const auto result = zqtest::RunZqhost(
        RenderArgs(folder, {"--frames", "3-5", "--preview", "--jobs", "2", "--check", "--module", folder / "none.zqx"}),
        folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The path goes into the expected JSON as it stands, which holds while it has no quote or
    // backslash; escaping has its own test below.
    const std::string p = folder.path().string();
    // Comparing the whole text pins key order, spacing and the final newline. Frames 3-5 give a
    // count of 3 and the names out.0003.png to out.0005.png; the "%04d" splits the pattern into
    // prefix, width 4 and suffix, and the preview differs by its ".preview.png" suffix.
    EXPECT_EQ(
        result.out,
        "{\"plate\": \"sequence\", \"matte\": \"sequence\", \"frames\": {\"first\": 3, \"last\": 5, \"count\": 3}, "
        "\"output\": {\"pattern\": \"" +
            p + "/out.%04d.png\", \"kind\": \"sequence\", \"prefix\": \"" + p +
            "/out.\", \"width\": 4, \"suffix\": \".png\", \"first\": \"" + p + "/out.0003.png\", \"last\": \"" + p +
            "/out.0005.png\"}, \"preview\": {\"pattern\": \"" + p +
            "/out.%04d.preview.png\", \"kind\": \"sequence\", "
            "\"prefix\": \"" +
            p + "/out.\", \"width\": 4, \"suffix\": \".preview.png\", \"first\": \"" + p +
            "/out.0003.preview.png\", \"last\": \"" + p +
            "/out.0005.preview.png\"}, \"jobs\": 2, \"cpus\": " + std::to_string(AffinityCpus()) + "}\n");
    EXPECT_EQ(folder.Entries(), before);
}

// One still serves as both plate and matte. A still counts as the single frame 0, so first and
// last are 0 and the count is 1.
TEST(ZqhostRenderCheck, AMovieOutputAndNamesThatNeedEscaping) {
    zqtest::ScratchFolder folder;
    const fs::path odd = folder.path() / "a \"quoted\" \\ name";
    fs::create_directory(odd);
    WriteFrame((odd / "plate.png").string());
    const auto result = zqtest::RunZqhost({"render", (odd / "plate.png").string(), "--matte",
                                           (odd / "plate.png").string(), "-o", (odd / "keyed.mov").string(), "--check"},
                                          folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Escaped twice, once for C++ and once for JSON: the quote in the folder's name must arrive as
    // \" and its backslash as two backslashes.
    const std::string movie = folder.path().string() + "/a \\\"quoted\\\" \\\\ name/keyed.mov";
    EXPECT_NE(result.out.find("\"plate\": \"still\", \"matte\": \"still\", \"frames\": {\"first\": 0, \"last\": 0, "
                              "\"count\": 1}, \"output\": {\"pattern\": \"" +
                              movie + "\", \"kind\": \"movie\""),
              std::string::npos)
        << result.out;
}

// Each refusal of --check is the render's own, line and exit code, and leaves the folder as it was.
TEST(ZqhostRenderCheck, RefusesWhatTheRenderRefusesWithItsLineAndCode) {
    struct Case {
        const char* title;
        std::vector<std::string> options;
        std::string output;
        int exitCode;
    };
    // Code 2 goes with requests that are wrong in themselves, code 1 with files or folders that
    // are not there. "4-9" overlaps the plate's frames 1 to 6 but runs past them, so a partial
    // match must be refused too.
    const std::vector<Case> cases{
        {"an output that is the plate", {}, "plate.%04d.png", 2},
        {"an extension of no image format", {}, "out.%04d.xyz", 2},
        {"a format the host does not have", {"--format", "ABCD"}, "out.%04d.png", 2},
        {"a codec for images", {"--codec", "prores"}, "out.%04d.png", 2},
        {"one file for several frames", {}, "out.png", 2},
        {"frames the plate does not have", {"--frames", "4-9"}, "out.%04d.png", 1},
        {"a missing output folder", {}, "none/out.%04d.png", 1},
        {"a movie codec the container cannot carry", {"--codec", "prores"}, "out.webm", 2},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that nothing one case leaves can change the listing of
        // the next.
        zqtest::ScratchFolder folder;
        WriteShot(folder);
        const std::vector<std::string> before = folder.Entries();
        std::vector<std::string> options = c.options;
        const auto render = zqtest::RunZqhost(RenderArgs(folder, options, c.output), folder.path());
        options.push_back("--check");
        const auto check = zqtest::RunZqhost(RenderArgs(folder, options, c.output), folder.path());
        EXPECT_EQ(check.exitCode, c.exitCode) << c.title << ": " << check.err;
        EXPECT_EQ(render.exitCode, c.exitCode) << c.title << ": " << render.err;
        // Compared with the render's own text and not with a literal, so rewording a message needs
        // no change here as long as both paths share it.
        EXPECT_EQ(check.err, render.err) << c.title;
        EXPECT_TRUE(check.err.starts_with("zqhost render: ")) << c.title << ": " << check.err;
        EXPECT_EQ(check.out, "") << c.title;
        // Covers both runs, as the snapshot was taken before the first of them.
        EXPECT_EQ(folder.Entries(), before) << c.title;
    }
}

// Under `taskset -c 0,1` zqhost may use two CPUs, and runs two frames at once by default.
TEST(ZqhostRenderCheck, JobsFollowTheCpusOfTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The masks "0,1" and "1" below can be set only if this process may itself use both CPUs, so a
    // narrower machine skips the test instead of failing it.
    if (!CPU_ISSET(0, &set) || !CPU_ISSET(1, &set) || !fs::exists("/usr/bin/taskset")) {
        GTEST_SKIP() << "needs CPUs 0 and 1 and taskset";
    }
    zqtest::ScratchFolder folder;
    WriteShot(folder);
    // The first two rows let the mask decide the number of jobs; the third shows that --jobs 5
    // wins over a mask of two CPUs while "cpus" still tells 2.
    for (const auto& [cpus, options, jobs] :
         std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
             {"0,1", {}, "\"jobs\": 2, \"cpus\": 2}"},
             {"1", {}, "\"jobs\": 1, \"cpus\": 1}"},
             {"0,1", {"--jobs", "5"}, "\"jobs\": 5, \"cpus\": 2}"},
         }) {
        std::vector<std::string> args{"-c", cpus, ZQHOST_PATH};
        for (const auto& word : RenderArgs(folder, options)) args.push_back(word);
        args.push_back("--check");
        const auto result = zqtest::RunProgram("/usr/bin/taskset", args, folder.path());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Jobs and cpus close the JSON object, so matching the end with its brace is enough and
        // leaves the rest of the plan to the first test.
        EXPECT_TRUE(result.out.ends_with(jobs + "\n")) << cpus << ": " << result.out;
    }
}

}  // namespace
