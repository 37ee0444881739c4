// What the movie tests share: a fixture that finds ffmpeg and ffprobe (the test skipped without
// them) and runs them and zqhost in its scratch folder, and the names of numbered frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zqhost_test_support.h"

namespace zqtest {

// Frame `frame` of the sequence `stem`.%04d.png.
inline std::string FrameName(const std::string& stem, int frame) {
    char number[16];
    std::snprintf(number, sizeof number, ".%04d.png", frame);
    return stem + number;
}

class MovieTest : public ::testing::Test {
protected:
    using Args = std::vector<std::string>;

    void SetUp() override {
        ffmpeg_ = FindOnPath("ffmpeg").value_or("");
        ffprobe_ = FindOnPath("ffprobe").value_or("");
        if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
    std::string At(const std::string& name) const { return folder_ / name; }
    ProgramResult RunFfmpeg(Args args) {
        args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
        return RunProgram(ffmpeg_, args, folder_.path());
    }
    void Ffmpeg(const Args& args) {
        const auto made = RunFfmpeg(args);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // The plate `file` ffmpeg encodes with `encode` from the sequence `sequence` (frames from 1,
    // at 25 a second).
    void EncodeSequence(const std::string& sequence, const Args& encode, const std::string& file) {
        Args args{"-framerate", "25", "-start_number", "1", "-i", At(sequence)};
        args.insert(args.end(), encode.begin(), encode.end());
        args.push_back(At(file));
        Ffmpeg(args);
    }
    // ffprobe's `entries` of the streams `streams` selects, read with `options`: values joined by
    // commas, one line a stream (or a frame or packet, when `entries` names their fields).
    std::string Probe(const std::string& file, const std::string& entries, const Args& options = {},
                      const std::string& streams = "v:0") {
        Args args{"-v", "error", "-select_streams", streams};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-show_entries", entries, "-of", "csv=p=0", file});
        const auto probed = RunProgram(ffprobe_, args, folder_.path());
        EXPECT_EQ(probed.exitCode, 0) << probed.err;
        std::string out = probed.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
        return out;
    }
    ProgramResult Render(Args args, const std::map<std::string, std::string>& env = {},
                         const WhileRunning& whileRunning = {}) {
        args.insert(args.begin(), "render");
        return RunZqhost(args, folder_.path(), env, whileRunning);
    }
    // An opaque white matte of `width` x `height`, which keys nothing away.
    void WriteWhite(const std::string& name, int width, int height) {
        Image8 white = MakeImage8(width, height);
        for (auto& sample : white.samples) sample = 255;
        WriteImage(At(name), white);
    }

    ScratchFolder folder_;
    std::string ffmpeg_;
    std::string ffprobe_;
};

}  // namespace zqtest
