/*
 * Builds the command lines and environments of the child processes the end-to-end tests start,
 * hands them to RunProgram, and reads back the numbered PNG files they leave. RunMelt and
 * RunGstLaunch take FREI0R_PATH from the same rule and drop the same variables, while ZqhostRender
 * drops only the module variable. Printf patterns link a run to its files: FramePath expands them
 * both for ReadPngFrames and for the check RunMelt makes after an attempt.
 */
#include "tests/frei0r/external_hosts.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "tests/frei0r/png_files.h"

namespace zqtest {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

std::string PluginFolder(const HostSetup& setup) {
    return setup.pluginFolder.empty() ? std::filesystem::path(PluginPath()).parent_path().string() : setup.pluginFolder;
}

// Variables a user may have set that would make a host load another plug-in or module, or open a
// window: the children run without them.
const std::vector<std::string> kUnsetForHosts = {"ZADIR_OZERE_ZOD_MODULE", "DISPLAY", "WAYLAND_DISPLAY",
                                                 "MLT_FREI0R_PLUGIN_PATH", "GST_PLUGIN_PATH"};

// The display xvfb-run starts: the size and depth of an ordinary desktop.
const std::vector<std::string> kXvfbRun = {"-a", "-s", "-screen 0 1280x720x24"};

}  // namespace

std::string MeltPath() { return ZQ_MELT_PATH; }
std::string GstLaunchPath() { return ZQ_GST_LAUNCH_PATH; }
std::string ZqhostPath() { return ZQ_ZQHOST_PATH; }
std::string XvfbRunPath() { return ZQ_XVFB_RUN_PATH; }
std::string FfmpegPath() { return ZQ_FFMPEG_PATH; }

bool IsInstalled(const std::string& program) {
    // The error_code overload turns a missing path into false instead of an exception. The file
    // test is needed beside X_OK because a searchable directory passes access too.
    std::error_code error;
    return std::filesystem::is_regular_file(program, error) && access(program.c_str(), X_OK) == 0;
}

std::string FramePath(const std::string& pattern, int number) {
    // An int prints in at most 11 characters, so 16 spare bytes hold it and the NUL for patterns
    // like %d or %03d: "m%03d.png" with 7 gives "m007.png". A much wider field would be cut by
    // snprintf.
    std::vector<char> path(pattern.size() + 16);
    std::snprintf(path.data(), path.size(), pattern.c_str(), number);
    return path.data();
}

std::vector<BgraFrame> ReadPngFrames(const std::string& pattern, int first, int count) {
    std::vector<BgraFrame> frames;
    for (int f = first; f < first + count; ++f) frames.push_back(ReadPng(FramePath(pattern, f)));
    return frames;
}

void WriteMeltProfile(const std::string& path, int width, int height) {
    std::ofstream profile(path);
    profile << "description=frei0r test\nframe_rate_num=25\nframe_rate_den=1\nwidth=" << width << "\nheight=" << height
            << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=" << width
            << "\ndisplay_aspect_den=" << height << "\ncolorspace=709\n";
    // A file that could not be opened leaves the stream failed as well, so this check also catches
    // a bad path.
    if (!profile) throw std::runtime_error("cannot write " + path);
}

bool WroteAnyFrame(const std::string& pattern, int frames) {
    for (int f = 1; f <= frames; ++f) {
        if (std::filesystem::exists(FramePath(pattern, f))) return true;
    }
    return false;
}

ProcessResult RunMelt(const std::vector<std::string>& arguments, const std::string& outputPattern, int frames,
                      const std::string& logPath, const HostSetup& setup) {
    std::vector<std::string> argv;
    // The order matters: xvfb-run and its options come first, and everything from melt on is the
    // command it starts.
    if (setup.display) {
        argv.push_back(XvfbRunPath());
        argv.insert(argv.end(), kXvfbRun.begin(), kXvfbRun.end());
    }
    argv.push_back(MeltPath());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Environment environment = {
        {"FREI0R_PATH", PluginFolder(setup)}, {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}};
    ProcessResult result;
    for (int attempt = 0; attempt < kMeltAttempts; ++attempt) {
        result = RunProgram(argv, environment, kUnsetForHosts, logPath);
        // A non-zero exit is final and is not retried. Files left under the same pattern by an
        // earlier run would count as written, so each run needs a fresh pattern. If the last
        // attempt writes nothing either, its result still has exit code 0, and the caller has to
        // notice the absent frames.
        if (result.exitCode != 0 || WroteAnyFrame(outputPattern, frames)) break;
    }
    return result;
}

ProcessResult RunGstLaunch(const std::vector<std::string>& arguments, const std::string& logPath,
                           const HostSetup& setup) {
    std::vector<std::string> argv = {GstLaunchPath(), "-q"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A registry of the test's own, beside the log: the frei0r element is found in the build's
    // folder only, and the user's registry is neither read nor rewritten.
    const std::string registry = std::filesystem::path(logPath).parent_path() / "gst-registry.bin";
    const Environment environment = {{"FREI0R_PATH", PluginFolder(setup)}, {"GST_REGISTRY", registry}};
    return RunProgram(argv, environment, kUnsetForHosts, logPath);
}

ProcessResult ZqhostRender(const std::string& plate, const std::string& matte, const std::string& output,
                           const KeySetting& setting, int frames, const std::string& logPath) {
    std::vector<std::string> argv = {ZqhostPath(),
                                     "render",
                                     plate,
                                     "--matte",
                                     matte,
                                     "-o",
                                     output,
                                     "--format",
                                     "bgra",
                                     "--method",
                                     setting.method,
                                     "--frames",
                                     "1-" + std::to_string(frames)};
    // The switch takes no value, so leaving it out is how a plain key is requested.
    if (setting.reverse) argv.push_back("--reverse");
    return RunProgram(argv, {}, {"ZADIR_OZERE_ZOD_MODULE"}, logPath);
}

}  // namespace zqtest
