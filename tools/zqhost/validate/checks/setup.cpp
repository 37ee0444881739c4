// Global setup and teardown: the order of host calls, what is written into the response and its
// agreement with the module's property list, every failure path, and teardown after a missing or
// repeated setup.
#include <cstdio>
#include <cstring>

#include "tools/zqhost/module_files/module_file.h"
#include "tools/zqhost/module_files/property_list.h"
#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

using ostrel::Behaviour;
using ostrel::Service;

// Expected in the response after a setup that returns 0, even when suites were missing.
constexpr std::uint32_t kEffectVersion = 0x00080000u;
// Bits that a setup returning 0 adds to the host's own: 0x20000001 becomes 0x20008041.
constexpr std::uint32_t kSetupFlags = 0x8040u;
// Added whenever setup leaves a message. A failed setup gives 0x20000101, a setup without some
// suite 0x20008141.
constexpr std::uint32_t kMessageFlag = 0x100u;
// Bits the host had set before the call: the effect may only add to them.
constexpr std::uint32_t kHostFlags = 0x20000001u;
// Differs from `kEffectVersion`, so a version left alone by a failed setup can be told from one
// that was written.
constexpr std::uint32_t kHostVersion = 0xDEAD0001u;
constexpr char kSetupFailedMessage[] = "ZadirOzereZod could not be initialized.";
constexpr char kAcquireFailedMessage[] = "Not able to acquire ZQFX Suite.";

// Call this before global setup. The later checks tell an untouched field from a written one by
// these values.
void PresetResponse(Session& session) {
    session.response().flags = kHostFlags;
    session.response().version = kHostVersion;
    // A count no setup would write, so finding -7 afterwards shows that the field was left alone.
    session.response().paramCount = -7;
}

// The length is capped at the size of the field, so a message that fills it without a terminating
// null is still read within bounds.
std::string MessageOf(Session& session) {
    const char* message = session.response().message;
    return std::string(message, strnlen(message, sizeof session.response().message));
}

// Compares the whole word, so a lost host bit fails just as an extra one does. `Hex` makes single
// bits readable in the failure text.
void RequireFlags(Session& session, std::uint32_t expected, const std::string& when) {
    const std::uint32_t flags = session.response().flags;
    if (flags != expected) Fail("response flags " + when + ": expected " + Hex(expected) + ", got " + Hex(flags));
}

// Builds the full list of calls for a setup where nothing fails: four calls, one registration per
// accepted format, then four more. With eleven formats that makes 19.
std::vector<std::string> SuccessfulSetupCalls() {
    std::vector<std::string> expected = {calls::kRegisterStringTable, calls::kNewHandle, calls::kAcquireSuite,
                                         calls::kResetPixelFormats};
    expected.insert(expected.end(), kAcceptedFormats.size(), calls::kRegisterPixelFormat);
    // The first suite is given back before the second is asked for, so the effect holds one suite
    // at a time.
    expected.insert(expected.end(),
                    {calls::kReleaseSuite, calls::kAcquireSuite, calls::kUtilityEntry12, calls::kReleaseSuite});
    return expected;
}

// With `declared` false, the host must have no formats at all; a partly filled list fails in
// either mode.
void RequireDeclaredFormats(Session& session, bool declared, const std::string& when) {
    const std::vector<zq::PixelFormatCode> formats = session.host().DeclaredPixelFormats();
    if (!declared) {
        RequireEqual(static_cast<std::int64_t>(formats.size()), 0, "pixel formats declared " + when);
        return;
    }
    // The counts are compared first, which keeps the index into `kAcceptedFormats` within range in
    // the loop below.
    RequireEqual(static_cast<std::int64_t>(formats.size()), static_cast<std::int64_t>(kAcceptedFormats.size()),
                 "number of pixel formats declared " + when);
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // Compared place by place, so the right formats in another order fail as well. The message
        // counts from 1.
        if (formats[i] != kAcceptedFormats[i]) {
            Fail("pixel format " + std::to_string(i + 1) + " declared " + when + " is " + FormatName(formats[i]) +
                 ", expected " + FormatName(kAcceptedFormats[i]));
        }
    }
}

