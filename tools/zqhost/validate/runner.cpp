/*
 * Runs a check in this process or in a child process, where a crash or a hang ends only the child.
 * A child's result travels as text, written by SerializeResult and read back by ParseResult. On
 * Windows the child is a new run of the program that is told the check's id and seed and answers
 * through a temporary file; elsewhere it is a fork that answers through one pipe and sends its
 * printed output through another. A child that times out, ends abnormally or leaves no result is
 * reported as Crashed.
 */
#include "tools/zqhost/validate/runner.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "ostrel/stack_thread.h"
#include "ostrel/wide_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#endif

namespace zqhost::validate {

CheckResult RunInThisProcess(const Check& check, const CheckContext& context) {
    // This result stands if the lambda below never gets to assign its own.
    CheckResult result{Outcome::Crashed, "the check did not run"};
    try {
        // The lambda writes to a local by reference, so RunWithStack must not return before it has
        // finished. RunCheckBody already turns the check's own exceptions into results, which
        // leaves the handler below for failures around the call.
        ostrel::RunWithStack([&] { result = RunCheckBody(check, context); });
    } catch (const std::exception& error) {
        result = {Outcome::Fail, std::string("could not start the check's thread: ") + error.what()};
    }
    return result;
}

std::string SerializeResult(const CheckResult& result) {
    return std::string(OutcomeName(result.outcome)) + "\n" + result.details;
}

// The split is at the first newline only, so details may contain more of them: "fail\nrow 2\nred"
// gives Fail with "row 2\nred". Without a newline the whole text is the name, and a name that
// matches no outcome, such as an empty one, gives Crashed.
CheckResult ParseResult(std::string_view text) {
    const std::size_t newline = text.find('\n');
    const std::string_view name = text.substr(0, newline);
    const std::string details = newline == std::string_view::npos ? "" : std::string(text.substr(newline + 1));
    for (Outcome outcome : {Outcome::Pass, Outcome::Fail, Outcome::Crashed, Outcome::Skipped}) {
        if (name == OutcomeName(outcome)) return {outcome, details};
    }
    return {Outcome::Crashed, "the check ended without a result"};
}

#if defined(_WIN32)

namespace {

std::wstring Widen(const std::string& text) { return ostrel::WideFromUtf8(text); }

std::string Narrow(const std::wstring& wide) { return ostrel::Utf8FromWide(wide); }

// Quotes one argument by the rules the C runtime uses to split a command line.
std::string QuoteArgument(const std::string& argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known, since they are special only
        // before a quote. There each is doubled and one more escapes the quote, so one backslash
        // and a quote become three backslashes and a quote; before other characters they stay as
        // they are.
        if (c == '"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows, so trailing backslashes are doubled to keep them from escaping
    // it: a path ending in one backslash ends in two.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string ReadWholeFile(const std::wstring& path) {
    std::ifstream file(path.c_str(), std::ios::binary);
    // A file that cannot be opened reads as an empty string, which the caller treats the same as
    // an empty result.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string DescribeExitCode(DWORD code) {
    char text[96];
    if (code == 0xC0000005u) {
        // An unhandled exception arrives here as the exit code, because EndOnUnhandledException
        // passes it on. Small codes, such as the 3 RunAsChild returns when it cannot write its
        // file, are shown in decimal.
        std::snprintf(text, sizeof text, "ended by an access violation (exception 0x%08lX)", code);
    } else if (code >= 0xC0000000u) {
        std::snprintf(text, sizeof text, "ended by exception 0x%08lX", code);
    } else {
        std::snprintf(text, sizeof text, "exited with code %lu", code);
    }
    return text;
}

// A crash in the child ends it at once with the exception code as its exit code: no debugger, no
// dialog, nothing for the parent to wait on.
LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int RunAsChild(const Check& check, const CheckContext& context, const std::string& resultPath) {
    // Both settings must be in place before the check runs. An error dialog would otherwise hold
    // the child open until the parent's timeout.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnUnhandledException);
    const std::string text = SerializeResult(RunInThisProcess(check, context));
    std::ofstream file(Widen(resultPath).c_str(), std::ios::binary | std::ios::trunc);
    file << text;
    // Closing before the test below lets a failed final flush show up in the exit code.
    file.close();
    return file.good() ? 0 : 3;
}

namespace {

// One child run of `check`. `*resultLost` is set when the child exited cleanly (code 0) but its
// result file is empty: the check itself did not crash, its result went missing on the way back.
CheckResult RunChildOnce(const Check& check, const CheckContext& context, const ChildOptions& options,
                         bool* resultLost) {
    wchar_t folder[MAX_PATH + 1];
    wchar_t resultPath[MAX_PATH + 1];
    // With 0 as its third argument GetTempFileNameW also creates the file, so it exists, empty,
    // before the child starts, and later returns have to delete it.
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"zqv", 0, resultPath) == 0) {
        return {Outcome::Fail, "could not make a file for the child's result"};
    }
    const std::string command = QuoteArgument(options.selfPath) + " validate --child " + check.id + " --seed " +
                                std::to_string(context.seed) + " --result-file " + QuoteArgument(Narrow(resultPath)) +
                                " " + QuoteArgument(context.modulePath);
    // CreateProcessW may modify the command line it is given, so it gets a writable string of its
    // own.
    std::wstring commandLine = Widen(command);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::fflush(nullptr);
    if (!CreateProcessW(Widen(options.selfPath).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        DeleteFileW(resultPath);
        return {Outcome::Fail, "could not start a child process (error " + std::to_string(GetLastError()) + ")"};
    }
    CloseHandle(process.hThread);
    CheckResult result;
    if (WaitForSingleObject(process.hProcess, options.timeoutSeconds * 1000u) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only requests the end. Waiting for it makes sure the child no longer
        // holds the result file when it is deleted below.
        WaitForSingleObject(process.hProcess, INFINITE);
        result = {Outcome::Crashed, "did not finish within " + std::to_string(options.timeoutSeconds) + " s"};
    } else {
        DWORD exitCode = 0;
        GetExitCodeProcess(process.hProcess, &exitCode);
        const std::string text = ReadWholeFile(resultPath);
        *resultLost = exitCode == 0 && text.empty();
        // A result counts only together with exit code 0; a child that wrote one and then crashed
        // is still reported by its exit code.
        result = exitCode == 0 && !text.empty() ? ParseResult(text)
                                                : CheckResult{Outcome::Crashed, DescribeExitCode(exitCode)};
    }
    CloseHandle(process.hProcess);
    DeleteFileW(resultPath);
    return result;
}

}  // namespace

// A child that exits cleanly without leaving its result is run once more: under Wine a busy
// machine now and then loses the short-lived child's last file write ("wine client error"). A
// crash of the check shows as a non-zero exit code and is never retried.
CheckResult RunInChildProcess(const Check& check, const CheckContext& context, const ChildOptions& options) {
    bool resultLost = false;
    CheckResult result = RunChildOnce(check, context, options, &resultLost);
    if (resultLost) {
        result = RunChildOnce(check, context, options, &resultLost);
        if (resultLost) result = {Outcome::Crashed, "exited with code 0 twice without leaving a result"};
    }
    return result;
}

#else  // POSIX

namespace {

// The line of a child's error output that says most about a crash: a sanitizer's report line if
// there is one, otherwise the last line.
std::string TellingLine(const std::string& errorOutput) {
    std::istringstream lines(errorOutput);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.find("ERROR: ") != std::string::npos || line.find("runtime error:") != std::string::npos) {
            return line;
        }
        // Blank lines are passed over so that a trailing one does not hide the last message.
        if (!line.empty()) last = line;
    }
    return last;
}

std::string WithErrorOutput(std::string details, const std::string& errorOutput) {
    const std::string line = TellingLine(errorOutput);
    if (!line.empty()) details += "; error output: " + line.substr(0, 300);
    return details;
}

// One write may take only part of the text, so the loop goes on from `done`, and an interrupted
// call is repeated. Other errors end it silently, leaving the parent with a cut or empty result.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void BeChild(const Check& check, const CheckContext& context, int resultFd, int errorFd) {
    // Whatever the check prints goes to the error pipe, so it cannot mix with the result text.
    // Descriptors 1 and 2 keep that pipe open after errorFd is closed.
    dup2(errorFd, STDOUT_FILENO);
    dup2(errorFd, STDERR_FILENO);
    close(errorFd);
    WriteAll(resultFd, SerializeResult(RunInThisProcess(check, context)));
    close(resultFd);
    // _exit skips the exit handlers and static destructors that the fork copied from the parent.
    _exit(0);
}

