// zqhost validate: the conformance battery, as a host vendor runs it on any build of a module.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/module.h"
#include "ostrel/program_path.h"
#include "tools/zqhost/driver/module_path.h"
#include "tools/zqhost/driver/effect_module.h"
#include "tools/zqhost/commands/commands.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/digest.h"
#include "tools/zqhost/validate/runner.h"

namespace zqhost {
namespace {

using validate::Check;
using validate::CheckContext;
using validate::CheckResult;
using validate::Outcome;

constexpr char kUsage[] =
    "usage: zqhost validate [options] [MODULE]\n"
    "\n"
    "Runs the conformance battery on an effect module (default: the module beside zqhost): the\n"
    "lifecycle, every host service absent or failing, every pixel format for every image, sizes\n"
    "from 0 upward, negative row bytes, images of different sizes, fault injection and concurrent\n"
    "renders. Each check prints its id, its result (pass, fail, crashed, skipped) and, when it\n"
    "does not pass, details naming the image, row, pixel and channel.\n"
    "\n"
    "options:\n"
    "  --list               print every check's id and description, then exit\n"
    "  --only PATTERNS      run only the checks whose id matches one of the comma-separated\n"
    "                       patterns ('*' matches any run of characters)\n"
    "  --seed N             seed of the randomised checks (default: from the clock; always printed)\n"
    "  --timeout SECONDS    time allowed to each check in a child process (default 120)\n"
    "  --isolate MODE       which checks run in a child process: all, risky or none\n"
    "                       (default: all; none in a ThreadSanitizer build)\n"
    "  --digest FILE        instead of the checks, render a fixed set of frames and write one\n"
    "                       digest line per output to FILE, for comparing builds bit for bit\n"
    "  --verbose            also print the notes of passing checks (figures of each run)\n"
    "\n"
    "exit status: 0 when every check passed or was skipped, 1 when any failed or crashed,\n"
    "2 for a usage error, 3 when the module cannot be loaded.\n";

enum class IsolationMode { All, Risky, None };

struct Options {
    std::string modulePath;
    std::vector<std::string> patterns;
    bool list = false;
    bool verbose = false;
    bool seedGiven = false;
    std::uint64_t seed = 0;
    unsigned timeoutSeconds = 120;
    IsolationMode isolation = validate::kChildProcessesAvailable ? IsolationMode::All : IsolationMode::None;
    std::string digestPath;
    std::string childCheck;  // hidden: run one check as a child process and write its result
    std::string resultPath;
};

bool ParseUnsigned(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *end == '\0' && text[0] != '-';
}

std::vector<std::string> SplitPatterns(const std::string& text) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) patterns.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return patterns;
}

// Returns 0 when parsed, -1 when --help was answered, otherwise the exit code.
int ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto needsValue = [&]() {
            if (value == nullptr) std::fprintf(stderr, "zqhost validate: %s needs a value\n", arg.c_str());
            return value != nullptr;
        };
        std::uint64_t number = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--only") {
            if (!needsValue()) return 2;
            const std::vector<std::string> more = SplitPatterns(value);
            options.patterns.insert(options.patterns.end(), more.begin(), more.end());
            ++i;
        } else if (arg == "--seed") {
            if (!needsValue() || !ParseUnsigned(value, number)) {
                std::fputs("zqhost validate: --seed needs a non-negative whole number\n", stderr);
                return 2;
            }
            options.seed = number;
            options.seedGiven = true;
            ++i;
        } else if (arg == "--timeout") {
            if (!needsValue() || !ParseUnsigned(value, number) || number == 0 || number > 86400) {
                std::fputs("zqhost validate: --timeout needs a number of seconds from 1 to 86400\n", stderr);
                return 2;
            }
            options.timeoutSeconds = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--isolate") {
            if (!needsValue()) return 2;
            const std::string mode = value;
            if (mode == "all") {
                options.isolation = IsolationMode::All;
            } else if (mode == "risky") {
                options.isolation = IsolationMode::Risky;
            } else if (mode == "none") {
                options.isolation = IsolationMode::None;
            } else {
                std::fprintf(stderr, "zqhost validate: --isolate takes all, risky or none, not '%s'\n", value);
                return 2;
            }
            ++i;
        } else if (arg == "--digest") {
            if (!needsValue()) return 2;
            options.digestPath = value;
            ++i;
        } else if (arg == "--child") {
            if (!needsValue()) return 2;
            options.childCheck = value;
            ++i;
        } else if (arg == "--result-file") {
            if (!needsValue()) return 2;
            options.resultPath = value;
            ++i;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "zqhost validate: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (options.modulePath.empty()) {
            options.modulePath = arg;
        } else {
            std::fprintf(stderr, "zqhost validate: only one module at a time ('%s' and '%s')\n",
                         options.modulePath.c_str(), arg.c_str());
            return 2;
        }
    }
    return 0;
}

