// zqhost validate: the conformance battery, as a host vendor runs it on any build of a module.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/module.h"
#include "ostrel/program_path.h"
#include "tools/zqhost/commands/arguments.h"
#include "tools/zqhost/commands/commands.h"
#include "tools/zqhost/commands/exit_codes.h"
#include "tools/zqhost/driver/effect_module.h"
#include "tools/zqhost/driver/module_path.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/digest.h"
#include "tools/zqhost/validate/runner.h"

namespace zqhost {
namespace {

using validate::Check;
using validate::CheckContext;
using validate::CheckResult;
using validate::Outcome;

// --child and --result-file are accepted by the parser too but are not listed here: they serve the
// run of a single check in a child process.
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
    "exit codes: 0 every check passed or was skipped, 1 the digest file cannot be written,\n"
    "            2 wrong command line, 3 module cannot be loaded, 6 a check failed or crashed,\n"
    "            70 a fault of zqhost itself\n";

// Risky moves only the checks marked Isolation::Child out of this process; RunsInChild makes the
// choice for each check.
enum class IsolationMode { All, Risky, None };

// Filled in by ApplyValue, ApplyFlag and ApplyWord while the arguments are parsed; RunValidate
// then completes its copy with the default module path and the seed in use.
struct Options {
    std::string modulePath;
    std::vector<std::string> patterns;
    bool list = false;
    bool verbose = false;
    // Kept apart from `seed` so that --seed 0 counts as a given seed and is not replaced by one
    // from the clock.
    bool seedGiven = false;
    std::uint64_t seed = 0;
    unsigned timeoutSeconds = 120;
    IsolationMode isolation = validate::kChildProcessesAvailable ? IsolationMode::All : IsolationMode::None;
    std::string digestPath;
    std::string childCheck;  // hidden: run one check as a child process and write its result
    // Must be given together with childCheck; RunValidate refuses a child run without it.
    std::string resultPath;
};

// The first character has to be a digit because strtoull itself takes leading spaces and a sign:
// "-1" would come back as 18446744073709551615. `value` may have been changed even when the result
// is false.
bool ParseUnsigned(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it, so an error left by an
    // earlier call would make a good number look bad.
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

// Empty parts are dropped: "a,,b," gives "a" and "b".
std::vector<std::string> SplitPatterns(const std::string& text) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    // After a trailing comma `start` equals text.size(); find then gives npos and substr an empty
    // string, so the loop leaves through the break.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) patterns.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return patterns;
}

// Each name here has its branch in ApplyValue. A name added only here would lose its value
// unnoticed, since ApplyValue returns true for a name it has no branch for.
constexpr std::array<std::string_view, 7> kValueOptions{
    "--only", "--seed", "--timeout", "--isolate", "--digest", "--child", "--result-file",
};

// Returns false with `error` set when the value cannot be used. A repeated option replaces its
// earlier value, except --only, whose patterns add up.
bool ApplyValue(std::string_view name, const std::string& value, Options& options, std::string* error) {
    std::uint64_t number = 0;
    if (name == "--only") {
        const std::vector<std::string> more = SplitPatterns(value);
        options.patterns.insert(options.patterns.end(), more.begin(), more.end());
    } else if (name == "--seed") {
        if (!ParseUnsigned(value, number)) {
            *error = "--seed needs a non-negative whole number, not '" + value + "'";
            return false;
        }
        options.seed = number;
        options.seedGiven = true;
    } else if (name == "--timeout") {
        // The range is tested on the 64-bit number, before the cast: 4294967297 is refused here,
        // where a 32-bit unsigned would have turned it into 1.
        if (!ParseUnsigned(value, number) || number == 0 || number > 86400) {
            *error = "--timeout needs a number of seconds from 1 to 86400, not '" + value + "'";
            return false;
        }
        options.timeoutSeconds = static_cast<unsigned>(number);
    } else if (name == "--isolate") {
        if (value == "all") {
            options.isolation = IsolationMode::All;
        } else if (value == "risky") {
            options.isolation = IsolationMode::Risky;
        } else if (value == "none") {
            options.isolation = IsolationMode::None;
        } else {
            *error = "--isolate takes all, risky or none, not '" + value + "'";
            return false;
        }
    } else if (name == "--digest") {
        options.digestPath = value;
    } else if (name == "--child") {
        options.childCheck = value;
    } else if (name == "--result-file") {
        options.resultPath = value;
    }
    return true;
}

bool ApplyFlag(std::string_view name, Options& options) {
    if (name == "--list") {
        options.list = true;
    } else if (name == "--verbose") {
        options.verbose = true;
    } else {
        return false;
    }
    return true;
}

// An empty modulePath means that no module has been named yet, so a second word is an error and
// does not replace the first.
bool ApplyWord(std::string_view word, Options& options, std::string* error) {
    if (!options.modulePath.empty()) {
        *error = "only one module at a time ('" + options.modulePath + "' and '" + std::string(word) + "')";
        return false;
    }
    options.modulePath = word;
    return true;
}

constexpr CommandGrammar<Options> kGrammar{kValueOptions, ApplyValue, ApplyFlag, ApplyWord, nullptr};

// Matches the whole text, case included. A '*' is tried first as nothing, then as one character
// more: for "a*c" and "abc", "c" fails against "bc", the star takes the 'b', and "c" matches "c".
// Each further star can multiply the attempts.
bool GlobMatches(const char* pattern, const char* text) {
    if (*pattern == '\0') return *text == '\0';
    // The test for the end of `text` keeps the second attempt from stepping past the terminator.
    if (*pattern == '*') return GlobMatches(pattern + 1, text) || (*text != '\0' && GlobMatches(pattern, text + 1));
    return *pattern == *text && GlobMatches(pattern + 1, text + 1);
}

// Without patterns every check is selected; otherwise one matching pattern is enough.
bool Selected(const Options& options, const Check& check) {
    if (options.patterns.empty()) return true;
    for (const std::string& pattern : options.patterns) {
        if (GlobMatches(pattern.c_str(), check.id.c_str())) return true;
    }
    return false;
}

// The remainder keeps the seed to at most 12 digits, which ParseUnsigned reads back when a run is
// replayed.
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
    // Only a value outside the enumerators gets here; it is treated like All.
    return true;
}

void PrintResult(const Check& check, const CheckResult& result, const Options& options) {
    std::string label(validate::OutcomeName(result.outcome));
    if (result.outcome == Outcome::Fail || result.outcome == Outcome::Crashed) {
        // Shifts every character by the distance between the cases, so the outcome names must
        // consist of the letters a to z alone.
        for (char& c : label) c = static_cast<char>(c - 'a' + 'A');
    }
    std::printf("%-8s %-48s %s", label.c_str(), check.id.c_str(), check.description.c_str());
    if (check.randomised) std::printf(" [seed %llu]", static_cast<unsigned long long>(options.seed));
    std::printf("\n");
    const bool showDetails = result.outcome != Outcome::Pass || options.verbose;
    if (showDetails && !result.details.empty()) std::printf("         %s\n", result.details.c_str());
    // Output to a file or pipe is buffered in blocks; without the flush, a later check that brings
    // down this process would take the finished lines with it.
    std::fflush(stdout);
}

// Runs the selected checks one after another and derives the exit code from the tallies; skipped
// checks do not count against the module.
int RunBattery(const Options& options, const CheckContext& context) {
    std::printf("zqhost validate: %s\n", context.modulePath.c_str());
    std::printf("seed %llu (replay with --seed %llu)\n", static_cast<unsigned long long>(context.seed),
                static_cast<unsigned long long>(context.seed));
    validate::ChildOptions child;
    child.timeoutSeconds = options.timeoutSeconds;
    child.selfPath = ostrel::ProgramPath();
    // Indexed by the numeric value of Outcome. The summary and the exit code read the slots as
    // passed, failed, crashed, skipped, so the enumerators must keep that order with the values 0
    // to 3.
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
    // A mistyped --only would otherwise end as a success with nothing checked.
    if (total == 0) {
        std::fputs("zqhost validate: no check matches --only\n", stderr);
        return kExitUsage;
    }
    return counts[1] + counts[2] == 0 ? kExitOk : kExitChecksFailed;
}

// True when --digest names the module itself (under any name or link).
bool DigestIsTheModule(const Options& options) {
    if (options.digestPath.empty()) return false;
    std::error_code error;
    // Compares the files and not the spelling of the paths, so links are seen through. A digest
    // file that does not exist yet gives false.
    return std::filesystem::equivalent(options.digestPath, options.modulePath, error) && !error;
}

}  // namespace