// A monotonic clock keeps the deadline in place when the system time is changed.
std::int64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The child's two outputs, read until both end or the deadline passes. Returns false on timeout.
bool ReadUntilEnd(int resultFd, int errorFd, std::int64_t deadline, std::string& result, std::string& errors) {
    // Both pipes are watched together. If one were read to its end first, a child filling the
    // other would block in write and neither side would get further.
    pollfd fds[2] = {{resultFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
    std::string* sinks[2] = {&result, &errors};
    int open = 2;
    while (open > 0) {
        const std::int64_t left = deadline - MonotonicMilliseconds();
        // The time left is worked out anew on each round, so a child that keeps printing still
        // runs into the deadline.
        if (left <= 0) return false;
        const int ready = poll(fds, 2, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also set revents, so the read below is what notices the end of a
            // pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll ignores negative descriptors, so this drops the finished pipe while the
                // other is still read.
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
            // Only the tail of the error output is kept, to bound memory: 65000 bytes plus a read
            // of 4096 make 69096, of which the first 36328 are dropped and 32768 remain. The
            // result text is not trimmed.
            if (sinks[i] == &errors && errors.size() > 65536) errors.erase(0, errors.size() - 32768);
        }
    }
    return true;
}

std::string DescribeStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
    return "ended in an unknown way";
}

}  // namespace

