// The composition in a Kdenlive project: tests/frei0r/data/keyed-by-luma-reversed.kdenlive is a
// project as Kdenlive 22.12 writes it (MLT XML: the bin, a black background track, two video
// tracks each a tractor of two playlists, the composition on the upper track, the matte's, over
// the plate's track below, with Matte Luma and Reverse set, and after it Kdenlive's own
// compositing of each track over the background, in that order). melt renders it, as Kdenlive's
// render does, and the frames must be those that `zqhost render --format bgra` keys from the same
// plate, matte and settings.
//
// Kdenlive's track compositing is MLT's qtblend, which needs a display: with one (xvfb-run) it
// takes part as in Kdenlive, and the frames are zqhost's laid over the opaque black background,
// to within the one level Qt's compositing may round differently; without one MLT leaves it out,
// and the frames are zqhost's own, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/frei0r/external_hosts.h"
#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/png_files.h"

namespace {

using zqtest::BgraFrame;
using zqtest::ProcessResult;

// The project's profile and length: three frames of 96 x 64, plate and matte of that size.
constexpr std::int32_t kWidth = 96;
constexpr std::int32_t kHeight = 64;
constexpr int kFrames = 3;
constexpr zqtest::KeySetting kProjectSetting{"luma", true};

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) throw std::runtime_error("cannot read " + path);
    return text.str();
}

std::string XmlEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The project with its clips' folder, @FOLDER@ in the file, set to `folder`.
std::string ProjectIn(const std::string& folder) {
    std::string project = ReadText(std::string(ZQ_SOURCE_DIR) + "/tests/frei0r/data/keyed-by-luma-reversed.kdenlive");
    const std::string placeholder = "@FOLDER@";
    const std::string value = XmlEscaped(folder);
    for (std::size_t at = project.find(placeholder); at != std::string::npos;
         at = project.find(placeholder, at + value.size())) {
        project.replace(at, placeholder.size(), value);
    }
    return project;
}

// `keyed` laid over opaque black, as Kdenlive's track compositing lays the keyed plate over its
// background: each colour times the alpha, alpha opaque.
BgraFrame OverBlack(const BgraFrame& keyed) {
    BgraFrame over(keyed.width, keyed.height);
    for (std::size_t i = 0; i < keyed.byteCount(); i += 4) {
        const unsigned alpha = keyed.bytes()[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            over.bytes()[i + c] = static_cast<std::uint8_t>((keyed.bytes()[i + c] * alpha + 127) / 255);
        }
        over.bytes()[i + 3] = 255;
    }
    return over;
}

// The first byte where `rendered` and `expected` differ by more than `tolerance`, or "".
std::string FirstDifferenceBeyond(const BgraFrame& rendered, const BgraFrame& expected, int tolerance) {
    if (rendered.width != expected.width || rendered.height != expected.height) return "the sizes differ";
    for (std::size_t i = 0; i < rendered.byteCount(); ++i) {
        const int difference = rendered.bytes()[i] - expected.bytes()[i];
        if (difference > tolerance || difference < -tolerance) {
            return "byte " + std::to_string(i) + ": " + std::to_string(rendered.bytes()[i]) + " where " +
                   std::to_string(expected.bytes()[i]) + " was expected";
        }
    }
    return "";
}

class KdenliveProject : public testing::TestWithParam<bool> {};

TEST_P(KdenliveProject, RenderedByMeltTheCompositionKeysAsZqhost) {
    const bool display = GetParam();
    if (!zqtest::IsInstalled(zqtest::MeltPath())) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh)";
    if (display && !zqtest::IsInstalled(zqtest::XvfbRunPath())) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh)";
    }
    const zqtest::TempFolder folder;
    for (int f = 1; f <= kFrames; ++f) {
        zqtest::WritePng(zqtest::FramePath(folder / "plate%03d.png", f),
                         zqtest::NoiseFrame(kWidth, kHeight, static_cast<std::uint32_t>(f)));
        zqtest::WritePng(zqtest::FramePath(folder / "matte%03d.png", f),
                         zqtest::NoiseFrame(kWidth, kHeight, static_cast<std::uint32_t>(500 + f)));
    }
    {
        std::ofstream project(folder / "project.kdenlive");
        project << ProjectIn(folder.path());
        ASSERT_TRUE(project.good());
    }

    // Kdenlive saves its black background track 20 minutes long (out="00:20:00.400"), and melt
    // renders as long as the longest track: out= ends the render with the clips.
    const std::vector<std::string> arguments = {folder / "project.kdenlive",
                                                "out=" + std::to_string(kFrames - 1),
                                                "-consumer",
                                                "avformat:" + (folder / "kdenlive%03d.png"),
                                                "vcodec=png",
                                                "pix_fmt=rgba",
                                                "an=1",
                                                "real_time=-1"};
    const ProcessResult melt =
        zqtest::RunMelt(arguments, folder / "kdenlive%03d.png", kFrames, folder / "melt.log", {{}, display});
    ASSERT_EQ(melt.exitCode, 0) << zqtest::CommandLine(arguments) << "\n" << melt.output;
    ASSERT_EQ(melt.output.find("zadir_ozere_zod:"), std::string::npos) << melt.output;
    ASSERT_TRUE(zqtest::WroteAnyFrame(folder / "kdenlive%03d.png", kFrames)) << melt.output;

    const ProcessResult zqhost =
        zqtest::ZqhostRender(folder / "plate%03d.png", folder / "matte%03d.png", folder / "zqhost%03d.png",
                             kProjectSetting, kFrames, folder / "zqhost.log");
    ASSERT_EQ(zqhost.exitCode, 0) << zqhost.output;
    const std::vector<BgraFrame> rendered = zqtest::ReadPngFrames(folder / "kdenlive%03d.png", 1, kFrames);
    const std::vector<BgraFrame> expected = zqtest::ReadPngFrames(folder / "zqhost%03d.png", 1, kFrames);
    for (int f = 0; f < kFrames; ++f) {
        if (display) {
            EXPECT_EQ(FirstDifferenceBeyond(rendered[f], OverBlack(expected[f]), 1), "") << "frame " << f + 1;
        } else {
            EXPECT_EQ(zqtest::FirstDifference(rendered[f], expected[f]), "") << "frame " << f + 1;
        }
    }
    // The composition did key: the frame is not the plate's, nor the plate's over black.
    const BgraFrame plate = zqtest::ReadPng(folder / "plate001.png");
    EXPECT_NE(zqtest::FirstDifference(rendered[0], plate), "");
    EXPECT_NE(FirstDifferenceBeyond(rendered[0], OverBlack(plate), 1), "");
}

INSTANTIATE_TEST_SUITE_P(, KdenliveProject, testing::Values(true, false), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "WithADisplay" : "Headless";
});

}  // namespace
