// What a user meets when something is wrong: one clear line on stderr, a non-zero exit code that
// says what kind of failure it was, and nothing left under the output's name, not even a
// temporary file, also when the failure comes part-way through a sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

// Starts zqhost on renders that must fail, and on a few that must work, and checks exit code,
// stderr and what is left in the folder. Most failures are rows of one table: a row prepares a
// fresh scratch folder and gives a command line in which Expand puts the folder's path, and a
// single loop makes the same checks on each row. The tests after it cover what a row cannot
// express: an earlier output, stop signals, file permissions and a zqhost lacking a library. A
// folder listing taken before the run is the usual measure of "nothing left behind".
constexpr int kFileError = 1;
// For a command line that cannot be carried out as written, such as an output format without
// alpha; a missing or unreadable file gives kFileError instead.
constexpr int kUsageError = 2;
constexpr int kModuleError = 3;
// The module was loaded and its render reported an error; a module that cannot be loaded or has no
// entry point gives kModuleError.
constexpr int kEffectError = 4;

// Setting the low bit makes each sample odd, so no channel is 0, alpha included: 0x40 becomes
// 0x41. The seed is the path's length plus one, so it is not 0, and two paths of equal length,
// such as plate.png and matte.png in one folder, share it.
void WriteOpaque(const std::string& path, int width = 8, int height = 6) {
    zqtest::Image8 image = zqtest::MakeImage8(width, height);
    zqtest::ByteStream bytes(static_cast<std::uint32_t>(path.size()) + 1);
    for (auto& sample : image.samples) sample = bytes.Next() | 1;
    zqtest::WriteImage(path, image);
}

// The name keeps its image extension, so the refusal has to come from the content.
void WriteGarbage(const std::string& path) { std::ofstream(path, std::ios::binary) << "this is not an image\n"; }

// Both ends are included, and an existing file of the same name is replaced. A setup that wants
// one odd frame therefore writes the sequence first and that frame afterwards.
void WriteSequence(const zqtest::ScratchFolder& folder, const char* stem, int first, int last) {
    for (int frame = first; frame <= last; ++frame) {
        char name[64];
        std::snprintf(name, sizeof name, "%s.%04d.png", stem, frame);
        WriteOpaque(folder / name);
    }
}

// One row of the table. The environment comes last and has a default, so that rows which need no
// variables can leave it out.
struct ErrorCase {
    const char* title;
    // Runs before the folder is listed, so whatever it creates, even a folder in the way of an
    // output, must still be there after the failure.
    std::function<void(const zqtest::ScratchFolder&)> setup;
    // Arguments after "render"; "@" stands for the scratch folder's path.
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> messageParts;  // each must appear in the one line, "@" as above
    std::map<std::string, std::string> environment = {};
};

// Replaces each "@" and has no way to write a literal one. The inserted path is not scanned again.
// With a folder /tmp/x, "@/out.png" becomes /tmp/x/out.png.
std::string Expand(const std::string& text, const zqtest::ScratchFolder& folder) {
    std::string expanded;
    for (const char c : text) expanded += c == '@' ? folder.path().string() : std::string(1, c);
    return expanded;
}

// A valid pair of equal size, for rows where the fault lies in the arguments or the module and the
// inputs must not be what is refused.
void StillInputs(const zqtest::ScratchFolder& folder) {
    WriteOpaque(folder / "plate.png");
    WriteOpaque(folder / "matte.png");
}