// What must hold after any setup that returns 0, with or without suites. Flags and declared
// formats are left to the callers, because they differ between those two outcomes.
void RequireSetUpState(Session& session, const std::string& when) {
    RequireEqual(session.response().version, kEffectVersion, "response version " + when);
    Require(session.response().globalHandle != nullptr, "the response's global handle is null " + when);
    // The effect must hand the same handle to both places: later calls find it through the
    // context, which teardown is expected to clear along with the response.
    Require(session.context().globalHandle == session.response().globalHandle,
            "the context's and the response's global handles differ " + when);
    RequireEqual(session.response().paramCount, -7, "response parameter count (not global setup's to write) " + when);
    // One handle and one string table stay with the effect until teardown, while suites must
    // already be back with the host.
    RequireEqual(session.host().OutstandingHandles(), 1, "memory handles held " + when);
    RequireEqual(session.host().OutstandingStringTables(), 1, "string tables registered " + when);
    RequireEqual(session.host().OutstandingSuites(), 0, "suites held " + when);
}

// Checks the order of calls first, then the response and the host's counts, and last the arguments
// of two calls, which the list of names cannot show.
std::string CheckSuccessfulSetup(const CheckContext& context) {
    Session session(context.entry);
    PresetResponse(session);
    RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result");
    RequireSequence(session.CallNames(), SuccessfulSetupCalls(), "host calls of global setup");
    RequireFlags(session, kHostFlags | kSetupFlags, "after global setup");
    RequireSetUpState(session, "after global setup");
    RequireDeclaredFormats(session, true, "by global setup");
    for (const ostrel::RecordedCall& call : session.host().Calls()) {
        if (call.name == calls::kRegisterStringTable) {
            // The size is tested before the index, so a record with too few arguments fails the
            // check instead of being read past its end.
            Require(call.args.size() >= 2 && call.args[1] == 4321, "RegisterStringTable was not passed 4321");
        }
        if (call.name == calls::kNewHandle) {
            Require(!call.args.empty() && call.args[0] == 8, "NewHandle was not asked for 8 bytes");
        }
    }
    // The session's setup was successful, so it has to be undone here to give back the handle and
    // the string table.
    session.TearDown();
    return {};
}

// `hostError` is what the host is told to answer and `expectedResult` what the effect must return.
// They are separate because a null handle carries no code: that row plans 1 and expects 4.
struct SetupFailureCase {
    const char* name;
    Service service;
    Behaviour behaviour;
    std::int32_t hostError;
    std::int32_t expectedResult;
    bool tableReleased;  // ReleaseStringTable is called on the failure path
    bool handleAsked;    // NewHandle is reached
};

// The first two rows differ in the slot alone. If the refusing host leaves a value in it, the
// effect must release the table; if the host clears it, there is nothing to release. The negative
// code shows that errors are passed on with their sign.
constexpr SetupFailureCase kSetupFailures[] = {
    {"registration refused, slot kept", Service::RegisterStringTable, Behaviour::Fail, 7, 7, true, false},
    {"registration refused, slot cleared", Service::RegisterStringTable, Behaviour::FailAndClearSlot, 7, 7, false,
     false},
    {"registration refused with a negative code", Service::RegisterStringTable, Behaviour::Fail, -30, -30, true, false},
    {"no memory for the global block", Service::NewHandle, Behaviour::ReturnNull, 1, 4, true, true},
};

