// A batch of outputs is written as one unit: its commit replaces every earlier file under the
// final names, or, when one of its renames fails, puts every earlier file back and removes the new
// ones, and leaves no temporary or kept file behind either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../zqhost_test_support.h"
#include "tools/zqhost/image_files/image_io.h"

namespace {

namespace fs = std::filesystem;

// Whether the file system the batch writes to makes hard links, as most do, or refuses them, as
// FAT and some network shares do; the batch then keeps each earlier file by renaming it aside.
enum class Links { Made, Refused };
Links linksOfThisFileSystem = Links::Made;

// A name whose rename the file system refuses (EACCES), as one it will not let go; empty for none.
std::string refusedRename;
// Whether it refuses the renames that put earlier outputs back after a failed commit.
bool refusesPuttingBack = false;

// What a sweep of another run does to the next file the batch locks, between its creation and its
// lock: nothing, take the lock and remove the file before the batch locks it, or hold the lock
// while the batch tries and remove the file after.
enum class SweepAtLock { None, RemovesTheFile, HoldsTheLock };
SweepAtLock sweepAtNextLock = SweepAtLock::None;

std::string NameOfDescriptor(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    return std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace

// The batch's calls to flock come here, so that a test can play a sweep that meets a run's new lock
// file before the run has locked it.
extern "C" int flock(int fd, int operation) noexcept {
    const SweepAtLock sweep = std::exchange(sweepAtNextLock, SweepAtLock::None);
    if (sweep == SweepAtLock::None) return static_cast<int>(syscall(SYS_flock, fd, operation));
    const std::string path = NameOfDescriptor(fd);
    if (sweep == SweepAtLock::RemovesTheFile) {
        unlink(path.c_str());
        return static_cast<int>(syscall(SYS_flock, fd, operation));
    }
    const int sweeper = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    syscall(SYS_flock, sweeper, LOCK_EX);
    const int result = static_cast<int>(syscall(SYS_flock, fd, operation));
    const int why = errno;
    unlink(path.c_str());
    close(sweeper);
    errno = why;
    return result;
}

// The batch's calls to linkat come here, so that a test can play a file system without links.
extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
    if (linksOfThisFileSystem == Links::Refused) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_linkat, fromFolder, from, toFolder, to, flags));
}

// And its calls to rename, so that a test can have one refused while its temporary is still there.
extern "C" int rename(const char* from, const char* to) noexcept {
    if ((!refusedRename.empty() && refusedRename == from) || (refusesPuttingBack && std::strstr(from, "-earlier."))) {
        errno = EACCES;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace {

std::string Contents(const std::string& path) {
    const auto bytes = zqtest::FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// How the rename of an output's temporary onto its final name fails, if it does: its temporary is
// gone by the time of the commit, or the file system refuses the rename with the temporary there.
enum class RenameFault { None, TemporaryLost, Refused };

// One output of a batch: its name, what lay under it before (nothing when empty), and how its
// rename fails.
struct Output {
    std::string name;
    std::optional<std::string> earlier;
    RenameFault fault = RenameFault::None;
};

// Reserves and writes every output ("new <name>"), then commits the batch.
std::optional<std::string> WriteAndCommit(const zqtest::ScratchFolder& folder, const std::vector<Output>& outputs,
                                          std::size_t threads) {
    for (const Output& output : outputs) {
        if (output.earlier) WriteText(folder / output.name, *output.earlier);
    }
    zqhost::OutputBatch batch;
    for (const Output& output : outputs) {
        const std::string temporary = batch.Reserve(folder / output.name);
        WriteText(temporary, "new " + output.name);
        if (output.fault == RenameFault::TemporaryLost) fs::remove(temporary);
        if (output.fault == RenameFault::Refused) refusedRename = temporary;
    }
    std::optional<std::string> error;
    try {
        batch.Commit(threads);
    } catch (const zqhost::FileError& failure) {
        error = failure.what();
    }
    refusedRename.clear();
    return error;
}

// The commit's two main paths, run on a file system with links and on one without.
class OutputBatchCommit : public testing::TestWithParam<Links> {
protected:
    void SetUp() override { linksOfThisFileSystem = GetParam(); }
    void TearDown() override { linksOfThisFileSystem = Links::Made; }
};

INSTANTIATE_TEST_SUITE_P(OnFileSystems, OutputBatchCommit, testing::Values(Links::Made, Links::Refused),
                         [](const testing::TestParamInfo<Links>& info) {
                             return info.param == Links::Made ? "WithLinks" : "WithoutLinks";
                         });

TEST_P(OutputBatchCommit, ReplacesEveryEarlierFileAndLeavesNothingElse) {
    zqtest::ScratchFolder folder;
    const std::vector<Output> outputs{{"a.tga", "earlier a"}, {"b.tga", std::nullopt}, {"c.tga", "earlier c"}};
    // A second name of c's earlier file keeps what it had: the commit replaces names, not contents.
    WriteText(folder / "c.tga", "earlier c");
    fs::create_hard_link(folder / "c.tga", folder / "c-link.tga");
    ASSERT_EQ(WriteAndCommit(folder, outputs, 2), std::nullopt);
    for (const Output& output : outputs) EXPECT_EQ(Contents(folder / output.name), "new " + output.name);
    EXPECT_EQ(Contents(folder / "c-link.tga"), "earlier c");
    EXPECT_EQ(fs::hard_link_count(folder / "c-link.tga"), 1u);
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"a.tga", "b.tga", "c-link.tga", "c.tga"}));
}

// Outputs before the failing rename were already in place: each earlier file is back under its
// name, and the new file is gone where there was none. Those after it were never replaced. The
// failing output's temporary, when it is still there, is removed with the others.
TEST_P(OutputBatchCommit, AFailedRenamePutsBackEveryEarlierFile) {
    const std::pair<RenameFault, std::string> faults[] = {{RenameFault::TemporaryLost, "No such file or directory"},
                                                          {RenameFault::Refused, "Permission denied"}};
    for (const auto& [fault, why] : faults) {
        SCOPED_TRACE(why);
        zqtest::ScratchFolder folder;
        const std::vector<Output> outputs{{"a.tga", "earlier a"},
                                          {"b.tga", std::nullopt},
                                          {"c.tga", "earlier c", fault},
                                          {"d.tga", "earlier d"},
                                          {"e.tga", std::nullopt}};
        const auto error = WriteAndCommit(folder, outputs, 3);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, "cannot write '" + folder / "c.tga" + "': " + why);
        EXPECT_EQ(Contents(folder / "a.tga"), "earlier a");
        EXPECT_EQ(Contents(folder / "c.tga"), "earlier c");
        EXPECT_EQ(Contents(folder / "d.tga"), "earlier d");
        EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"a.tga", "c.tga", "d.tga"}));
    }
}