int RunAsChild(const Check& check, const CheckContext& context, const std::string& resultPath) {
    std::ofstream file(resultPath, std::ios::binary | std::ios::trunc);
    file << SerializeResult(RunInThisProcess(check, context));
    return file.good() ? 0 : 3;
}

CheckResult RunInChildProcess(const Check& check, const CheckContext& context, const ChildOptions& options) {
    int resultPipe[2];
    int errorPipe[2];
    if (pipe(resultPipe) != 0) return {Outcome::Fail, "could not make a pipe for the child"};
    if (pipe(errorPipe) != 0) {
        close(resultPipe[0]);
        close(resultPipe[1]);
        return {Outcome::Fail, "could not make a pipe for the child"};
    }
    // fork copies unwritten stdio buffers, so they are emptied first; otherwise the same text
    // could be printed by both processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    // The child inherits the check and context in memory, so neither an id nor a command line is
    // needed. BeChild does not return, which keeps the child out of the parent's code below.
    if (child == 0) {
        close(resultPipe[0]);
        close(errorPipe[0]);
        BeChild(check, context, resultPipe[1], errorPipe[1]);
    }
    // The parent has to give up its copies of the write ends, or the pipes would not report their
    // end after the child exits and each run would last until the deadline. This comes before the
    // test for a failed fork because they need closing then too.
    close(resultPipe[1]);
    close(errorPipe[1]);
    if (child < 0) {
        close(resultPipe[0]);
        close(errorPipe[0]);
        return {Outcome::Fail, "could not start a child process"};
    }
    std::string resultText;
    std::string errorOutput;
    const std::int64_t deadline = MonotonicMilliseconds() + std::int64_t{options.timeoutSeconds} * 1000;
    const bool finished = ReadUntilEnd(resultPipe[0], errorPipe[0], deadline, resultText, errorOutput);
    close(resultPipe[0]);
    close(errorPipe[0]);
    // A child past its deadline must be killed before waitpid, which would otherwise wait for as
    // long as it hangs.
    if (!finished) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished) {
        return {Outcome::Crashed,
                WithErrorOutput("did not finish within " + std::to_string(options.timeoutSeconds) + " s", errorOutput)};
    }
    // All three conditions matter: a child killed by a signal is a crash even if its result
    // arrived, and a clean exit with no text is reported as "exited with code 0" under Crashed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || resultText.empty()) {
        return {Outcome::Crashed, WithErrorOutput(DescribeStatus(status), errorOutput)};
    }
    return ParseResult(resultText);
}

#endif

}  // namespace zqhost::validate
