// A batch of outputs is written as one unit: its commit replaces every earlier file under the
// final names, or, when one of its renames fails, puts every earlier file back and removes the new
// ones, and leaves no temporary or kept file behind either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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

}  // namespace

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
    if (!refusedRename.empty() && refusedRename == from) {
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

}  // namespace
