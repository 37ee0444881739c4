/*
 * Drives one effect's entry point through a host and checks what the effect leaves behind. Every
 * Session::Call passes the same instance, so what setup stores there is present for later calls
 * and for teardown. SetUp therefore comes first and TearDown last, with the held-resource checks
 * usable in between. The free functions work on lists of call names such as CallNames returns:
 * OnlyCalls narrows a list, and RequireSequence compares it with an expected one.
 */
#include "tools/zqhost/validate/session.h"

#include <algorithm>

#include "tools/zqhost/validate/check.h"

namespace zqhost::validate {

// host_ is declared before instance_, so it is already constructed when NewInstance runs; swapping
// the members would break this.
Session::Session(EffectMainFn entry) : entry_(entry), instance_(host_.NewInstance()) {}

std::int32_t Session::Call(std::int32_t selector, zq::ImageBuffer* output) {
    return host_.Call(entry_, selector, instance_, output);
}

void Session::SetUp() {
    RequireEqual(Call(zq::kCmdGlobalSetup), 0, "global setup result");
    RequireEqual(Call(zq::kCmdParamSetup), 0, "parameter setup result");
}

void Session::TearDown() {
    RequireEqual(Call(zq::kCmdGlobalTeardown), 0, "global teardown result");
    RequireNothingOutstanding("after global teardown");
}

void Session::RequireNothingHeldAfterCall(const std::string& when) {
    RequireEqual(host_.OutstandingSuites(), 0, "suites held " + when);
    RequireEqual(host_.OutstandingParams(), 0, "fetched parameters not released " + when);
    RequireEqual(host_.OutstandingTransientBlocks(), 0, "transient blocks not freed " + when);
}

void Session::RequireNothingOutstanding(const std::string& when) {
    RequireNothingHeldAfterCall(when);
    RequireEqual(host_.OutstandingHandles(), 0, "memory handles not disposed " + when);
    RequireEqual(host_.OutstandingStringTables(), 0, "string tables not released " + when);
}

std::int64_t CountCalls(const std::vector<std::string>& calls, const std::string& name) {
    return std::count(calls.begin(), calls.end(), name);
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    // An empty list still shows up in a failure message.
    return joined.empty() ? "(none)" : joined;
}

void RequireSequence(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                     const std::string& what) {
    const std::size_t common = std::min(actual.size(), expected.size());
    // The shared prefix is compared before the lengths, so a wrong call is reported ahead of a
    // wrong count. With A, C against A, B the message names call 2.
    for (std::size_t i = 0; i < common; ++i) {
        if (actual[i] != expected[i]) {
            Fail(what + ": call " + std::to_string(i + 1) + " is " + actual[i] + ", expected " + expected[i] +
                 " (calls: " + JoinNames(actual) + ")");
        }
    }
    if (actual.size() != expected.size()) {
        Fail(what + ": " + std::to_string(actual.size()) + " calls, expected " + std::to_string(expected.size()) +
             " (calls: " + JoinNames(actual) + "; expected: " + JoinNames(expected) + ")");
    }
}

std::vector<std::string> OnlyCalls(const std::vector<std::string>& actual, const std::vector<std::string>& relevant) {
    std::vector<std::string> kept;
    for (const std::string& name : actual) {
        // Repeated calls are all kept, so a later sequence comparison still notices duplicates.
        if (std::find(relevant.begin(), relevant.end(), name) != relevant.end()) kept.push_back(name);
    }
    return kept;
}

}  // namespace zqhost::validate
