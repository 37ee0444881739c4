// The plug-in's reports on standard error (which MLT's log and GStreamer's programs show): one
// line, starting "zadir_ozere_zod: ".
#pragma once

#include <string>

namespace zqfrei0r {

inline constexpr char kReportPrefix[] = "zadir_ozere_zod: ";

// Writes the line at once.
void Report(const std::string& line);
// Writes the line unless the same line was the last one this function wrote: a host that makes
// an instance per thread, each failing for the same reason, says so once.
void ReportOncePerProcess(const std::string& line);

}  // namespace zqfrei0r