// Runs one failing setup in a session of its own and checks that it left the response as the host
// preset it, apart from the message and its flag.
void RequireFailedSetup(const CheckContext& context, const SetupFailureCase& failure) {
    Session session(context.entry);
    PresetResponse(session);
    // Has to come before the call, as the failure happens inside global setup.
    session.host().Plan(failure.service, failure.behaviour, failure.hostError);
    const std::string when = std::string("after global setup with ") + failure.name;
    RequireEqual(session.Call(zq::kCmdGlobalSetup), failure.expectedResult,
                 "global setup result with " + std::string(failure.name));
    const std::vector<std::string> names = session.CallNames();
    // Exactly one release where one is due: a second would count as wrong just as a missing one
    // would.
    RequireEqual(CountCalls(names, calls::kReleaseStringTable), failure.tableReleased ? 1 : 0,
                 "ReleaseStringTable calls " + when);
    RequireEqual(CountCalls(names, calls::kNewHandle), failure.handleAsked ? 1 : 0, "NewHandle calls " + when);
    // Both kinds of failure come before the effect turns to suites, so no request for one may
    // appear.
    RequireEqual(CountCalls(names, calls::kAcquireSuite), 0, "suites asked for " + when);
    // `kSetupFlags` is left out on purpose: a failed setup must not announce the effect's
    // capabilities.
    RequireFlags(session, kHostFlags | kMessageFlag, when);
    RequireEqual(MessageOf(session), kSetupFailedMessage, "message " + when);
    RequireEqual(session.response().version, kHostVersion, "response version " + when);
    // Both fields must stay null, or a later teardown would take a handle that does not exist for
    // a real one.
    Require(session.response().globalHandle == nullptr && session.context().globalHandle == nullptr,
            "a global handle was written " + when);
    RequireDeclaredFormats(session, false, when);
    // No teardown follows a failed setup here, so the effect must have cleaned up before it
    // returned.
    session.RequireNothingOutstanding(when);
}

std::string CheckFailedSetups(const CheckContext& context) {
    for (const SetupFailureCase& failure : kSetupFailures) RequireFailedSetup(context, failure);
    return std::to_string(std::size(kSetupFailures)) + " failure paths";
}

// The two flags say which half of the suite work still happens. They also give the number of suite
// releases to expect, so they must agree with `plans`.
struct MissingSuiteCase {
    const char* name;
    std::vector<std::pair<Service, Behaviour>> plans;
    bool formatsDeclared;
    bool utilityCalled;
};

// Losing the broker costs both suites, as does losing each of them by itself in the last row. The
// two rows between show that one missing suite does not keep the effect from using the other.
std::vector<MissingSuiteCase> MissingSuiteCases() {
    return {
        {"no suite broker", {{Service::SuiteBroker, Behaviour::Absent}}, false, false},
        {"no pixel format suite", {{Service::PixelFormatSuite, Behaviour::ReturnNull}}, false, true},
        {"no utility suite", {{Service::UtilitySuite, Behaviour::ReturnNull}}, true, false},
        {"neither suite",
         {{Service::PixelFormatSuite, Behaviour::ReturnNull}, {Service::UtilitySuite, Behaviour::ReturnNull}},
         false,
         false},
    };
}

// A missing suite is not an error: the result is 0 and the state is that of a good setup, with the
// message and its flag as the difference.
void RequireSetupWithoutSuite(const CheckContext& context, const MissingSuiteCase& missing) {
    Session session(context.entry);
    PresetResponse(session);
    // All plans of the case are in place before the call; the last case needs two of them.
    for (const auto& [service, behaviour] : missing.plans) session.host().Plan(service, behaviour);
    const std::string when = std::string("after global setup with ") + missing.name;
    RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result with " + std::string(missing.name));
    // Here both sets of bits are expected, unlike after a failed setup, where the message flag
    // stands without `kSetupFlags`.
    RequireFlags(session, kHostFlags | kSetupFlags | kMessageFlag, when);
    RequireEqual(MessageOf(session), kAcquireFailedMessage, "message " + when);
    RequireSetUpState(session, when);
    RequireDeclaredFormats(session, missing.formatsDeclared, when);
    const std::vector<std::string> names = session.CallNames();
    RequireEqual(CountCalls(names, calls::kUtilityEntry12), missing.utilityCalled ? 1 : 0,
                 "utility suite entry 12 calls " + when);
    // One release for each suite obtained: 1 when either is missing, 0 when both are. Releasing a
    // suite that was refused would raise the count.
    RequireEqual(CountCalls(names, calls::kReleaseSuite),
                 (missing.formatsDeclared ? 1 : 0) + (missing.utilityCalled ? 1 : 0), "suite releases " + when);
    session.TearDown();
}

std::string CheckSetupWithoutSuites(const CheckContext& context) {
    for (const MissingSuiteCase& missing : MissingSuiteCases()) RequireSetupWithoutSuite(context, missing);
    return {};
}

