// What a run ended at once (SIGKILL, a power cut) leaves beside its outputs: hidden temporaries,
// and perhaps the second name of an earlier output. The next run into that folder removes them,
// but never a temporary a live run holds, nor a file that is the only copy of an earlier output,
// nor any name that is not zqhost's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

// A file changed more recently than this may be one a run has just made and not yet locked: the
// sweep leaves it for a later run.
constexpr auto kSettled = std::chrono::milliseconds(3100);

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Text(const std::string& path) {
    const auto bytes = zqtest::FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteInputs(const zqtest::ScratchFolder& folder, int frames) {
    const zqtest::Image8 image = zqtest::MakeImage8(8, 6);
    for (int frame = 1; frame <= frames; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "plate.%04d.png", frame);
        zqtest::WriteImage(folder / name, image);
    }
    zqtest::WriteImage(folder / "matte.png", image);
}

// The entries of `folder` whose names start with `prefix` and hold zqhost's mark.
std::vector<std::string> TemporariesOf(const zqtest::ScratchFolder& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& name : folder.Entries()) {
        if (name.rfind(prefix, 0) == 0 && name.find(".zqhost-") != std::string::npos) names.push_back(name);
    }
    return names;
}

void WaitFor(const std::string& marker) {
    for (int wait = 0; wait < 3000 && !fs::exists(marker); ++wait) usleep(10'000);
}

// A render of the plate's sequence into `output` that renders its first three frames at once,
// then slows down: `marker` appears when it has reserved their temporaries.
zqtest::ProgramResult SlowRender(const zqtest::ScratchFolder& folder, const std::string& output,
                                 const std::string& marker, const zqtest::WhileRunning& whileRunning) {
    return zqtest::RunZqhost({"render", folder / "plate.%04d.png", "--matte", folder / "matte.png", "-o",
                              folder / output, "--jobs", "1", "--module", ZQ_FAILING_MODULE_PATH},
                             folder.path(),
                             {{"ZQ_FAIL_FROM_TIME", "100000"}, {"ZQ_SLOW_FROM_TIME", "4"}, {"ZQ_SLOW_MARKER", marker}},
                             whileRunning);
}

TEST(ZqhostAbandonedRuns, AKilledRunsTemporariesAreSweptByTheNextRunAndALiveRunsAreKept) {
    zqtest::ScratchFolder folder;
    zqtest::ScratchFolder markers;
    WriteInputs(folder, 60);
    const std::vector<std::string> inputs = folder.Entries();

    const auto killed = SlowRender(folder, "killed.%04d.png", markers / "killed", [&](int processId) {
        WaitFor(markers / "killed");
        kill(processId, SIGKILL);
    });
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    const std::vector<std::string> abandoned = TemporariesOf(folder, ".killed.");
    ASSERT_FALSE(abandoned.empty()) << "a killed run leaves its temporaries";

    std::vector<std::string> held;
    zqtest::ProgramResult next;
    const auto live = SlowRender(folder, "live.%04d.png", markers / "live", [&](int processId) {
        WaitFor(markers / "live");
        std::this_thread::sleep_for(kSettled);
        held = TemporariesOf(folder, ".live.");
        next = zqtest::RunZqhost({"render", folder / "plate.%04d.png", "--matte", folder / "matte.png", "-o",
                                  folder / "next.%04d.png", "--frames", "1-2"},
                                 folder.path());
        const std::vector<std::string> after = folder.Entries();
        for (const std::string& name : held) {
            EXPECT_TRUE(std::binary_search(after.begin(), after.end(), name)) << name << " of the live run was taken";
        }
        EXPECT_TRUE(TemporariesOf(folder, ".killed.").empty()) << "the killed run's temporaries are left";
        kill(processId, SIGTERM);
    });
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_FALSE(held.empty());
    EXPECT_EQ(live.signal, SIGTERM) << live.err;

    std::vector<std::string> expected = inputs;
    expected.insert(expected.end(), {"next.0001.png", "next.0002.png"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.Entries(), expected);
}

// The second name of an earlier output is removed where the output's own name still holds it; where
// it is the only copy (the run was ended between the renames of a commit) it is kept and named.
// Names zqhost does not give, and what is not a plain file, are left alone.
TEST(ZqhostAbandonedRuns, AnEarlierOutputsOnlyCopyIsNamedAndKeptAndOthersNamesLeftAlone) {
    zqtest::ScratchFolder folder;
    WriteInputs(folder, 1);
    WriteText(folder / "out.png", "the earlier output");
    fs::create_hard_link(folder / "out.png", folder / ".out.zqhost-Ab12Cd.earlier.png");
    const std::string onlyCopy = folder / ".lost.zqhost-Xy34Zw.earlier.png";
    WriteText(onlyCopy, "the only copy of an earlier output");
    WriteText(folder / ".lost.zqhost-Qq56Rr.png", "an abandoned temporary");
    WriteText(folder / ".plain.zqhost-Qq56Rr", "an abandoned temporary without an extension");
    const std::vector<std::string> notOurs{
        ".out.zqhost-short.png",        ".out.zqhost-Ab12Cd.png.bak", "out.zqhost-Ab12Cd.png",
        ".out.zqhost-Ab12C!.png",       ".link.zqhost-Ab12Cd.png",    ".folder.zqhost-Ab12Cd.png",
        ".out.zqhost-Ab12Cd.later.png",
    };
    for (const std::string& name : notOurs) {
        if (name.starts_with(".link.")) {
            fs::create_symlink(folder / "out.png", folder / name);
        } else if (name.starts_with(".folder.")) {
            fs::create_directory(folder / name);
        } else {
            WriteText(folder / name, "not zqhost's");
        }
    }
    std::this_thread::sleep_for(kSettled);

    const auto result = zqtest::RunZqhost(
        {"render", folder / "plate.0001.png", "--matte", folder / "matte.png", "-o", folder / "result.png"},
        folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "zqhost render: warning: an earlier output is kept as '" + onlyCopy +
                              "' (a run was ended before it could put it back)\n");
    EXPECT_EQ(Text(onlyCopy), "the only copy of an earlier output");
    EXPECT_EQ(Text(folder / "out.png"), "the earlier output");

    std::vector<std::string> expected{"matte.png", "out.png", "plate.0001.png", "result.png",
                                      fs::path(onlyCopy).filename().string()};
    expected.insert(expected.end(), notOurs.begin(), notOurs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.Entries(), expected);
}

}  // namespace
