/*
 * Builds the text of the progress line and of the closing summary, and redraws the former on a
 * terminal. The Format functions only make strings; ProgressBar prints them and remembers the
 * length of its last line between calls. A null terminal turns both of its methods into no-ops, so
 * callers need not test for one.
 */
#include "tools/zqhost/commands/progress.h"

#include <algorithm>
#include <cmath>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zqhost {

namespace {

std::string TwoDigits(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(value));
    return text;
}

std::string FixedOneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

std::string FormatDuration(double seconds) {
    // Rounded up before splitting, so 64.2 seconds become 65 and read "1:05"; negative times count
    // as 0.
    const auto total = static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds)));
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = total / 60 % 60;
    const std::string tail = TwoDigits(total % 60);
    if (hours > 0) return std::to_string(hours) + ":" + TwoDigits(minutes) + ":" + tail;
    return std::to_string(minutes) + ":" + tail;
}

std::string FormatProgressLine(const ProgressFigures& figures, int barWidth) {
    // At least 1, since the bar's width is divided by it; done is held within it so that neither
    // run of the bar gets a negative length.
    const std::int64_t total = std::max<std::int64_t>(figures.total, 1);
    const std::int64_t done = std::clamp<std::int64_t>(figures.done, 0, total);
    // Rounds down, so the bar is full only when every frame is done: 12 of 40 at width 24 fills 7.
    const auto filled = static_cast<int>(done * barWidth / total);
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(barWidth - filled), '.');
    line += "]  ";
    line += std::to_string(figures.done);
    line += "/";
    line += std::to_string(figures.total);
    line += " frames  ";
    if (figures.done > 0 && figures.elapsedSeconds > 0.0) {
        const double fps = static_cast<double>(figures.done) / figures.elapsedSeconds;
        line += FixedOneDecimal(fps) + " fps  ";
        // The average rate so far is taken to hold: 28 frames left at 24.5 fps are 1.14 seconds,
        // shown as "0:02".
        line += FormatDuration(static_cast<double>(figures.total - done) / fps) + " left";
    } else {
        line += "-- fps  --:-- left";
    }
    return line;
}

std::string FormatSummary(std::int64_t frames, double seconds, std::string_view output) {
    std::string line = "keyed " + std::to_string(frames) + (frames == 1 ? " frame" : " frames");
    line += " in " + FixedOneDecimal(seconds) + " s";
    if (seconds > 0.0) line += " (" + FixedOneDecimal(static_cast<double>(frames) / seconds) + " fps)";
    return line + ": " + std::string(output);
}

bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void ProgressBar::Show(std::int64_t done, double elapsedSeconds) {
    if (terminal_ == nullptr) return;
    const std::string line = FormatProgressLine({done, total_, elapsedSeconds});
    // Pad with blanks over what a longer previous line left on screen.
    const std::size_t padding = lastLength_ > line.size() ? lastLength_ - line.size() : 0;
    // The carriage return goes back to the line's start without a new line, and the flush below
    // makes the text appear although no newline ends it.
    std::fprintf(terminal_, "\r%s%s", line.c_str(), std::string(padding, ' ').c_str());
    std::fflush(terminal_);
    lastLength_ = line.size();
}

void ProgressBar::Finish(std::int64_t done, double elapsedSeconds) {
    if (terminal_ == nullptr) return;
    Show(done, elapsedSeconds);
    std::fputc('\n', terminal_);
    std::fflush(terminal_);
}

}  // namespace zqhost
