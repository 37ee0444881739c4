// Obtaining and giving back host suites: a failure is error 516 with the message flag and the
// exact default text through FormatText; the suite slot is never written by the effect itself.
#include <gtest/gtest.h>

#include <cstring>

#include "host/suite_access.h"
#include "ostrel/host.h"

namespace host_test {
namespace {

using ostrel::Behaviour;
using ostrel::Service;
using Names = std::vector<std::string>;

// Calls AcquireHostSuite and ReleaseHostSuite against an ostrel::Host whose services are planned
// to work, fail or be absent. RunSuiteAccess turns a Request into an Outcome: it builds a fresh
// host and instance, makes one call and copies the results out, so the tests can examine them
// after the host is gone. Flags and message are filled in before the call, which lets a test see
// what was changed as well as what was kept. The last test drives one host directly, because it
// needs several failures on the same records.
constexpr std::uint32_t kEarlierFlags = 0x8040;

// One call of AcquireHostSuite or ReleaseHostSuite against the stand-in host, planned as asked.
struct Outcome {
    // Starts at a value that is neither 0 nor 516, the two answers the tests expect.
    zq::ErrorCode result = -1;
    // The suite pointer as it stands after the call. A release is not given the slot, so there it
    // keeps slotBefore.
    const void* slot = nullptr;
    std::uint32_t flags = 0;
    std::string message;
    Names calls;
    std::vector<ostrel::RecordedCall> recorded;
};

// One plan at most: the default plans a service as it normally is.
struct Request {
    // The tests fill a Request by position, so the order of these fields matters:
    // {Service::SuiteBroker, Behaviour::Absent, true} is a release without a broker.
    Service service = Service::FetchParam;
    Behaviour behaviour = Behaviour::Normal;
    bool release = false;
    const char* name = zq::kPixelFormatSuiteName;
    std::int32_t version = zq::kPixelFormatSuiteVersion;
    // Null asks for the function's own default text.
    const char* message = nullptr;
    const void* slotBefore = nullptr;
};

Outcome RunSuiteAccess(const Request& request) {
    ostrel::Host host;
    host.Plan(request.service, request.behaviour);
    ostrel::EffectInstance instance = host.NewInstance();
    instance.response.flags = kEarlierFlags;
    // Longer than either default text, so a new message written without its terminator would show
    // the tail of this one in the comparison.
    std::strcpy(instance.response.message, "An earlier, longer message that the new one replaces.");
    Outcome outcome;
    outcome.slot = request.slotBefore;
    {
        const ostrel::Host::Scope scope(host, instance);
        // The slot inside the outcome is passed directly, so what the broker writes, or leaves
        // alone, is what the test sees.
        outcome.result = request.release ? zq::ReleaseHostSuite(&instance.context, &instance.response, request.name,
                                                                request.version, request.message)
                                         : zq::AcquireHostSuite(&instance.context, &instance.response, request.name,
                                                                request.version, request.message, &outcome.slot);
    }
    outcome.flags = instance.response.flags;
    outcome.message = instance.response.message;
    outcome.calls = host.CallNames();
    outcome.recorded = host.Calls();
    return outcome;
}

// Must stay equal to the text RunSuiteAccess puts into the message: tests of successful calls
// compare against it.
const char kEarlier[] = "An earlier, longer message that the new one replaces.";

// Without a broker there is nothing to ask, so FormatText is the only call; in the other cases
// AcquireSuite comes first. The last two cases plan no fault and fail through the request itself,
// with version 2 or with a name that ends in a space.
TEST(HostSuiteAccess, AcquisitionFailuresAre516WithTheFlagAndTheDefaultText) {
    struct Case {
        const char* name;
        Request request;
        Names calls;
    };
    const Case cases[] = {
        {"no broker", {Service::SuiteBroker, Behaviour::Absent}, {"FormatText"}},
        {"broker leaves the slot null",
         {Service::PixelFormatSuite, Behaviour::ReturnNull},
         {"AcquireSuite", "FormatText"}},
        {"suite not offered", {Service::PixelFormatSuite, Behaviour::Absent}, {"AcquireSuite", "FormatText"}},
        {"unknown version",
         {Service::FetchParam, Behaviour::Normal, false, zq::kPixelFormatSuiteName, 2},
         {"AcquireSuite", "FormatText"}},
        {"unknown name",
         {Service::FetchParam, Behaviour::Normal, false, "PF Pixel Format Suite ", 1},
         {"AcquireSuite", "FormatText"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = RunSuiteAccess(c.request);
        EXPECT_EQ(outcome.result, 516);
        EXPECT_EQ(outcome.slot, nullptr);
        // The new flag is added to the earlier ones, not put in their place: 0x8040 with 0x100
        // gives 0x8140.
        EXPECT_EQ(outcome.flags, kEarlierFlags | 0x100u);
        EXPECT_EQ(outcome.message, "Not able to acquire ZQFX Suite.");
        EXPECT_EQ(outcome.calls, c.calls);
        // The failure text is also checked as it reached the host, where FormatText is the last
        // call recorded.
        EXPECT_EQ(outcome.recorded.back().text, "Not able to acquire ZQFX Suite.");
    }
}

TEST(HostSuiteAccess, WithoutABrokerTheSlotKeepsWhatTheCallerPutThere) {
    Request request{Service::SuiteBroker, Behaviour::Absent};
    // Only the address matters here, as a slot value that is not null and can be recognised
    // afterwards.
    const int callersValue = 0;
    request.slotBefore = &callersValue;
    const Outcome outcome = RunSuiteAccess(request);
    // The missing broker alone decides the error; a slot that is not null does not turn it into
    // success.
    EXPECT_EQ(outcome.result, 516);
    EXPECT_EQ(outcome.slot, &callersValue);
}

// The function never writes the slot: what a broker leaves in place, here the caller's own value,
// is what it finds there and answers by.
TEST(HostSuiteAccess, TheSlotIsWrittenOnlyByTheBroker) {
    const int callersValue = 0;
    Request request{Service::PixelFormatSuite, Behaviour::ReturnNull};
    request.slotBefore = &callersValue;
    const Outcome outcome = RunSuiteAccess(request);
    EXPECT_EQ(outcome.slot, &callersValue);
    // The same plan with a null slot is a 516 in the failure cases above. Here the slot is not
    // null after the call, so the answer is 0.
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.calls, Names{"AcquireSuite"});
}

TEST(HostSuiteAccess, AnAcquiredSuiteIsAnsweredWithoutAMessage) {
    for (const auto& [name, version] : {std::pair{zq::kPixelFormatSuiteName, 1}, std::pair{zq::kUtilitySuiteName, 4}}) {
        SCOPED_TRACE(name);
        const Outcome outcome = RunSuiteAccess(Request{Service::FetchParam, Behaviour::Normal, false, name, version});
        EXPECT_EQ(outcome.result, 0);
        EXPECT_NE(outcome.slot, nullptr);
        EXPECT_EQ(outcome.flags, kEarlierFlags);
        EXPECT_EQ(outcome.message, kEarlier);
        // An ASSERT, since recorded[0] is read next. The single name also shows that success makes
        // no FormatText call.
        ASSERT_EQ(outcome.calls, Names{"AcquireSuite"});
        EXPECT_EQ(outcome.recorded[0].text, name);
        // The version is the first recorded argument, and the name is kept as the call's text.
        EXPECT_EQ(outcome.recorded[0].args[0], version);
    }
}

// The missing broker is reported with the same code and flag as a failed acquisition, but with the
// release wording.
TEST(HostSuiteAccess, ReleaseFailsOnlyWithoutABroker) {
    const Outcome missing = RunSuiteAccess(Request{Service::SuiteBroker, Behaviour::Absent, true});
    EXPECT_EQ(missing.result, 516);
    EXPECT_EQ(missing.flags, kEarlierFlags | 0x100u);
    EXPECT_EQ(missing.message, "Not able to release ZQFX Suite.");
    EXPECT_EQ(missing.calls, Names{"FormatText"});

    // Through a broker a release always succeeds, whatever the broker answers.
    for (const Behaviour behaviour : {Behaviour::Normal, Behaviour::Fail}) {
        const Outcome released =
            RunSuiteAccess(Request{Service::ReleaseSuite, behaviour, true, zq::kUtilitySuiteName, 4});
        EXPECT_EQ(released.result, 0);
        EXPECT_EQ(released.flags, kEarlierFlags);
        EXPECT_EQ(released.message, kEarlier);
        ASSERT_EQ(released.calls, Names{"ReleaseSuite"});
        EXPECT_EQ(released.recorded[0].text, zq::kUtilitySuiteName);
        EXPECT_EQ(released.recorded[0].args[0], 4);
    }
}

// An absent broker makes both functions fail, which is the simplest way to have each show its
// message.
TEST(HostSuiteAccess, AGivenMessageIsShownInPlaceOfTheDefault) {
    const Outcome acquire = RunSuiteAccess(
        Request{Service::SuiteBroker, Behaviour::Absent, false, zq::kPixelFormatSuiteName, 1, "Custom acquire text."});
    EXPECT_EQ(acquire.message, "Custom acquire text.");
    const Outcome release = RunSuiteAccess(
        Request{Service::SuiteBroker, Behaviour::Absent, true, zq::kPixelFormatSuiteName, 1, "Custom release text."});
    EXPECT_EQ(release.message, "Custom release text.");
}

// Two failures in a row, as global setup without a broker makes them: each message replaces the
// last and the flag stays set.
TEST(HostSuiteAccess, EachFailureWritesItsMessageOverTheLastAndTheFlagStays) {
    ostrel::Host host;
    host.Plan(Service::SuiteBroker, Behaviour::Absent);
    ostrel::EffectInstance instance = host.NewInstance();
    // One scope spans all three calls, so message and flags carry over from one failure to the
    // next.
    const ostrel::Host::Scope scope(host, instance);
    const void* slot = nullptr;
    EXPECT_EQ(zq::ReleaseHostSuite(&instance.context, &instance.response, zq::kUtilitySuiteName, 4, nullptr), 516);
    EXPECT_EQ(zq::AcquireHostSuite(&instance.context, &instance.response, zq::kPixelFormatSuiteName, 1, nullptr, &slot),
              516);
    EXPECT_STREQ(instance.response.message, "Not able to acquire ZQFX Suite.");
    // A third failure brings the release text back, showing that the replacement works in both
    // directions.
    EXPECT_EQ(zq::ReleaseHostSuite(&instance.context, &instance.response, zq::kUtilitySuiteName, 4, nullptr), 516);
    EXPECT_STREQ(instance.response.message, "Not able to release ZQFX Suite.");
    // No earlier flags are set in this test, so the value must be exactly 0x100 however often the
    // flag was raised.
    EXPECT_EQ(instance.response.flags, 0x100u);
    EXPECT_EQ(host.CallNames(), (Names{"FormatText", "FormatText", "FormatText"}));
}

}  // namespace
}  // namespace host_test