// Teardown after a normal setup, checked for its order of calls, both handle fields and what the
// block held when it was given back.
std::string CheckTeardown(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    // Drops the calls made by setup, so the sequence below holds those of teardown alone.
    session.host().ClearCalls();
    RequireEqual(session.Call(zq::kCmdGlobalTeardown), 0, "global teardown result");
    // The table has to go first, because the effect reaches it through the block that the second
    // call gives back.
    RequireSequence(session.CallNames(), {calls::kReleaseStringTable, calls::kDisposeHandle},
                    "host calls of global teardown");
    Require(session.response().globalHandle == nullptr, "the response's global handle is not null after teardown");
    Require(session.context().globalHandle == nullptr, "the context's global handle is not null after teardown");
    // The block no longer belongs to the effect at this point, so its content is taken from what
    // the host recorded with the call.
    for (const ostrel::RecordedCall& call : session.host().Calls()) {
        if (call.name != calls::kDisposeHandle) continue;
        for (std::uint8_t byte : call.bytes) {
            Require(byte == 0, "the block's word was not set to 0 before its handle was disposed");
        }
    }
    session.RequireNothingOutstanding("after global teardown");
    return {};
}

// No setup at all, so both handle fields start null. Teardown must take that as nothing to do and
// return 0, not as an error.
std::string CheckTeardownWithoutSetup(const CheckContext& context) {
    Session session(context.entry);
    RequireEqual(session.Call(zq::kCmdGlobalTeardown), 0, "teardown result without global setup");
    const std::vector<std::string> names = session.CallNames();
    RequireEqual(CountCalls(names, calls::kDisposeHandle), 0, "DisposeHandle calls without a global handle");
    RequireEqual(CountCalls(names, calls::kReleaseStringTable), 0, "ReleaseStringTable calls without a global handle");
    Require(session.response().globalHandle == nullptr && session.context().globalHandle == nullptr,
            "a global handle field is not null after teardown without setup");
    session.RequireNothingOutstanding("after teardown without setup");
    return {};
}

// The block's address gone from behind the handle: teardown cannot reach the string table, so it
// releases nothing, but still gives the handle back and clears both fields.
std::string CheckTeardownWithoutBlock(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    // Copied before teardown, which clears the field it comes from.
    zq::MemoryHandle handle = session.context().globalHandle;
    // Guards the write through the handle on the next line.
    Require(handle != nullptr, "no global handle after global setup");
    *handle = nullptr;
    session.host().ClearCalls();
    RequireEqual(session.Call(zq::kCmdGlobalTeardown), 0, "teardown result with a null block");
    const std::vector<std::string> names = session.CallNames();
    RequireEqual(CountCalls(names, calls::kReleaseStringTable), 0, "ReleaseStringTable calls without a block");
    // The handle and the block behind it are separate: the handle must be given back even when it
    // leads nowhere.
    RequireEqual(CountCalls(names, calls::kDisposeHandle), 1, "DisposeHandle calls with a null block");
    Require(session.response().globalHandle == nullptr && session.context().globalHandle == nullptr,
            "a global handle field is not null after teardown with a null block");
    // Counts handles alone. The string table is still registered, since its only way back went
    // with the block, so `RequireNothingOutstanding` would not fit here.
    RequireEqual(session.host().OutstandingHandles(), 0, "memory handles held after teardown with a null block");
    return {};
}

// The first teardown clears both handle fields, and that is what must keep the second from
// disposing the same handle twice.
std::string CheckTeardownTwice(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    session.TearDown();
    session.host().ClearCalls();
    RequireEqual(session.Call(zq::kCmdGlobalTeardown), 0, "second teardown result");
    RequireEqual(CountCalls(session.CallNames(), calls::kDisposeHandle), 0, "DisposeHandle calls of a second teardown");
    session.RequireNothingOutstanding("after a second teardown");
    return {};
}

