/*
 * Starts a program with posix_spawn, waits for it and returns its exit code with what it wrote.
 * The argument and environment strings are built first as owned vectors, then exposed to the spawn
 * call as arrays of pointers into them. Output travels through the log file, which the child
 * writes and the parent reads back after the wait.
 */
#include "tests/frei0r/process_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zqtest {
namespace {

// An entry without '=' is a name as a whole, since find then gives npos and substr takes
// everything.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set,
                                          const std::vector<std::string>& unset) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = NameOf(*entry);
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& pair) { return pair.first == name; });
        const bool removed = std::find(unset.begin(), unset.end(), name) != unset.end();
        // Inherited entries that `set` replaces are dropped here, so the child does not get two
        // entries for one name. `unset` filters only inherited entries: a name in both lists is
        // still added below.
        if (!replaced && !removed) entries.emplace_back(*entry);
    }
    for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while they
// are used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& set,
                         const std::vector<std::string>& unset, const std::string& logPath) {
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = ChildEnvironment(set, unset);
    std::vector<char*> argumentPointers = Pointers(arguments);
    std::vector<char*> environmentPointers = Pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This must follow the open of standard output: both descriptors then share one file offset,
    // so neither stream overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    // posix_spawn takes a path and does not search PATH. `argv` must hold at least the program,
    // because front() is read here.
    const int spawned = posix_spawn(&child, arguments.front().c_str(), &actions, nullptr, argumentPointers.data(),
                                    environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ProcessResult result;
    if (spawned != 0) {
        result.output = "cannot start " + arguments.front();
        return result;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = ReadFile(logPath);
    return result;
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& argument : argv) line += (line.empty() ? "" : " ") + argument;
    return line;
}

}  // namespace zqtest
