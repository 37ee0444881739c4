// Running the programs the melt tests need (melt, zqhost) as child processes: the arguments go
// straight to the program, never through a shell.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zqtest {

struct ProcessResult {
    int exitCode = -1;   // the exit status, or -1 when the program could not start or was killed
    std::string output;  // what it wrote on standard output and standard error, interleaved
};

// Runs `argv` with the test's environment, changed by `set` (name, value) and without the names
// in `unset`, and waits for it. Standard input is /dev/null; the output is gathered in `logPath`.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& set,
                         const std::vector<std::string>& unset, const std::string& logPath);

// "melt a b c": the command as it would be typed, for messages.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace zqtest