// Both setups use one session, so whatever the first leaves in the response or the context would
// be there to upset the second.
std::string CheckFailedSetupThenSetup(const CheckContext& context) {
    Session session(context.entry);
    session.host().Plan(Service::NewHandle, Behaviour::ReturnNull);
    RequireEqual(session.Call(zq::kCmdGlobalSetup), 4, "global setup result without memory");
    // Takes back the planned failure; without it the second setup would run out of memory too.
    session.host().Plan(Service::NewHandle, Behaviour::Normal);
    session.SetUp();
    session.TearDown();
    return {};
}

// The 32-bit value the property list holds under `key`.
std::uint32_t ListedWord(const DecodedPropertyList& list, const std::string& key) {
    // A missing key, or one of another type, fails here with its name, so callers can use the
    // result without a test of their own.
    const std::optional<std::uint32_t> value = Int32Property(list, key);
    Require(value.has_value(), "the property list holds no 32-bit " + key);
    return *value;
}

// A host learns the version and flags from the property list before it loads the module; global
// setup, on a response whose words are clear, must report the same.
std::string CheckSetupAgreesWithPropertyList(const CheckContext& context) {
    std::string problem;
    const auto bytes = ReadPropertyList(context.modulePath, problem);
    // `problem` is filled by the read above and says why there are no bytes; they must not be
    // decoded before this test.
    Require(bytes.has_value(), "the property list cannot be read: " + problem);
    const DecodedPropertyList list = DecodePropertyList(*bytes);
    // Decoding reports a malformed list through this text and not by an empty result, so it is
    // tested before any key is looked up.
    Require(list.error.empty(), "the property list is malformed: " + list.error);
    const std::uint32_t version = ListedWord(list, "eVER");
    const std::uint32_t flags = ListedWord(list, "eGLO");
    // `PresetResponse` is deliberately not called: the host's bits it sets would stay in the flags
    // and make them differ from the listed word.
    Session session(context.entry);
    RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result");
    RequireEqual(session.response().version, version, "version against the property list's eVER");
    RequireEqual(session.response().flags, flags, "flags against the property list's eGLO");
    session.TearDown();
    return "version " + Hex(version, 8) + " and flags " + Hex(flags, 8) + ", as eVER and eGLO declare";
}

}  // namespace

// The three checks that follow the normal course of a host run in process. Those that plan a
// failure or call teardown in an unusual state run in a child.
void AddSetupChecks(std::vector<Check>& checks) {
    checks.push_back({"global-setup-call-sequence",
                      "Global setup registers the strings, takes its block, writes version and flags, declares the "
                      "eleven formats in order, then calls the utility suite",
                      Isolation::InProcess, false, CheckSuccessfulSetup});
    checks.push_back({"global-setup-agrees-with-property-list",
                      "Global setup reports the version and flags the property list declares as eVER and eGLO",
                      Isolation::InProcess, false, CheckSetupAgreesWithPropertyList});
    checks.push_back({"global-setup-failure-paths",
                      "A refused registration or no memory for the block ends setup with its error, the message "
                      "and flag 0x100, and nothing held",
                      Isolation::Child, false, CheckFailedSetups});
    checks.push_back({"global-setup-missing-suites",
                      "Without the broker or either suite, setup still returns 0 with the acquire message",
                      Isolation::Child, false, CheckSetupWithoutSuites});
    checks.push_back({"global-setup-after-failed-setup", "Setup succeeds after a setup that had no memory",
                      Isolation::Child, false, CheckFailedSetupThenSetup});
    checks.push_back({"global-teardown-call-sequence",
                      "Teardown releases the string table, disposes the block's handle and clears both handle fields",
                      Isolation::InProcess, false, CheckTeardown});
    checks.push_back({"global-teardown-without-setup",
                      "Teardown with no global handle returns 0, reaches for nothing and leaves both fields null",
                      Isolation::Child, false, CheckTeardownWithoutSetup});
    checks.push_back({"global-teardown-without-block",
                      "Teardown with a null block behind the handle returns 0, releases nothing it cannot reach, "
                      "disposes the handle and clears both fields",
                      Isolation::Child, false, CheckTeardownWithoutBlock});
    checks.push_back({"global-teardown-twice", "A second teardown returns 0 and disposes nothing again",
                      Isolation::Child, false, CheckTeardownTwice});
}

}  // namespace zqhost::validate
