// The programs the end-to-end tests run as frei0r hosts or as the reference: melt, gst-launch-1.0
// and zqhost, each as a child process whose environment points it at the build's plug-in (and at
// nothing else a user may have set), and the frames they read and write.
#pragma once

#include <string>
#include <vector>

#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/process_support.h"

namespace zqtest {

// A setting of the transition: the frei0r method word and Reverse.
struct KeySetting {
    const char* method;
    bool reverse;
    std::string name() const { return std::string(method) + (reverse ? "-reversed" : ""); }
};
inline constexpr KeySetting kEverySetting[] = {{"alpha", false}, {"alpha", true}, {"luma", false}, {"luma", true}};

// The programs as CMake found them; a name that is not an executable file when one is absent.
std::string MeltPath();
std::string GstLaunchPath();
std::string ZqhostPath();
std::string XvfbRunPath();
std::string FfmpegPath();
// Whether `program` names an executable file.
bool IsInstalled(const std::string& program);

// `pattern` with its one printf number (%d, %03d) filled in.
std::string FramePath(const std::string& pattern, int number);
// The PNG frames `pattern` numbers first .. first + count - 1.
std::vector<BgraFrame> ReadPngFrames(const std::string& pattern, int first, int count);
// An MLT profile of `width` x `height` square pixels at 25 frames a second, progressive.
void WriteMeltProfile(const std::string& path, int width, int height);

// Where a host looks for frei0r plug-ins, and whether it has a display.
struct HostSetup {
    std::string pluginFolder;  // FREI0R_PATH; empty for the build's folder
    // Runs melt under xvfb-run on a display of its own, so that modules that need one (MLT's Qt
    // module and its qtblend transition, which Kdenlive's track compositing uses) take part.
    bool display = false;
};

// Runs melt with `arguments` and waits for it, its output gathered in `logPath`.
//
// On a busy machine melt can end at once, report success and write nothing: its transport loop
// may find the consumer stopped before the consumer's own thread has started, and then stops it
// (seen on 2 loaded cores in about a third of runs). Such a run has not reached the transition,
// so it is run again, up to kMeltAttempts times in all; a run that wrote any of the frames
// `outputPattern` numbers 1 .. frames is taken as it is.
inline constexpr int kMeltAttempts = 10;
ProcessResult RunMelt(const std::vector<std::string>& arguments, const std::string& outputPattern, int frames,
                      const std::string& logPath, const HostSetup& setup = {});
// Whether any of the frames `pattern` numbers 1 .. frames exists.
bool WroteAnyFrame(const std::string& pattern, int frames);

// Runs gst-launch-1.0 with `arguments` (a pipeline, one element or property a word) and waits.
ProcessResult RunGstLaunch(const std::vector<std::string>& arguments, const std::string& logPath,
                           const HostSetup& setup = {});

// zqhost render of frames 1 .. frames of the sequences `plate` and `matte` into `output`, with
// the frames handed to the effect as "bgra" images, as the plug-in hands them.
ProcessResult ZqhostRender(const std::string& plate, const std::string& matte, const std::string& output,
                           const KeySetting& setting, int frames, const std::string& logPath);

}  // namespace zqtest
