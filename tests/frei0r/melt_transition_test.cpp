// The plug-in in a host nobody here wrote: MLT's melt renders a plate and a matte of another size
// through the transition, headless, to PNG files, and the keyed frames are compared byte for byte
// with what `zqhost render --format bgra` writes for the same frames and settings.
//
// MLT scales every track to the profile's size before a transition sees it, so "the same frames"
// are the frames as MLT hands them over: melt renders the plate track and the matte track alone
// with the same profile, and zqhost keys those.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/frei0r/external_hosts.h"
#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/png_files.h"

namespace {

using zqtest::BgraFrame;
using zqtest::KeySetting;
using zqtest::ProcessResult;

constexpr std::int32_t kProfileWidth = 96;
constexpr std::int32_t kProfileHeight = 64;
constexpr std::int32_t kMatteWidth = 80;  // another size and another shape: 2:1 against 3:2
constexpr std::int32_t kMatteHeight = 40;

class MeltTransition : public testing::Test {
protected:
    void SetUp() override {
        if (!zqtest::IsInstalled(zqtest::MeltPath())) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh)";
    }

    // Writes `frames` frames of plate (the profile's size) and matte (another size), numbered
    // from 0, and the profile.
    void WriteClip(int frames) {
        frames_ = frames;
        for (int f = 0; f < frames; ++f) {
            zqtest::WritePng(zqtest::FramePath(folder_ / "plate%03d.png", f),
                             zqtest::NoiseFrame(kProfileWidth, kProfileHeight, static_cast<std::uint32_t>(f)));
            zqtest::WritePng(zqtest::FramePath(folder_ / "matte%03d.png", f),
                             zqtest::NoiseFrame(kMatteWidth, kMatteHeight, static_cast<std::uint32_t>(1000 + f)));
        }
        zqtest::WriteMeltProfile(folder_ / "profile", kProfileWidth, kProfileHeight);
    }

    // One track of the clip, as a producer: the image sequence read by MLT's pixbuf producer.
    std::vector<std::string> Track(const char* name) const {
        return {"pixbuf:" + (folder_ / name) + "%03d.png", "begin=0", "out=" + std::to_string(frames_ - 1)};
    }

    // Runs melt on `producers` (and `transition`, when not empty) into the PNG sequence `output`
    // (numbered from 1, as the image writer numbers), with `consumer` properties.
    void Melt(const std::vector<std::string>& producers, const std::vector<std::string>& transition,
              const std::string& output, const std::vector<std::string>& consumer = {"real_time=-1"}) {
        std::vector<std::string> argv = {"-profile", folder_ / "profile"};
        argv.insert(argv.end(), producers.begin(), producers.end());
        argv.insert(argv.end(), transition.begin(), transition.end());
        argv.insert(argv.end(), {"-consumer", "avformat:" + (folder_ / output), "vcodec=png", "pix_fmt=rgba", "an=1"});
        argv.insert(argv.end(), consumer.begin(), consumer.end());
        const ProcessResult result = zqtest::RunMelt(argv, folder_ / output, frames_, folder_ / "melt.log");
        ASSERT_EQ(result.exitCode, 0) << zqtest::CommandLine(argv) << "\n" << result.output;
        // The plug-in reports every fault it meets on standard error.
        ASSERT_EQ(result.output.find("zadir_ozere_zod:"), std::string::npos) << result.output;
        ASSERT_TRUE(zqtest::WroteAnyFrame(folder_ / output, frames_))
            << "melt wrote no frame in " << zqtest::kMeltAttempts << " runs of " << zqtest::CommandLine(argv) << "\n"
            << result.output;
    }

    std::vector<std::string> Transition(const KeySetting& setting, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> argv = {"-transition",
                                         "frei0r.zadir_ozere_zod",
                                         "a_track=0",
                                         "b_track=1",
                                         std::string("method=") + setting.method,
                                         std::string("reverse=") + (setting.reverse ? "1" : "0")};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    void MeltKeyed(const KeySetting& setting, const std::string& output,
                   const std::vector<std::string>& transition = {},
                   const std::vector<std::string>& consumer = {"real_time=-1"}) {
        std::vector<std::string> producers = Track("plate");
        producers.push_back("-track");
        const std::vector<std::string> matte = Track("matte");
        producers.insert(producers.end(), matte.begin(), matte.end());
        Melt(producers, Transition(setting, transition), output, consumer);
    }

    void ZqhostRender(const KeySetting& setting, const std::string& output) {
        const ProcessResult result = zqtest::ZqhostRender(folder_ / "plate-mlt%03d.png", folder_ / "matte-mlt%03d.png",
                                                          folder_ / output, setting, frames_, folder_ / "zqhost.log");
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    std::vector<BgraFrame> ReadFrames(const std::string& pattern) const {
        return zqtest::ReadPngFrames(folder_ / pattern, 1, frames_);
    }

    static void ExpectSameFrames(const std::vector<BgraFrame>& actual, const std::vector<BgraFrame>& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t f = 0; f < actual.size(); ++f) {
            EXPECT_EQ(zqtest::FirstDifference(actual[f], expected[f]), "") << "frame " << f + 1;
        }
    }

    zqtest::TempFolder folder_;
    int frames_ = 0;
};

TEST_F(MeltTransition, KeyedFramesEqualZqhostRenderForBothMethodsPlainAndReversed) {
    WriteClip(3);
    Melt(Track("plate"), {}, "plate-mlt%03d.png");
    Melt(Track("matte"), {}, "matte-mlt%03d.png");
    const std::vector<BgraFrame> plates = ReadFrames("plate-mlt%03d.png");
    // MLT hands the transition the matte at the plate's size.
    for (const BgraFrame& matte : ReadFrames("matte-mlt%03d.png")) {
        ASSERT_EQ(matte.width, kProfileWidth);
        ASSERT_EQ(matte.height, kProfileHeight);
    }

    for (const KeySetting& setting : zqtest::kEverySetting) {
        SCOPED_TRACE(setting.name());
        MeltKeyed(setting, "melt-" + setting.name() + "%03d.png");
        ZqhostRender(setting, "zqhost-" + setting.name() + "%03d.png");
        const std::vector<BgraFrame> keyed = ReadFrames("melt-" + setting.name() + "%03d.png");
        ExpectSameFrames(keyed, ReadFrames("zqhost-" + setting.name() + "%03d.png"));
        // The transition did key: some alpha differs from the plate's.
        EXPECT_NE(zqtest::FirstDifference(keyed[0], plates[0]), "");
    }
}

// A longer job on several of melt's render threads, each with an instance of its own, and with
// the transition's frames cut into slices keyed at once through one instance: the same bytes as
// one thread.
TEST_F(MeltTransition, SeveralRenderThreadsGiveTheSameBytes) {
    WriteClip(8);
    const KeySetting setting{"luma", false};
    MeltKeyed(setting, "one-thread%03d.png");
    MeltKeyed(setting, "four-threads%03d.png", {}, {"real_time=-4"});
    MeltKeyed(setting, "slices%03d.png", {"threads=0"}, {"real_time=-2"});
    const std::vector<BgraFrame> oneThread = ReadFrames("one-thread%03d.png");
    ExpectSameFrames(ReadFrames("four-threads%03d.png"), oneThread);
    ExpectSameFrames(ReadFrames("slices%03d.png"), oneThread);
}

}  // namespace
