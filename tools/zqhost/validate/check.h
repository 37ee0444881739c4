// The conformance battery's vocabulary: a check, its outcome, and the way a check body reports a
// failure or a skip. A check body throws CheckFailure or CheckSkipped to end early; returning
// normally is a pass, with an optional note (figures, what was covered).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/effect_main.h"

namespace zqhost::validate {

enum class Outcome { Pass, Fail, Crashed, Skipped };

std::string_view OutcomeName(Outcome outcome);

struct CheckResult {
    Outcome outcome = Outcome::Pass;
    // For a failure: what differed, naming the image, row, pixel and channel. For a pass: an
    // optional note with the figures of the run. For a skip: why.
    std::string details;
};

// Where a check runs. Risky checks drive the module into situations where a faulty module may
// crash or hang, so they always run in a child process with a timeout.
enum class Isolation { InProcess, Child };

// What a check body gets: the module under test, already loaded, and the seed of its random
// choices (every randomised check derives its choices from this seed alone, so a failure replays
// with --seed).
struct CheckContext {
    std::string modulePath;
    EffectMainFn entry = nullptr;
    std::uint64_t seed = 0;
};

using CheckBody = std::function<std::string(const CheckContext&)>;

struct Check {
    std::string id;           // stable, kebab-case
    std::string description;  // one line
    Isolation isolation = Isolation::InProcess;
    bool randomised = false;  // prints its seed with its result
    CheckBody body;           // returns the note of a pass
};

// Ends a check body with a failure.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends a check body with a skip: the check does not apply to this module or platform.
class CheckSkipped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& details);

// Fails with `details` unless `condition` holds.
inline void Require(bool condition, const std::string& details) {
    if (!condition) Fail(details);
}

// Fails naming `what`, the expected and the actual value, unless they are equal.
void RequireEqual(std::int64_t actual, std::int64_t expected, const std::string& what);
void RequireEqual(const std::string& actual, const std::string& expected, const std::string& what);

// Runs `body` on the calling thread and turns its ending into a result. Exceptions other than
// CheckFailure and CheckSkipped (from the validator itself) are failures naming the exception.
CheckResult RunCheckBody(const Check& check, const CheckContext& context);

// Every check of the battery, in the order they run; ids are unique.
const std::vector<Check>& AllChecks();

// The check with this id, or null.
const Check* FindCheck(std::string_view id);

// The groups the registry is built from, one per checks_*.cpp file.
void AddDispatchChecks(std::vector<Check>& checks);
void AddSetupChecks(std::vector<Check>& checks);
void AddParamChecks(std::vector<Check>& checks);
void AddLifecycleChecks(std::vector<Check>& checks);
void AddRenderChecks(std::vector<Check>& checks);
void AddImageChecks(std::vector<Check>& checks);
void AddGeometryChecks(std::vector<Check>& checks);
void AddServiceChecks(std::vector<Check>& checks);
void AddStressChecks(std::vector<Check>& checks);

}  // namespace zqhost::validate