// Settles everything that needs no module first: help and wrong arguments, --list, then the digest
// path. The module is loaded after that and serves exactly one of three jobs: a single child
// check, the digest or the battery.
int RunValidate(int argc, char** argv) {
    const auto parsed = ParseArguments(std::span<char* const>(argv, static_cast<std::size_t>(argc)), kGrammar);
    if (!parsed.options) return AnswerWithoutOptions("validate", parsed.help, parsed.error, kUsage);
    Options options = *parsed.options;
    if (options.list) {
        for (const Check& check : validate::AllChecks()) {
            if (Selected(options, check)) std::printf("%-48s %s\n", check.id.c_str(), check.description.c_str());
        }
        return kExitOk;
    }
    if (options.modulePath.empty()) options.modulePath = DefaultModulePath();
    // Has to follow the default path above, so that the module beside zqhost is protected as well.
    if (DigestIsTheModule(options)) {
        std::fprintf(stderr,
                     "zqhost validate: the digest '%s' is the module '%s': writing it would destroy the module\n",
                     options.digestPath.c_str(), options.modulePath.c_str());
        return kExitUsage;
    }
    CheckContext context;
    context.modulePath = options.modulePath;
    context.seed = options.seedGiven ? options.seed : SeedFromClock();
    // PrintResult takes the seed from the options while the checks take it from the context; the
    // copy keeps both the same when the clock supplied it.
    options.seed = context.seed;
    try {
        // The entry point comes from `module`, so all work with context.entry stays inside this
        // block, while the module object exists.
        const ostrel::Module module = LoadEffectModule(options.modulePath);
        context.entry = module.entry();
        // Comes before --digest and the battery: a child runs its one check and nothing else. An
        // unknown id or an absent result file ends it with the usage code.
        if (!options.childCheck.empty()) {
            const Check* check = validate::FindCheck(options.childCheck);
            if (check == nullptr || options.resultPath.empty()) return kExitUsage;
            return validate::RunAsChild(*check, context, options.resultPath);
        }
        if (!options.digestPath.empty()) {
            return validate::WriteDigest(context, options.digestPath) ? kExitOk : kExitFileError;
        }
        return RunBattery(options, context);
    } catch (const ostrel::ModuleError& error) {
        // Only a ModuleError is turned into an exit code here; any other exception passes on to
        // the caller.
        std::fprintf(stderr, "zqhost validate: %s\n", error.what());
        return kExitModuleError;
    }
}

}  // namespace zqhost
