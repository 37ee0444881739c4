// Running one check: on a thread with a render-sized stack, either in this process or in a child
// process with a timeout, so that a module that crashes or hangs is reported, not fatal.
//
// On Linux the child is a fork of this process, which already has the module loaded; the result
// comes back through a pipe, and the tail of the child's error output is kept for the report. On
// Windows the child is this program started again with the hidden `--child` option; it loads the
// module itself, writes its result into a file the parent names, and ends with the exception code
// when it crashes (no debugger is started).
#pragma once

#include <string>
#include <string_view>

#include "tools/zqhost/validate/check.h"

namespace zqhost::validate {

// False in a ThreadSanitizer build: its runtime cannot follow a forked child that starts threads,
// and every check runs on a thread of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildProcessesAvailable = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kChildProcessesAvailable = false;
#else
constexpr bool kChildProcessesAvailable = true;
#endif
#else
constexpr bool kChildProcessesAvailable = true;
#endif

struct ChildOptions {
    unsigned timeoutSeconds = 120;
    std::string selfPath;  // this program, for Windows, where the child is started afresh
};

CheckResult RunInThisProcess(const Check& check, const CheckContext& context);
CheckResult RunInChildProcess(const Check& check, const CheckContext& context, const ChildOptions& options);

// The child's side on Windows: runs `check` and writes its result into `resultPath`. Returns the
// process exit code.
int RunAsChild(const Check& check, const CheckContext& context, const std::string& resultPath);

// The result as it crosses between the processes: the outcome's name, a newline, the details.
std::string SerializeResult(const CheckResult& result);
// Null outcome text or an unknown name gives a Crashed result saying so.
CheckResult ParseResult(std::string_view text);

}  // namespace zqhost::validate
