/*
 * Collects the checks of all groups into one list, built on first use, and turns what a check body
 * returns or throws into a CheckResult. Fail and the RequireEqual overloads end a body by
 * throwing, and RunCheckBody is where those exceptions stop.
 */
#include <exception>
#include <new>
#include <set>

#include "tools/zqhost/validate/check.h"

namespace zqhost::validate {

std::string_view OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass:
            return "pass";
        case Outcome::Fail:
            return "fail";
        case Outcome::Crashed:
            return "crashed";
        case Outcome::Skipped:
            return "skipped";
    }
    return "unknown";
}

void Fail(const std::string& details) { throw CheckFailure(details); }

void RequireEqual(std::int64_t actual, std::int64_t expected, const std::string& what) {
    if (actual != expected) {
        Fail(what + ": expected " + std::to_string(expected) + ", got " + std::to_string(actual));
    }
}

void RequireEqual(const std::string& actual, const std::string& expected, const std::string& what) {
    if (actual != expected) Fail(what + ": expected \"" + expected + "\", got \"" + actual + "\"");
}

// The string a body returns becomes the details of a pass. The handler for std::exception has to
// stay below the one for std::bad_alloc, which derives from it and would otherwise lose its own
// message.
CheckResult RunCheckBody(const Check& check, const CheckContext& context) {
    try {
        return {Outcome::Pass, check.body(context)};
    } catch (const CheckFailure& failure) {
        return {Outcome::Fail, failure.what()};
    } catch (const CheckSkipped& skip) {
        return {Outcome::Skipped, skip.what()};
    } catch (const std::bad_alloc&) {
        return {Outcome::Fail, "the validator ran out of memory"};
    } catch (const std::exception& error) {
        return {Outcome::Fail, std::string("the validator stopped: ") + error.what()};
    } catch (...) {
        return {Outcome::Fail, "the validator stopped on an unknown exception"};
    }
}

namespace {

std::vector<Check> BuildRegistry() {
    std::vector<Check> checks;
    AddDispatchChecks(checks);
    AddSetupChecks(checks);
    AddParamChecks(checks);
    AddLifecycleChecks(checks);
    AddRenderChecks(checks);
    AddImageChecks(checks);
    AddGeometryChecks(checks);
    AddServiceChecks(checks);
    AddStressChecks(checks);
    std::set<std::string> ids;
    for (const Check& check : checks) {
        // Ids must be unique because FindCheck returns the first match, so a second check with the
        // same id could never be found by it.
        if (!ids.insert(check.id).second) throw std::logic_error("duplicate check id " + check.id);
    }
    return checks;
}

}  // namespace

const std::vector<Check>& AllChecks() {
    // The list is built once, even with several threads calling, and is const afterwards, so the
    // pointers FindCheck hands out stay valid while the program runs. If building throws, the next
    // call tries again.
    static const std::vector<Check> checks = BuildRegistry();
    return checks;
}

const Check* FindCheck(std::string_view id) {
    for (const Check& check : AllChecks()) {
        if (check.id == id) return &check;
    }
    return nullptr;
}

}  // namespace zqhost::validate
