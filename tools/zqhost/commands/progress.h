// What zqhost shows while it renders: on a terminal a progress bar with frames done, frames per
// second and the time left, redrawn in place; elsewhere one summary line at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zqhost {

struct ProgressFigures {
    std::int64_t done = 0;
    std::int64_t total = 0;
    double elapsedSeconds = 0.0;
};

// "1:05" for 65 seconds, "1:01:05" from an hour on; seconds rounded up, so that a time left is
// never shown as 0:00 before the end.
std::string FormatDuration(double seconds);
// "[#######.............]  12/40 frames  24.5 fps  0:02 left"; fps and time left read "--" until
// a frame is done and time has passed.
std::string FormatProgressLine(const ProgressFigures& figures, int barWidth = 24);
// "keyed 40 frames in 1.6 s (24.5 fps): out.%04d.png"
std::string FormatSummary(std::int64_t frames, double seconds, std::string_view output);

// True when `stream` is a terminal.
bool IsTerminal(std::FILE* stream);

// Redraws the progress line on `terminal`, or does nothing when it is null.
class ProgressBar {
public:
    ProgressBar(std::FILE* terminal, std::int64_t total) : terminal_(terminal), total_(total) {}
    void Show(std::int64_t done, double elapsedSeconds);
    // Draws the last state and ends the line.
    void Finish(std::int64_t done, double elapsedSeconds);

private:
    std::FILE* terminal_;
    std::int64_t total_;
    std::size_t lastLength_ = 0;
};

}  // namespace zqhost
