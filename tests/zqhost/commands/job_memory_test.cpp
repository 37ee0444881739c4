// A render asked for more jobs than memory holds frames for runs fewer, and says so on stderr.
#include "tools/zqhost/commands/job_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(ZqhostJobMemory, MemAvailableIsReadFromMeminfo) {
    EXPECT_EQ(zqhost::ParseMemAvailable("MemTotal:       16314124 kB\nMemFree:         1024 kB\n"
                                        "MemAvailable:    8123456 kB\nBuffers:          4 kB\n"),
              std::uint64_t{8123456} * 1024);
    EXPECT_EQ(zqhost::ParseMemAvailable("MemAvailable: 0 kB"), 0u);
    // Kernels before 3.14 have no such line; a damaged one is not taken for a number.
    EXPECT_EQ(zqhost::ParseMemAvailable("MemTotal: 1 kB\nMemFree: 1 kB\n"), std::nullopt);
    EXPECT_EQ(zqhost::ParseMemAvailable("MemAvailable:   kB\n"), std::nullopt);
    EXPECT_EQ(zqhost::ParseMemAvailable("MemAvailable: 12 MB\n"), std::nullopt);
    EXPECT_EQ(zqhost::ParseMemAvailable(""), std::nullopt);
    const auto here = zqhost::AvailableMemory();
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(*here, 0u);
}

TEST(ZqhostJobMemory, JobsAreLoweredToThoseWhoseFramesFit) {
    // A 4K float frame: two 128 MiB images and the bands.
    const std::uint64_t job = zqhost::JobBytes(4096, 2048, 16);
    EXPECT_EQ(job, 2 * 4096u * 2048u * 16u + 4 * kMiB);
    struct Case {
        std::size_t asked;
        std::uint64_t available;
        std::size_t jobs;
    };
    for (const Case& c : std::vector<Case>{
             {8, 100 * job, 8},    // plenty
             {8, 3 * job + 1, 3},  // three fit
             {8, 3 * job - 1, 2},  // not quite three
             {8, job / 2, 1},      // not even one: one is tried, and told by name if it fails
             {1, 0, 1},            // nothing known to be free
             {16, 16 * job, 16},   // exactly
         }) {
        EXPECT_EQ(zqhost::JobsThatFit(c.asked, job, c.available), c.jobs) << c.asked << " " << c.available;
    }
    EXPECT_EQ(zqhost::JobsThatFit(4, 0, 0), 4u);
    EXPECT_EQ(zqhost::LoweredJobsNote(8, 3, 260 * kMiB, 1700 * kMiB),
              "--jobs lowered from 8 to 3: each job holds 260 MiB for its frames and 1.7 GiB of memory is available");
}

TEST(ZqhostJobMemory, MoviesCountWhatTheirDecodersAndEncodersHoldBesideTheJobs) {
    EXPECT_EQ(zqhost::ParseResident("Name:\tzqhost\nVmHWM:\t  9000 kB\nVmRSS:\t  4096 kB\nRssAnon: 1 kB\n"),
              4096u * 1024);
    EXPECT_EQ(zqhost::ParseResident("VmRSS:\t12 MB\n"), 0u);
    EXPECT_EQ(zqhost::ParseResident("Name: zqhost\n"), 0u);
    EXPECT_GT(zqhost::ResidentBytes(), 0u);
    // The fixed part comes off what is available before jobs are counted; the memory already
    // held does not (the system has already taken it from what it says is available).
    const zqhost::MemoryNeeds needs{100 * kMiB, 300 * kMiB, 200 * kMiB};
    EXPECT_EQ(needs.Total(3), 1000 * kMiB);
    struct Case {
        std::uint64_t available;
        std::size_t jobs;
    };
    for (const Case& c : std::vector<Case>{{2000 * kMiB, 8}, {1100 * kMiB, 4}, {1099 * kMiB, 3}, {200 * kMiB, 1}}) {
        EXPECT_EQ(zqhost::JobsThatFit(8, needs, c.available), c.jobs) << c.available;
    }
    EXPECT_EQ(zqhost::LoweredJobsNote(8, 3, needs, 1099 * kMiB),
              "--jobs lowered from 8 to 3: each job holds 200 MiB for its frames, the movies 300 MiB beside, and "
              "1.1 GiB of memory is available (counted on: 1000 MiB in all)");
    EXPECT_EQ(zqhost::LoweredJobsNote(8, 1, zqhost::MemoryNeeds{0, 0, 20 * kMiB}, 30 * kMiB),
              "--jobs lowered from 8 to 1: each job holds 20 MiB for its frames and 30 MiB of memory is available "
              "(counted on: 20 MiB in all)");
}

// Wired into the render: the first plate's size lowers the jobs, with one note, and the outputs
// are those of any other number of jobs.
TEST(ZqhostJobMemory, ARenderRunsTheJobsThatFitAndSaysSo) {
    zqtest::ScratchFolder folder;
    zqtest::ByteStream bytes(7);
    for (int frame = 1; frame <= 8; ++frame) {
        zqtest::Image8 image = zqtest::MakeImage8(64, 48);
        for (auto& sample : image.samples) sample = bytes.Next();
        char name[32];
        std::snprintf(name, sizeof name, "plate.%04d.png", frame);
        zqtest::WriteImage(folder / name, image);
    }
    zqtest::WriteImage(folder / "matte.png", zqtest::MakeImage8(64, 48));
    const std::uint64_t job = zqhost::JobBytes(64, 48, 4);
    const auto render = [&](const std::string& output, const std::string& jobs, std::uint64_t available) {
        return zqtest::RunZqhost({"render", folder / "plate.%04d.png", "--matte", folder / "matte.png", "-o",
                                  folder / output, "--jobs", jobs},
                                 folder.path(), {{"ZQHOST_TEST_AVAILABLE_MEMORY", std::to_string(available)}});
    };
    const auto lowered = render("low.%04d.png", "8", 2 * job + job / 2);
    ASSERT_EQ(lowered.exitCode, 0) << lowered.err;
    // The note ends with what the render counted on, the process's own memory included.
    const std::string note = "zqhost render: note: " + zqhost::LoweredJobsNote(8, 2, job, 2 * job + job / 2);
    EXPECT_EQ(lowered.err.substr(0, note.size() + 14), note + " (counted on: ") << lowered.err;
    EXPECT_EQ(lowered.err.substr(lowered.err.size() - 9), " in all)\n") << lowered.err;
    EXPECT_EQ(std::count(lowered.err.begin(), lowered.err.end(), '\n'), 1) << lowered.err;
    const auto one = render("one.%04d.png", "8", job / 4);
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_NE(one.err.find("--jobs lowered from 8 to 1"), std::string::npos) << one.err;
    const auto plenty = render("all.%04d.png", "8", 100 * job);
    ASSERT_EQ(plenty.exitCode, 0) << plenty.err;
    EXPECT_EQ(plenty.err, "");
    for (int frame = 1; frame <= 8; ++frame) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%04d.png", frame);
        const auto all = zqtest::FileBytes(folder / ("all" + std::string(suffix)));
        EXPECT_EQ(zqtest::FileBytes(folder / ("low" + std::string(suffix))), all) << frame;
        EXPECT_EQ(zqtest::FileBytes(folder / ("one" + std::string(suffix))), all) << frame;
    }
}

}  // namespace