bool GlobMatches(const char* pattern, const char* text) {
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') return GlobMatches(pattern + 1, text) || (*text != '\0' && GlobMatches(pattern, text + 1));
    return *pattern == *text && GlobMatches(pattern + 1, text + 1);
}

bool Selected(const Options& options, const Check& check) {
    if (options.patterns.empty()) return true;
    for (const std::string& pattern : options.patterns) {
        if (GlobMatches(pattern.c_str(), check.id.c_str())) return true;
    }
    return false;
}

std::uint64_t SeedFromClock() {
    const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    return static_cast<std::uint64_t>(ticks) % 1000000000000ull;
}

bool RunsInChild(const Options& options, const Check& check) {
    switch (options.isolation) {
        case IsolationMode::All:
            return true;
        case IsolationMode::Risky:
            return check.isolation == validate::Isolation::Child;
        case IsolationMode::None:
            return false;
    }
    return true;
}

void PrintResult(const Check& check, const CheckResult& result, const Options& options) {
    std::string label(validate::OutcomeName(result.outcome));
    if (result.outcome == Outcome::Fail || result.outcome == Outcome::Crashed) {
        for (char& c : label) c = static_cast<char>(c - 'a' + 'A');
    }
    std::printf("%-8s %-48s %s", label.c_str(), check.id.c_str(), check.description.c_str());
    if (check.randomised) std::printf(" [seed %llu]", static_cast<unsigned long long>(options.seed));
    std::printf("\n");
    const bool showDetails = result.outcome != Outcome::Pass || options.verbose;
    if (showDetails && !result.details.empty()) std::printf("         %s\n", result.details.c_str());
    std::fflush(stdout);
}

int RunBattery(const Options& options, const CheckContext& context) {
    std::printf("zqhost validate: %s\n", context.modulePath.c_str());
    std::printf("seed %llu (replay with --seed %llu)\n", static_cast<unsigned long long>(context.seed),
                static_cast<unsigned long long>(context.seed));
    validate::ChildOptions child;
    child.timeoutSeconds = options.timeoutSeconds;
    child.selfPath = ostrel::ProgramPath();
    int counts[4] = {0, 0, 0, 0};
    for (const Check& check : validate::AllChecks()) {
        if (!Selected(options, check)) continue;
        const CheckResult result = RunsInChild(options, check) ? validate::RunInChildProcess(check, context, child)
                                                              : validate::RunInThisProcess(check, context);
        ++counts[static_cast<int>(result.outcome)];
        PrintResult(check, result, options);
    }
    const int total = counts[0] + counts[1] + counts[2] + counts[3];
    std::printf("%d checks: %d passed, %d failed, %d crashed, %d skipped (seed %llu)\n", total, counts[0], counts[1],
                counts[2], counts[3], static_cast<unsigned long long>(context.seed));
    if (total == 0) {
        std::fputs("zqhost validate: no check matches --only\n", stderr);
        return 2;
    }
    return counts[1] + counts[2] == 0 ? 0 : 1;
}

// True when --digest names the module itself (under any name or link).
bool DigestIsTheModule(const Options& options) {
    if (options.digestPath.empty()) return false;
    std::error_code error;
    return std::filesystem::equivalent(options.digestPath, options.modulePath, error) && !error;
}

}  // namespace

int RunValidate(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, options);
    if (parsed != 0) return parsed < 0 ? 0 : parsed;
    if (options.list) {
        for (const Check& check : validate::AllChecks()) {
            if (Selected(options, check)) std::printf("%-48s %s\n", check.id.c_str(), check.description.c_str());
        }
        return 0;
    }
    if (options.modulePath.empty()) options.modulePath = DefaultModulePath();
    if (DigestIsTheModule(options)) {
        std::fprintf(stderr, "zqhost validate: the digest '%s' is the module '%s': writing it would destroy the module\n",
                     options.digestPath.c_str(), options.modulePath.c_str());
        return 2;
    }
    CheckContext context;
    context.modulePath = options.modulePath;
    context.seed = options.seedGiven ? options.seed : SeedFromClock();
    options.seed = context.seed;
    try {
        const ostrel::Module module = LoadEffectModule(options.modulePath);
        context.entry = module.entry();
        if (!options.childCheck.empty()) {
            const Check* check = validate::FindCheck(options.childCheck);
            if (check == nullptr || options.resultPath.empty()) return 2;
            return validate::RunAsChild(*check, context, options.resultPath);
        }
        if (!options.digestPath.empty()) return validate::WriteDigest(context, options.digestPath) ? 0 : 1;
        return RunBattery(options, context);
    } catch (const ostrel::ModuleError& error) {
        std::fprintf(stderr, "zqhost validate: %s\n", error.what());
        return 3;
    }
}

}  // namespace zqhost