std::vector<ErrorCase> ErrorCases() {
    // This module fails with error 1234 and the text "fake render failure", which the rows below
    // expect back. ZQ_FAIL_FROM_TIME puts the failure off to a given frame; without it even a
    // still fails.
    const std::string failing = ZQ_FAILING_MODULE_PATH;
    const std::string noEntry = ZQ_NO_ENTRY_MODULE_PATH;
    return {
        {"missing plate",
         [](const auto& f) { WriteOpaque(f / "matte.png"); },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kFileError,
         {"cannot read '@/plate.png': no such file"}},
        {"unreadable plate",
         [](const auto& f) {
             WriteGarbage(f / "plate.png");
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kFileError,
         {"cannot read '@/plate.png'"}},
        {"plate is a folder",
         [](const auto& f) {
             // A folder with an image's name exists, so a plain test for existence would let it
             // through; the message must tell it from a missing file.
             fs::create_directory(f / "plate.png");
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kFileError,
         {"cannot read '@/plate.png': it is a folder"}},
        {"plate is a pipe",
         [](const auto& f) {
             // Nothing ever writes to this pipe. Opening it for reading in the ordinary way would
             // block, so zqhost must look at the kind of file first or this row would hang.
             mkfifo((f / "plate.png").c_str(), 0600);
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kFileError,
         {"cannot read '@/plate.png': it is not a regular file"}},
        {"plate too wide for the host",
         [](const auto& f) {
             // A single row of 140,000,000 pixels. The last argument comes to 140 + 3 *
             // 140,000,000 = 420,000,140. The expected message quotes the width, so the refusal
             // must be about the size and not a general read failure.
             zqtest::WritePlainTiff(f / "plate.tif", 140'000'000, 1, 140, 140 + 3 * std::uint64_t{140'000'000});
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.tif", "--matte", "@/matte.png", "-o", "@/out.png"},
         kFileError,
         {"cannot read '@/plate.tif': an image 140000000 pixels wide is too wide for the host"}},
        {"missing matte",
         [](const auto& f) { WriteOpaque(f / "plate.png"); },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kFileError,
         {"cannot read '@/matte.png': no such file"}},
        {"unreadable matte",
         [](const auto& f) {
             // The plate is good here, so the message must blame the matte and name its path.
             WriteOpaque(f / "plate.png");
             WriteGarbage(f / "matte.png");
         },
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kFileError,
         {"cannot read '@/matte.png'"}},
        {"matte sequence shorter than the plate",
         [](const auto& f) {
             // Plate frames 1 to 4 against matte frames 1 and 2: the first gap is frame 3, and
             // that is the file the message has to name.
             WriteSequence(f, "plate", 1, 4);
             WriteSequence(f, "matte", 1, 2);
         },
         {"@/plate.%04d.png", "--matte", "@/matte.%04d.png", "-o", "@/out.%04d.png"},
         kFileError,
         {"the matte is shorter than the plate: '@/matte.0003.png' is missing (the plate has frames 1-4)"}},
        {"plate frame missing inside --frames",
         [](const auto& f) {
             // The matte is a still, which serves any number of frames, so the plate alone falls
             // short of the range 1-3 asked for.
             WriteSequence(f, "plate", 1, 2);
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png", "--frames", "1-3"},
         kFileError,
         {"the plate has no frame 3: '@/plate.0003.png' is missing"}},
        {"no plate frames found",
         [](const auto& f) { WriteOpaque(f / "matte.png"); },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png"},
         kFileError,
         {"no frames of the plate '@/plate.%04d.png' found"}},
        {"unreadable plate frame part-way",
         [](const auto& f) {
             // Frame 4 is spoilt after the whole sequence is written. With one job the good frames
             // 1 to 3 come before it, so the row also checks that their outputs do not stay.
             WriteSequence(f, "plate", 1, 5);
             WriteGarbage(f / "plate.0004.png");
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png", "--jobs", "1"},
         kFileError,
         {"cannot read '@/plate.0004.png'"}},
        {"unsupported --format",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png", "--format", "RGBA"},
         kUsageError,
         {"unsupported --format 'RGBA'", "VUya, vUYa, BGra, ARgb, Vuya, Bgra, Argb, vuya, VUYA, argb, bgra"}},
        {"module without EffectMain",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png", "--module", noEntry},
         kModuleError,
         {"EffectMain", noEntry}},
        {"module file missing",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png", "--module", "@/none.zqx"},
         kModuleError,
         {"@/none.zqx"}},
        {"render returns an error",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png", "--module", failing},
         kEffectError,
         {"returned error 1234", "\"fake render failure\""}},
        {"render fails part-way through a sequence",
         [](const auto& f) {
             // Failing from frame 4 lets frames 1 to 3 render first. With --preview each of them
             // has a second file, which must be gone as well.
             WriteSequence(f, "plate", 1, 5);
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png", "--preview", "--jobs", "1", "--module",
          failing},
         kEffectError,
         {"render of frame 4 returned error 1234", "\"fake render failure\""},
         {{"ZQ_FAIL_FROM_TIME", "4"}}},
        // Whichever job fails first, the failure told is that of the earliest frame: here the
        // largest, which its job reads and keys last.
        {"render fails on many frames at once",
         [](const auto& f) {
             // Frame 2 is then overwritten at 1024 by 768, 786,432 pixels against 48 for the
             // others. Frames 2 to 12 all fail, and the small ones are likely to do so first, yet
             // the message must name frame 2.
             WriteSequence(f, "plate", 1, 12);
             WriteOpaque(f / "plate.0002.png", 1024, 768);
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png", "--jobs", "12", "--module", failing},
         kEffectError,
         {"render of frame 2 returned error 1234"},
         {{"ZQ_FAIL_FROM_TIME", "2"}}},
        {"output format without alpha",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.jpg"},
         kUsageError,
         {"cannot write '@/out.jpg'", "cannot hold alpha"}},
        {"output extension of no image format",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.xyz"},
         kUsageError,
         {"cannot write '@/out.xyz': no image format for its extension"}},
        {"movie output in a container without alpha",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.mp4"},
         kUsageError,
         {"cannot write '@/out.mp4': zqhost writes movies with alpha only as .mov, .mkv, .webm, .avi"}},
        {"movie codec the container cannot carry with alpha",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.webm", "--codec", "prores"},
         kUsageError,
         {"cannot write '@/out.webm': .webm cannot carry prores with alpha (use vp9)"}},
        {"--codec for an image output",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png", "--codec", "png"},
         kUsageError,
         {"--codec is for a movie OUTPUT"}},
        {"output folder missing",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/none/out.png"},
         kFileError,
         {"no folder '@/none'"}},
        {"an output frame's name taken by a folder",
         [](const auto& f) {
             // Frame 1 has a free name and frame 2 does not. The folder in the way is part of the
             // listing taken before the run, so it must survive while no out.0001.png may appear.
             WriteSequence(f, "plate", 1, 3);
             WriteOpaque(f / "matte.png");
             fs::create_directory(f / "out.0002.png");
         },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png", "--jobs", "1"},
         kFileError,
         {"cannot write '@/out.0002.png': it is a folder"}},
        {"a preview frame's name taken by a folder",
         [](const auto& f) {
             // The keyed frames have free names here; the clash is with the preview of the last
             // frame alone.
             WriteSequence(f, "plate", 1, 3);
             WriteOpaque(f / "matte.png");
             fs::create_directory(f / "out.0003.preview.png");
         },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png", "--preview"},
         kFileError,
         {"cannot write '@/out.0003.preview.png': it is a folder"}},
        {"several frames into one file",
         [](const auto& f) {
             // Three plate frames and an output name without a number: the message must give the
             // count, 3.
             WriteSequence(f, "plate", 1, 3);
             WriteOpaque(f / "matte.png");
         },
         {"@/plate.%04d.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kUsageError,
         {"OUTPUT '@/out.png' names one file, but 3 frames are rendered"}},
        {"sequence output for a still",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.%04d.png"},
         kUsageError,
         {"names a sequence"}},
        {"--frames for a still",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.png", "--frames", "1-2"},
         kUsageError,
         {"--frames needs a sequence or movie INPUT"}},
        {"matte sequence for a still plate",
         [](const auto& f) {
             // The reverse of a still matte under a sequence plate, which other rows use as a
             // valid input: a still plate does not take a matte of several frames.
             WriteOpaque(f / "plate.png");
             WriteSequence(f, "matte", 1, 2);
         },
         {"@/plate.png", "--matte", "@/matte.%04d.png", "-o", "@/out.png"},
         kUsageError,
         {"is a single image"}},
        {"printf directive in the output name",
         StillInputs,
         {"@/plate.png", "--matte", "@/matte.png", "-o", "@/out.%s.png"},
         kUsageError,
         {"bad OUTPUT name", "unsupported '%' directive"}},
        {"printf directive in the plate name",
         StillInputs,
         {"@/plate.%n.png", "--matte", "@/matte.png", "-o", "@/out.png"},
         kUsageError,
         {"bad INPUT name"}},
        {"no arguments", StillInputs, {}, kUsageError, {"no INPUT given"}},
    };
}

TEST(ZqhostRenderErrors, OneLineNonZeroExitAndNothingLeftBehind) {
    for (const ErrorCase& c : ErrorCases()) {
        zqtest::ScratchFolder folder;
        c.setup(folder);
        // Listed after the setup and before the run; taken earlier, it would count the inputs as
        // files left behind.
        const std::vector<std::string> before = folder.Entries();
        std::vector<std::string> args{"render"};
        // A row with no arguments leaves "render" alone on the command line, which is how the last
        // row gets its "no INPUT given".
        for (const auto& arg : c.args) args.push_back(Expand(arg, folder));
        const auto result = zqtest::RunZqhost(args, folder.path(), c.environment);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.title << ": " << result.err;
        // Exactly one newline: a second message, or a last line without its end, fails here.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.title << ": " << result.err;
        EXPECT_TRUE(result.err.starts_with("zqhost render: ")) << c.title << ": " << result.err;
        // The parts are looked for one by one and in any order, so a row pins the words that
        // matter and leaves the rest of the message free. They are expanded like the arguments,
        // since messages quote full paths.
        for (const auto& part : c.messageParts) {
            EXPECT_NE(result.err.find(Expand(part, folder)), std::string::npos)
                << c.title << ": expected '" << Expand(part, folder) << "' in: " << result.err;
        }
        EXPECT_EQ(folder.Entries(), before) << c.title << ": the folder changed";
        EXPECT_EQ(result.out, "") << c.title;
    }
}

TEST(ZqhostRenderErrors, AFailedRenderLeavesAnEarlierOutputAsItWas) {
    zqtest::ScratchFolder folder;
    StillInputs(folder);
    // Plain text and not an image, so that any rewriting of the file, even by a valid render,
    // would show.
    std::ofstream(folder / "out.png", std::ios::binary) << "the previous result";
    const auto result = zqtest::RunZqhost({"render", folder / "plate.png", "--matte", folder / "matte.png", "-o",
                                           folder / "out.png", "--module", ZQ_FAILING_MODULE_PATH},
                                          folder.path());
    EXPECT_EQ(result.exitCode, kEffectError) << result.err;
    const auto bytes = zqtest::FileBytes(folder / "out.png");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the previous result");
    // Written out in full to show that no temporary stays beside the three files; the comparison
    // relies on the names coming in sorted order.
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"matte.png", "out.png", "plate.png"}));
}

// A signal that asks zqhost to stop ends a render between frames: the frames written so far are
// removed with their temporaries, an earlier output stays as it was, and zqhost then ends by
// that signal, as the shell that sent it expects.
TEST(ZqhostRenderErrors, AStopSignalEndsTheRenderWithNothingLeftBehind) {
    // Each signal gets a fresh pair of folders, so a marker from one round cannot release the next
    // one early.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        zqtest::ScratchFolder folder;
        // The marker file lives in a second folder, because in the first it would count as
        // something the render left behind.
        zqtest::ScratchFolder elsewhere;
        WriteSequence(folder, "plate", 1, 8);
        WriteOpaque(folder / "matte.png");
        // Frame 1 is among those rendered before the stop, so this shows that its new version does
        // not replace the old file ahead of the end.
        std::ofstream(folder / "out.0001.png", std::ios::binary) << "the previous result";
        const std::vector<std::string> before = folder.Entries();
        const std::string started = elsewhere / "frame 4 started";
        const auto stopWhenStarted = [&](int processId) {
            // Waits for the module's marker, at most 2000 times 10 ms or about 20 seconds. After
            // that the signal is sent anyway, so a render that never reaches frame 4 fails the
            // checks below instead of waiting for ever.
            for (int wait = 0; wait < 2000 && !fs::exists(started); ++wait) usleep(10'000);
            kill(processId, signal);
        };
        // A failure time of 1000 lies beyond the plate's 8 frames, so the module does not fail
        // here. It is used for its slowness from frame 4 on, which with one job gives the signal
        // time to land in mid-render.
        const auto result = zqtest::RunZqhost(
            {"render", folder / "plate.%04d.png", "--matte", folder / "matte.png", "-o", folder / "out.%04d.png",
             "--jobs", "1", "--module", ZQ_FAILING_MODULE_PATH},
            folder.path(), {{"ZQ_FAIL_FROM_TIME", "1000"}, {"ZQ_SLOW_FROM_TIME", "4"}, {"ZQ_SLOW_MARKER", started}},
            stopWhenStarted);
        // The process must have died of the signal itself; catching it and exiting with an
        // ordinary code would not pass.
        EXPECT_EQ(result.signal, signal) << "exit code " << result.exitCode << ": " << result.err;
        EXPECT_NE(result.err.find("zqhost render: stopped by signal " + std::to_string(signal)), std::string::npos)
            << result.err;
        EXPECT_EQ(folder.Entries(), before) << "signal " << signal;
        const auto bytes = zqtest::FileBytes(folder / "out.0001.png");
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the previous result");
    }
}

TEST(ZqhostRenderErrors, OutputGetsTheUsersUsualPermissions) {
    zqtest::ScratchFolder folder;
    StillInputs(folder);
    const auto result = zqtest::RunZqhost(
        {"render", folder / "plate.png", "--matte", folder / "matte.png", "-o", folder / "out.png"}, folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // umask can be read only by setting it, so it is set to 0 and put back at once. A file created
    // between the two calls would get wider permissions than usual.
    const mode_t mask = umask(0);
    umask(mask);
    const auto permissions = fs::status(folder / "out.png").permissions();
    // The usual rule for new files: 0666 less the mask's bits. A mask of 022 gives 0644, and one
    // of 077 gives 0600.
    EXPECT_EQ(static_cast<unsigned>(permissions) & 0777u, 0666u & ~static_cast<unsigned>(mask))
        << "a temporary file's private permissions must not stay on the output";
}

// A zqhost without its image library beside it still renders the files it reads and writes
// itself, and refuses every other file in one line naming the library it could not load.
TEST(ZqhostRenderErrors, WithoutItsImageLibraryOnlyTheOtherFilesAreRefused) {
    zqtest::ScratchFolder folder;
    const fs::path built = fs::path(ZQHOST_PATH).parent_path();
    const fs::path bin = folder.path() / "bin";
    fs::create_directory(bin);
    // A real copy and not a link: the error expected below names the library inside this folder,
    // and a linked program might be traced back to the build folder, where the library may be
    // found.
    fs::copy_file(ZQHOST_PATH, bin / "zqhost");
    // Links to what the render needs beside the program. The image library is left out on purpose;
    // adding zqhost-openimageio.so here would defeat the test.
    for (const char* name : {"libRastra.so", "libSolvane.so", "libKinetra.so", "ZQFilterZadirOzereZod.zqx"}) {
        fs::create_symlink(built / name, bin / name);
    }
    const std::string zqhost = (bin / "zqhost").string();
    const zqtest::Image8 image = zqtest::MakeImage8(5, 4);
    zqtest::WriteUncompressedTiff(folder / "plate.tif", image);
    WriteOpaque(folder / "plate.png");
    // Written by the test's own helper, not by the copied zqhost, so the missing library does not
    // matter to it.
    zqtest::WriteImage(folder / "plate.tga", image);

    // The first row reads a TIFF and writes a TGA, the second reads and writes PNG. TGA is thus
    // written without the library, although reading one is refused below.
    const std::vector<std::vector<std::string>> direct{
        {"render", folder / "plate.tif", "--matte", folder / "plate.tif", "-o", folder / "out.tga"},
        {"render", folder / "plate.png", "--matte", folder / "plate.png", "-o", folder / "out.png"},
    };
    for (const auto& args : direct) {
        const auto result = zqtest::RunProgram(zqhost, args, folder.path());
        EXPECT_EQ(result.exitCode, 0) << args[1] << " " << args[5] << ": " << result.err;
        // Index 5 is the path after "-o", and index 1 is the plate; a row with its arguments in
        // another order would check the wrong file.
        EXPECT_TRUE(fs::exists(args[5]));
    }

    const std::string library = (bin / "zqhost-openimageio.so").string();
    // The first row is refused for its input, a TGA plate, the second for its output, an EXR. The
    // name out2 keeps them apart from the out.tga that the loop above has written.
    const std::vector<std::vector<std::string>> refused{
        {"render", folder / "plate.tga", "--matte", folder / "plate.tif", "-o", folder / "out2.tga"},
        {"render", folder / "plate.tif", "--matte", folder / "plate.tif", "-o", folder / "out2.exr"},
    };
    for (const auto& args : refused) {
        const auto result = zqtest::RunProgram(zqhost, args, folder.path());
        // A file error and not a module error, even though a library failed to load: to the user
        // it is the image that cannot be read or written.
        EXPECT_EQ(result.exitCode, kFileError) << args[1] << " " << args[5];
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find("cannot load the image library '" + library + "'"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(folder / "out2.tga") || fs::exists(folder / "out2.exr"));
    }
}

}  // namespace