// A folder that took an output's name after the checks before rendering is refused at the commit,
// before any earlier file is replaced.
TEST(OutputBatch, AFolderUnderAFinalNameReplacesNothing) {
    zqtest::ScratchFolder folder;
    WriteText(folder / "a.tga", "earlier a");
    {
        zqhost::OutputBatch batch;
        WriteText(batch.Reserve(folder / "a.tga"), "new a");
        WriteText(batch.Reserve(folder / "b.tga"), "new b");
        fs::create_directory(folder / "b.tga");
        try {
            batch.Commit();
            ADD_FAILURE() << "the commit went through";
        } catch (const zqhost::FileError& error) {
            EXPECT_EQ(std::string(error.what()), "cannot write '" + folder / "b.tga" + "': it is a folder");
        }
    }
    EXPECT_EQ(Contents(folder / "a.tga"), "earlier a");
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"a.tga", "b.tga"}));
}

// A final name as long as a name may be still gets a temporary (and, at the commit, a kept earlier
// file) beside it.
TEST(OutputBatch, ALongestFinalNameCanBeWritten) {
    zqtest::ScratchFolder folder;
    const std::string name = std::string(255 - 4, 'n') + ".tga";
    ASSERT_EQ(WriteAndCommit(folder, {{name, "earlier"}}, 1), std::nullopt);
    EXPECT_EQ(Contents(folder / name), "new " + name);
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{name});
}

// The hidden entries of `folder` as the batch leaves them while it lives: its lock file, and
// temporaries named after it that end in their final names.
struct RunFiles {
    std::vector<std::string> locks;
    std::vector<std::string> others;
};

RunFiles RunFilesOf(const std::filesystem::path& folder) {
    RunFiles files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".")) continue;
        (name.ends_with(".lock") ? files.locks : files.others).push_back(name);
    }
    std::sort(files.others.begin(), files.others.end());
    return files;
}

// Whether another open file could take the lock of `path` now.
bool LockIsFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// While the batch lives, each folder it writes into holds one lock file of the batch, locked, and
// every temporary there is named after it and ends in its final name; the lock files go with the
// batch, whether it committed or not.
TEST(OutputBatch, EachFolderHoldsOneLockedLockFileThatNamesTheTemporaries) {
    for (const bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "committed" : "not committed");
        zqtest::ScratchFolder folder;
        fs::create_directory(folder / "sub");
        {
            zqhost::OutputBatch batch;
            const std::vector<std::string> names{"a.0001.png", "sub/b.exr", "a.0002.png", "sub/c.mov"};
            for (const std::string& name : names) WriteText(batch.Reserve(folder / name), "new " + name);
            for (const auto& [where, finals] :
                 {std::pair{folder.path(), std::vector<std::string>{"a.0001.png", "a.0002.png"}},
                  std::pair{folder.path() / "sub", std::vector<std::string>{"b.exr", "c.mov"}}}) {
                const RunFiles files = RunFilesOf(where);
                ASSERT_EQ(files.locks.size(), 1u) << where;
                EXPECT_FALSE(LockIsFree(where / files.locks[0])) << where;
                const std::string run = files.locks[0].substr(0, files.locks[0].size() - std::string(".lock").size());
                ASSERT_EQ(files.others.size(), finals.size()) << where;
                for (std::size_t i = 0; i < finals.size(); ++i) {
                    EXPECT_TRUE(files.others[i].starts_with(run + ".")) << files.others[i];
                    EXPECT_TRUE(files.others[i].ends_with("." + finals[i])) << files.others[i];
                }
            }
            if (commits) batch.Commit();
        }
        const std::vector<std::string> left =
            commits ? std::vector<std::string>{"a.0001.png", "a.0002.png", "sub"} : std::vector<std::string>{"sub"};
        EXPECT_EQ(folder.Entries(), left);
        EXPECT_EQ(RunFilesOf(folder / "sub").locks, std::vector<std::string>{});
    }
}

