// What a run ended at once (SIGKILL, a power cut) leaves beside its outputs: its lock file, hidden
// temporaries named after it, and perhaps the second name of an earlier output. The next run into
// that folder removes them once the run's lock is free, but never what a live run holds (however
// few descriptors it has), nor a file that is the only copy of an earlier output, nor any name
// that is not a gone run's, whatever it looks like.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunMark = ".zqhost-run-";

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Text(const std::string& path) {
    const auto bytes = zqtest::FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string FrameName(const std::string& pattern, int frame) {
    char name[64];
    std::snprintf(name, sizeof name, pattern.c_str(), frame);
    return name;
}

void WriteInputs(const zqtest::ScratchFolder& folder, int frames) {
    const zqtest::Image8 image = zqtest::MakeImage8(8, 6);
    for (int frame = 1; frame <= frames; ++frame)
        zqtest::WriteImage(folder / FrameName("plate.%04d.png", frame), image);
    zqtest::WriteImage(folder / "matte.png", image);
}

// The entries of `folder` that are runs' files, less those in `known`.
std::vector<std::string> RunFilesOf(const zqtest::ScratchFolder& folder, const std::vector<std::string>& known = {}) {
    std::vector<std::string> names;
    for (const std::string& name : folder.Entries()) {
        if (name.starts_with(kRunMark) && std::find(known.begin(), known.end(), name) == known.end()) {
            names.push_back(name);
        }
    }
    return names;
}

std::size_t LockFilesAmong(const std::vector<std::string>& names) {
    return static_cast<std::size_t>(
        std::count_if(names.begin(), names.end(), [](const std::string& name) { return name.ends_with(".lock"); }));
}

void WaitFor(const std::string& marker) {
    for (int wait = 0; wait < 3000 && !fs::exists(marker); ++wait) usleep(10'000);
}

// The arguments of a render of the plate's sequence into `output` through the module that renders
// frames from `slowFrom` on slowly: `marker` appears when it reaches the first of them.
std::vector<std::string> SlowRenderArguments(const zqtest::ScratchFolder& folder, const std::string& output) {
    return {"render",   folder / "plate.%04d.png", "--matte", folder / "matte.png",
            "-o",       folder / output,           "--jobs",  "1",
            "--module", ZQ_FAILING_MODULE_PATH};
}

std::map<std::string, std::string> SlowFrom(int slowFrom, const std::string& marker) {
    return {
        {"ZQ_FAIL_FROM_TIME", "100000"}, {"ZQ_SLOW_FROM_TIME", std::to_string(slowFrom)}, {"ZQ_SLOW_MARKER", marker}};
}

zqtest::ProgramResult SlowRender(const zqtest::ScratchFolder& folder, const std::string& output,
                                 const std::string& marker, const zqtest::WhileRunning& whileRunning) {
    return zqtest::RunZqhost(SlowRenderArguments(folder, output), folder.path(), SlowFrom(4, marker), whileRunning);
}

zqtest::ProgramResult RenderFirstFrames(const zqtest::ScratchFolder& folder, const std::string& output) {
    return zqtest::RunZqhost({"render", folder / "plate.%04d.png", "--matte", folder / "matte.png", "-o",
                              folder / output, "--frames", "1-2"},
                             folder.path());
}

TEST(ZqhostAbandonedRuns, AKilledRunsTemporariesAndLockAreSweptByTheNextRunAndALiveRunsAreKept) {
    zqtest::ScratchFolder folder;
    zqtest::ScratchFolder markers;
    WriteInputs(folder, 60);
    const std::vector<std::string> inputs = folder.Entries();

    const auto killed = SlowRender(folder, "killed.%04d.png", markers / "killed", [&](int processId) {
        WaitFor(markers / "killed");
        kill(processId, SIGKILL);
    });
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    const std::vector<std::string> abandoned = RunFilesOf(folder);
    ASSERT_EQ(LockFilesAmong(abandoned), 1u) << "a killed run leaves its lock file";
    ASSERT_GT(abandoned.size(), 1u) << "a killed run leaves its temporaries";

    std::vector<std::string> held;
    zqtest::ProgramResult next;
    const auto live = SlowRender(folder, "live.%04d.png", markers / "live", [&](int processId) {
        WaitFor(markers / "live");
        held = RunFilesOf(folder, abandoned);
        next = RenderFirstFrames(folder, "next.%04d.png");
        const std::vector<std::string> after = folder.Entries();
        for (const std::string& name : held) {
            EXPECT_TRUE(std::binary_search(after.begin(), after.end(), name)) << name << " of the live run was taken";
        }
        for (const std::string& name : abandoned) {
            EXPECT_FALSE(std::binary_search(after.begin(), after.end(), name)) << name << " of the killed run is left";
        }
        kill(processId, SIGTERM);
    });
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(LockFilesAmong(held), 1u);
    EXPECT_GT(held.size(), 1u);
    EXPECT_EQ(live.signal, SIGTERM) << live.err;

    // The stopped run removed its temporaries and then its lock file.
    std::vector<std::string> expected = inputs;
    expected.insert(expected.end(), {"next.0001.png", "next.0002.png"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.Entries(), expected);
}

// A run that holds more temporaries than it may open descriptors keeps every one of them from a
// second run into the same folder, and both end with every output written.
TEST(ZqhostAbandonedRuns, ARunWithFewDescriptorsKeepsAllItsTemporariesFromASecondRun) {
    constexpr int kFrames = 90;  // more than the 64 descriptors the first run may have
    zqtest::ScratchFolder folder;
    zqtest::ScratchFolder markers;
    WriteInputs(folder, kFrames);
    std::vector<std::string> arguments = SlowRenderArguments(folder, "first.%04d.png");
    arguments.insert(arguments.begin(), {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", ZQHOST_PATH});

    // The first run's last 30 frames take 6 s; the second starts once the first's earliest
    // temporaries are older than any age a sweep might wait for, and ends well before the first.
    std::vector<std::string> heldByFirst;
    std::vector<std::string> leftOfFirst;
    zqtest::ProgramResult second;
    const auto first =
        zqtest::RunProgram("/bin/sh", arguments, folder.path(), SlowFrom(kFrames - 30, markers / "first"), [&](int) {
            WaitFor(markers / "first");
            std::this_thread::sleep_for(std::chrono::milliseconds(3200));
            heldByFirst = RunFilesOf(folder);
            second = RenderFirstFrames(folder, "second.%04d.png");
            leftOfFirst = RunFilesOf(folder);
        });
    EXPECT_TRUE(std::includes(leftOfFirst.begin(), leftOfFirst.end(), heldByFirst.begin(), heldByFirst.end()))
        << "the second run took files of the first";
    EXPECT_EQ(LockFilesAmong(leftOfFirst), 1u) << "the first run ended before the second";
    EXPECT_GT(heldByFirst.size(), 64u);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");

    // Each output as a lone run writes it.
    zqtest::ScratchFolder alone;
    WriteInputs(alone, 2);
    const auto lone = zqtest::RunZqhost(SlowRenderArguments(alone, "first.%04d.png"), alone.path(),
                                        {{"ZQ_FAIL_FROM_TIME", "100000"}});
    ASSERT_EQ(lone.exitCode, 0) << lone.err;
    ASSERT_EQ(RenderFirstFrames(alone, "second.%04d.png").exitCode, 0);
    const auto firstFrame = zqtest::ReadImage8(alone / "first.0001.png");
    ASSERT_TRUE(firstFrame.has_value());
    for (int frame = 1; frame <= kFrames; ++frame) {
        const auto written = zqtest::ReadImage8(folder / FrameName("first.%04d.png", frame));
        ASSERT_TRUE(written.has_value()) << frame;
        EXPECT_EQ(written->samples, firstFrame->samples) << frame;
    }
    for (const std::string name : {"second.0001.png", "second.0002.png"}) {
        const auto written = zqtest::ReadImage8(folder / name);
        const auto keyedAlone = zqtest::ReadImage8(alone / name);
        ASSERT_TRUE(written.has_value() && keyedAlone.has_value()) << name;
        EXPECT_EQ(written->samples, keyedAlone->samples) << name;
    }
    EXPECT_EQ(RunFilesOf(folder), std::vector<std::string>{});
}

// A gone run's files as a killed run leaves them: its lock file, unlocked, and files named after it.
struct GoneRunFile {
    std::string name;
    enum { Plain, LinkOfOut, Symlink, Folder } kind = Plain;
};

void MakeFiles(const zqtest::ScratchFolder& folder, const std::vector<GoneRunFile>& files) {
    for (const GoneRunFile& file : files) {
        switch (file.kind) {
            case GoneRunFile::Plain:
                WriteText(folder / file.name, "the file " + file.name);
                break;
            case GoneRunFile::LinkOfOut:
                fs::create_hard_link(folder / "out.png", folder / file.name);
                break;
            case GoneRunFile::Symlink:
                fs::create_symlink(folder / "out.png", folder / file.name);
                break;
            case GoneRunFile::Folder:
                fs::create_directory(folder / file.name);
                break;
        }
    }
}

std::vector<std::string> NamesOf(const std::vector<GoneRunFile>& files) {
    std::vector<std::string> names;
    for (const GoneRunFile& file : files) names.push_back(file.name);
    return names;
}

// A gone run's temporaries go with its lock file; the second name of an earlier output is removed
// where the output's own name still holds it, and where it is the only copy (the run was ended
// between the renames of a commit) it is kept and named, and so is its run's lock file. Files an
// older zqhost may have left are named and kept; nothing else is touched, whatever it looks like.
TEST(ZqhostAbandonedRuns, OnlyAGoneRunsFilesAreRemovedAndAnEarlierOutputsOnlyCopyIsKept) {
    zqtest::ScratchFolder folder;
    WriteInputs(folder, 1);
    WriteText(folder / "out.png", "the earlier output");
    const std::vector<GoneRunFile> removed{
        {".zqhost-run-78-abcdefgh.lock"},
        {".zqhost-run-78-abcdefgh.0.out.png"},
        {".zqhost-run-78-abcdefgh.1-earlier.out.png", GoneRunFile::LinkOfOut},
        {".zqhost-run-77-deadbeef.0.lost.png"},
        {".zqhost-run-77-deadbeef.1.f.0001.exr"},
    };
    const std::string onlyCopy = ".zqhost-run-77-deadbeef.2-earlier.lost.png";
    const std::vector<GoneRunFile> kept{
        {".zqhost-run-77-deadbeef.lock"},  // kept while the earlier output it names is
        {onlyCopy},
        // Not a gone run's: no lock file of that run, not a plain file, or not a name zqhost gives.
        {".zqhost-run-79-abcdefgh.0.out.png"},
        {".zqhost-run-78-abcdefgh.2.link.png", GoneRunFile::Symlink},
        {".zqhost-run-78-abcdefgh.3.folder.png", GoneRunFile::Folder},
        {".zqhost-run-78-abcdefgh.out.png"},
        {".zqhost-run-78-abcdefgh.4."},
        {".zqhost-run-78-abcdefgh.5-later.out.png"},
        {".zqhost-run-78-ABCDEFGH.0.out.png"},
        {".zqhost-run-78-abcdefg.0.out.png"},
        {".zqhost-run--abcdefgh.0.out.png"},
        {".zqhost-run-78-abcdefgh.lock.png"},
        {"zqhost-run-78-abcdefgh.0.out.png"},
        {".notes.zqhost-backup"},
        {".render.zqhost-config"},
        // Names an older zqhost gave, kept and named.
        {".plan.zqhost-2024ab.txt"},
        {".out.zqhost-Ab12Cd.png"},
        {".out.zqhost-Ab12Cd.earlier.png", GoneRunFile::LinkOfOut},
        {".lost.zqhost-Xy34Zw.earlier.png"},
        {".link.zqhost-Ab12Cd.png", GoneRunFile::Symlink},
    };
    MakeFiles(folder, removed);
    MakeFiles(folder, kept);

    const auto result = zqtest::RunZqhost(
        {"render", folder / "plate.0001.png", "--matte", folder / "matte.png", "-o", folder / "result.png"},
        folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string warning = "zqhost render: warning: ";
    const std::string olderNote =
        " may be a temporary left by an older zqhost; it is left in place for you to remove\n";
    const auto keptNote = [&](const std::string& name) {
        return warning + "an earlier output is kept as '" + folder / name +
               "' (a run was ended before it could put it back)\n";
    };
    EXPECT_EQ(result.err, keptNote(onlyCopy) + keptNote(".lost.zqhost-Xy34Zw.earlier.png") + warning + "'" +
                              folder / ".out.zqhost-Ab12Cd.earlier.png'" + olderNote + warning + "'" +
                              folder / ".out.zqhost-Ab12Cd.png'" + olderNote + warning + "'" +
                              folder / ".plan.zqhost-2024ab.txt'" + olderNote);
    EXPECT_EQ(Text(folder / onlyCopy), "the file " + onlyCopy);
    EXPECT_EQ(Text(folder / "out.png"), "the earlier output");

    std::vector<std::string> expected{"matte.png", "out.png", "plate.0001.png", "result.png"};
    for (const std::string& name : NamesOf(kept)) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.Entries(), expected);

    // Once the earlier output is put back, the next run removes its run's lock file.
    fs::rename(folder / onlyCopy, folder / "lost.png");
    ASSERT_EQ(zqtest::RunZqhost(
                  {"render", folder / "plate.0001.png", "--matte", folder / "matte.png", "-o", folder / "result.png"},
                  folder.path())
                  .exitCode,
              0);
    EXPECT_FALSE(fs::exists(folder / ".zqhost-run-77-deadbeef.lock"));
}

// Thousands of leftovers make a few lines: the first ten of a kind by name, the rest by number.
TEST(ZqhostAbandonedRuns, ManyLeftoversAreNamedUpToTenAndCounted) {
    zqtest::ScratchFolder folder;
    WriteInputs(folder, 1);
    for (int n = 0; n < 13; ++n) WriteText(folder / FrameName(".f.zqhost-Ab%04d.png", n), "an older temporary");
    const auto result = zqtest::RunZqhost(
        {"render", folder / "plate.0001.png", "--matte", folder / "matte.png", "-o", folder / "result.png"},
        folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected;
    for (int n = 0; n < 10; ++n) {
        expected += "zqhost render: warning: '" + folder / FrameName(".f.zqhost-Ab%04d.png", n) +
                    "' may be a temporary left by an older zqhost; it is left in place for you to remove\n";
    }
    expected += "zqhost render: warning: 3 more files in '" + folder.path().string() +
                "' may be temporaries left by an older zqhost\n";
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(folder.Entries().size(), 3u + 13u);
}

}  // namespace
