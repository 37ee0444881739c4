// The exit codes of every zqhost command, documented in docs/zqhost.md. A scheduler or script can
// tell from them whether running again could help: 1 may pass once a file is there; 2 to 6 will
// fail again as they are.
#pragma once

#include <string>
#include <string_view>

namespace zqhost {

enum ExitCode : int {
    kExitOk = 0,
    kExitFileError = 1,     // a file is missing, unreadable or cannot be written
    kExitUsage = 2,         // the command line is wrong
    kExitModuleError = 3,   // the module cannot be loaded or has no EffectMain
    kExitEffectError = 4,   // the effect returned an error from setup or render
    kExitNotAvailable = 5,  // the command needs image I/O, which this build lacks
    kExitChecksFailed = 6,  // validate: a check of the battery failed or crashed
    kExitInternal = 70,     // a fault of zqhost itself
};

// The answer to a command line that gave no options: `usage` on stdout for a request for help
// (kExitOk), else "zqhost COMMAND: ERROR (see zqhost COMMAND --help)" on stderr (kExitUsage).
int AnswerWithoutOptions(std::string_view command, bool help, const std::string& error, const char* usage);

}  // namespace zqhost
