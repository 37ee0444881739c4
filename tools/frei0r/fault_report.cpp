/*
 * Each report goes out prefixed in a single write; the once-only variant remembers just the last
 * line, so A, B, A prints three.
 */
#include "tools/frei0r/fault_report.h"

#include <cstdio>
#include <mutex>

namespace zqfrei0r {

void Report(const std::string& line) {
    const std::string text = kReportPrefix + line + "\n";
    std::fputs(text.c_str(), stderr);
}

void ReportOncePerProcess(const std::string& line) {
    static std::mutex mutex;
    static std::string lastReported;
    const std::lock_guard<std::mutex> lock(mutex);
    if (line == lastReported) return;
    lastReported = line;
    Report(line);
}

}  // namespace zqfrei0r