// A batch of many outputs keeps one descriptor per folder open, not one per temporary.
TEST(OutputBatch, ManyTemporariesKeepOneDescriptorPerFolder) {
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    zqtest::ScratchFolder folder;
    {
        zqhost::OutputBatch batch;
        WriteText(batch.Reserve(folder / "f.0000.tga"), "new");
        const auto before = openDescriptors();
        for (int frame = 1; frame < 300; ++frame) {
            WriteText(batch.Reserve(folder / ("f." + std::to_string(frame) + ".tga")), "new");
        }
        EXPECT_EQ(openDescriptors(), before);
        batch.Commit();
    }
    EXPECT_EQ(folder.Entries().size(), 300u);
}

// A sweep that meets the batch's new lock file before the batch has locked it takes it for a gone
// run's and removes it. The batch sees that its file is no longer under its name, or that another
// holds the lock, and makes another: its temporaries are named after a lock file it holds.
TEST(OutputBatch, ALockFileASweepTookBeforeItWasLockedIsMadeAgain) {
    for (const SweepAtLock sweep : {SweepAtLock::RemovesTheFile, SweepAtLock::HoldsTheLock}) {
        SCOPED_TRACE(sweep == SweepAtLock::RemovesTheFile ? "removed" : "held");
        zqtest::ScratchFolder folder;
        zqhost::OutputBatch batch;
        sweepAtNextLock = sweep;
        const std::string temporary = batch.Reserve(folder / "a.png");
        EXPECT_EQ(sweepAtNextLock, SweepAtLock::None);
        const RunFiles files = RunFilesOf(folder.path());
        ASSERT_EQ(files.locks.size(), 1u);
        EXPECT_FALSE(LockIsFree(folder / files.locks[0]));
        const std::string run = files.locks[0].substr(0, files.locks[0].size() - std::string(".lock").size());
        EXPECT_TRUE(fs::path(temporary).filename().string().starts_with(run + ".")) << temporary;
    }
}

// A lock file another run holds keeps that run's temporaries from the sweep; once its lock is free,
// the next batch into the folder removes them and the lock file.
TEST(OutputBatch, ASweepTakesARunsFilesOnlyOnceItsLockIsFree) {
    zqtest::ScratchFolder folder;
    const std::string lock = folder / ".zqhost-run-5-abcdefgh.lock";
    const std::string temporary = folder / ".zqhost-run-5-abcdefgh.0.a.png";
    WriteText(lock, "");
    WriteText(temporary, "a live run's frame");
    const int held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    {
        zqhost::OutputBatch batch;
        batch.Reserve(folder / "b.png");
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(Contents(temporary), "a live run's frame");
    }
    close(held);
    {
        zqhost::OutputBatch batch;
        batch.Reserve(folder / "b.png");
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_FALSE(fs::exists(temporary));
    }
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{});
}

// A failed commit that cannot put an earlier output back leaves it under its second name, named in
// the error. The batch's lock file stays with it, so that the next batch into the folder names it
// again instead of losing sight of it.
TEST(OutputBatch, AnEarlierOutputAFailedCommitCouldNotPutBackIsNamedByTheNextBatch) {
    zqtest::ScratchFolder folder;
    refusesPuttingBack = true;
    const auto error =
        WriteAndCommit(folder, {{"a.tga", "earlier a"}, {"b.tga", std::nullopt, RenameFault::Refused}}, 1);
    refusesPuttingBack = false;
    ASSERT_TRUE(error.has_value());
    const RunFiles files = RunFilesOf(folder.path());
    ASSERT_EQ(files.locks.size(), 1u);
    ASSERT_EQ(files.others.size(), 1u);
    const std::string kept = folder / files.others[0];
    EXPECT_EQ(*error, "cannot write '" + folder / "b.tga" + "': Permission denied; the earlier '" + folder / "a.tga" +
                          "' is kept as '" + kept + "'");
    EXPECT_EQ(Contents(kept), "earlier a");

    std::vector<std::string> notes;
    {
        zqhost::OutputBatch batch([&](const std::string& note) { notes.push_back(note); });
        batch.Reserve(folder / "c.tga");
    }
    EXPECT_EQ(notes, std::vector<std::string>{"an earlier output is kept as '" + kept +
                                              "' (a run was ended before it could put it back)"});
    EXPECT_EQ(Contents(kept), "earlier a");
}

}  // namespace
