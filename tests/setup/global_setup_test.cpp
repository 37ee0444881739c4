// Global setup and teardown of the loaded module, as the host stand-in records them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/effect_identity.h"
#include "loaded_effect.h"
#include "setup/global_setup.h"

namespace setup_test {
namespace {

using ostrel::Behaviour;
using ostrel::Service;
using Names = std::vector<std::string>;

// The calls of a setup with every service there, in order.
Names FullSetupCalls() {
    // The list is built from parts so that it follows the number of supported formats: with n
    // formats it holds 4 + n + 4 names. Each suite is released before the next step starts, so the
    // two AcquireSuite and ReleaseSuite pairs never nest.
    Names names = {"RegisterStringTable", "NewHandle", "AcquireSuite", "ResetPixelFormats"};
    names.insert(names.end(), zq::SupportedPixelFormats.size(), "RegisterPixelFormat");
    names.insert(names.end(), {"ReleaseSuite", "AcquireSuite", "UtilityEntry12", "ReleaseSuite"});
    return names;
}

// Copies the supported list into a vector so it can be compared, order included, with what the
// host says was declared.
std::vector<zq::PixelFormatCode> AllFormats() {
    return {zq::SupportedPixelFormats.begin(), zq::SupportedPixelFormats.end()};
}

using GlobalSetupTest = LoadedEffect;

TEST_F(GlobalSetupTest, SuccessfulSetupMakesItsCallsInOrder) {
    ASSERT_EQ(SetUpGlobally(), 0);
    EXPECT_EQ(host_.CallNames(), FullSetupCalls());

    // CallNames compares names only, so the arguments and texts need checks of their own from here
    // on.
    const auto registration = CallsNamed("RegisterStringTable");
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_EQ(registration[0].args.back(), 4321);
    EXPECT_EQ(CallsNamed("NewHandle")[0].args, std::vector<std::int64_t>{8});

    // The two suites share the same call names, so only the recorded text shows which one each
    // acquire and release was for. Swapping them would pass the name check above and fail here.
    const auto acquisitions = CallsNamed("AcquireSuite");
    ASSERT_EQ(acquisitions.size(), 2u);
    EXPECT_EQ(acquisitions[0].text, "PF Pixel Format Suite");
    EXPECT_EQ(acquisitions[1].text, "PF Utility Suite");
    const auto releases = CallsNamed("ReleaseSuite");
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].text, "PF Pixel Format Suite");
    EXPECT_EQ(releases[1].text, "PF Utility Suite");

    // The formats go to the host one by one, in the list's order, each with the effect reference.
    const auto registered = CallsNamed("RegisterPixelFormat");
    // This has to be an ASSERT, because the loop indexes the supported list by the number of calls
    // recorded, and a surplus call would read past its end.
    ASSERT_EQ(registered.size(), zq::SupportedPixelFormats.size());
    for (std::size_t i = 0; i < registered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(registered[i].args, (std::vector<std::int64_t>{EffectRef(), zq::SupportedPixelFormats[i]}));
    }
    EXPECT_EQ(CallsNamed("ResetPixelFormats")[0].args, std::vector<std::int64_t>{EffectRef()});
    EXPECT_EQ(CallsNamed("UtilityEntry12")[0].args, std::vector<std::int64_t>{EffectRef()});
    // The host's own tally must agree with the recorded calls, in the same order and without
    // duplicates or gaps.
    EXPECT_EQ(host_.DeclaredPixelFormats(), AllFormats());
    EXPECT_EQ(host_.OutstandingSuites(), 0);
}

TEST_F(GlobalSetupTest, SuccessfulSetupAnswersVersionFlagsAndOneHandleInBothFields) {
    // Setup must OR its flags in, not assign them: 0x8040 | 0x3 gives the 0x8043 expected below,
    // while a plain assignment would leave 0x8040.
    instance_.response.flags = 0x3;  // bits of the host's own, kept
    ASSERT_EQ(SetUpGlobally(), 0);
    // Both the literal and the constant are compared, so a change to the constant alone fails here
    // instead of passing unnoticed. The flags below are pinned the same way.
    EXPECT_EQ(instance_.response.version, 0x00080000u);
    EXPECT_EQ(instance_.response.version, zq::kEffectVersion);
    EXPECT_EQ(instance_.response.flags, 0x8043u);
    EXPECT_EQ(zq::kEffectGlobalFlags, 0x8040u);
    ASSERT_NE(instance_.response.globalHandle, nullptr);
    EXPECT_EQ(instance_.context.globalHandle, instance_.response.globalHandle);
    EXPECT_EQ(instance_.response.message[0], '\0');
    // Two fields carry the handle but only one was allocated, which is why teardown has to dispose
    // it once and clear both.
    EXPECT_EQ(host_.OutstandingHandles(), 1);
    EXPECT_EQ(host_.OutstandingStringTables(), 1);
    // The block holds the handle the registration gave, and the host's lookups receive it.
    EXPECT_NE(BlockWord(), 0);
    // Clearing first leaves just the calls of parameter setup, whose lookups must all pass the
    // word that BlockWord reads through the handle.
    host_.ClearCalls();
    ASSERT_EQ(SetUpParams(), 0);
    for (const auto& lookup : CallsNamed("LookupString")) {
        EXPECT_EQ(lookup.args[0], BlockWord());
    }
}

// Registration refused, or no memory for the block: the response gets the flag and the message and
// nothing else, the table is given back when the slot holds anything, and no handle survives.
TEST_F(GlobalSetupTest, FailedSetupReportsAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        Service service;
        Behaviour behaviour;
        std::int32_t expected;
        Names calls;
    };
    // The expected code shows where each failure comes from. A refused registration passes the
    // planned 7 through unchanged; a null from NewHandle has no code of its own, so setup answers
    // 4. Whether ReleaseStringTable appears depends on the slot after the refusal: still filled,
    // it is released; cleared to null, it is skipped. In the third case registration succeeded, so
    // the table is released before the message is copied.
    const Case cases[] = {
        {"registration refused, slot kept",
         Service::RegisterStringTable,
         Behaviour::Fail,
         7,
         {"RegisterStringTable", "ReleaseStringTable", "CopyText"}},
        {"registration refused, slot cleared",
         Service::RegisterStringTable,
         Behaviour::FailAndClearSlot,
         7,
         {"RegisterStringTable", "CopyText"}},
        {"no memory for the block",
         Service::NewHandle,
         Behaviour::ReturnNull,
         4,
         {"RegisterStringTable", "NewHandle", "ReleaseStringTable", "CopyText"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own host and instance, so the plan, the call log and the outstanding
        // counts of one case cannot reach the next. Only the loaded module and the output buffer
        // are shared.
        ostrel::Host host;
        host.Plan(c.service, c.behaviour, 7);
        ostrel::EffectInstance instance = host.NewInstance();
        // The buffer starts full of 'x' with a NUL in its last byte. The comparison below then
        // passes only if the message was written together with its own terminator, and a missing
        // one still cannot run the read past the buffer.
        std::memset(instance.response.message, 'x', sizeof instance.response.message - 1);
        instance.response.message[sizeof instance.response.message - 1] = '\0';
        EXPECT_EQ(host.Call(module_->entry(), zq::kCmdGlobalSetup, instance, &output_), c.expected);
        EXPECT_EQ(host.CallNames(), c.calls);
        // Equality, not a bit test: it also shows that none of the 0x8040 flags of a successful
        // setup were added before the failure.
        EXPECT_EQ(instance.response.flags, 0x100u);
        EXPECT_STREQ(instance.response.message, kSetupFailedMessage);
        EXPECT_EQ(instance.response.version, 0u);
        EXPECT_EQ(instance.response.globalHandle, nullptr);
        EXPECT_EQ(instance.context.globalHandle, nullptr);
        EXPECT_TRUE(host.DeclaredPixelFormats().empty());
        EXPECT_EQ(host.OutstandingStringTables(), 0);
        EXPECT_EQ(host.OutstandingHandles(), 0);
        // The message went through CopyText, straight into the response's buffer.
        const ostrel::RecordedCall copy = host.Calls().back();
        EXPECT_EQ(copy.text, kSetupFailedMessage);
        EXPECT_EQ(copy.args[0], reinterpret_cast<std::int64_t>(instance.response.message));
    }
}

TEST_F(GlobalSetupTest, RefusedRegistrationGivesBackTheSlotItself) {
    // Fail leaves the slot as it was, unlike FailAndClearSlot, so there is something to give back.
    host_.Plan(Service::RegisterStringTable, Behaviour::Fail, 7);
    ASSERT_EQ(SetUpGlobally(), 7);
    const auto registration = CallsNamed("RegisterStringTable");
    const auto release = CallsNamed("ReleaseStringTable");
    ASSERT_EQ(release.size(), 1u);
    // The first argument is the slot's address, so equal values mean the same slot was passed to
    // both calls, not a copy.
    EXPECT_EQ(release[0].args[0], registration[0].args[0]);
    // The slot still holds what registration was given: the descriptor's address.
    EXPECT_EQ(release[0].bytes, registration[0].bytes);
    // Without this, the comparison above would also hold if the slot had been zero both times.
    EXPECT_NE(release[0].bytes, std::vector<std::uint8_t>(8, 0));
}

// A suite that cannot be had skips only its own step: setup still succeeds, with the suite
// access's message and flag beside everything a successful setup writes.
TEST_F(GlobalSetupTest, MissingSuitesOnlySkipTheirStep) {
    // One FormatText stands where the reset, the registrations and the release would have been;
    // the utility step then runs as usual.
    Names noFormats = {"RegisterStringTable", "NewHandle",      "AcquireSuite", "FormatText",
                       "AcquireSuite",        "UtilityEntry12", "ReleaseSuite"};
    Names noUtility = FullSetupCalls();
    // Drops the trailing UtilityEntry12 and ReleaseSuite but keeps the second AcquireSuite, since
    // that call is still made and fails. The FormatText added next is the report of that failure.
    noUtility.resize(noUtility.size() - 2);
    noUtility.push_back("FormatText");
    struct Case {
        const char* name;
        Service service;
        Behaviour behaviour;
        Names calls;
        bool formatsDeclared;
    };
    // Without the broker there is no AcquireSuite to record, so both steps fail straight away and
    // the message is formatted twice. An absent suite and a suite slot left null must look the
    // same to setup, hence the shared call lists.
    const Case cases[] = {
        {"no broker",
         Service::SuiteBroker,
         Behaviour::Absent,
         {"RegisterStringTable", "NewHandle", "FormatText", "FormatText"},
         false},
        {"no pixel format suite", Service::PixelFormatSuite, Behaviour::Absent, noFormats, false},
        {"pixel format slot left null", Service::PixelFormatSuite, Behaviour::ReturnNull, noFormats, false},
        {"no utility suite", Service::UtilitySuite, Behaviour::Absent, noUtility, true},
        {"utility slot left null", Service::UtilitySuite, Behaviour::ReturnNull, noUtility, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::Host host;
        host.Plan(c.service, c.behaviour);
        ostrel::EffectInstance instance = host.NewInstance();
        EXPECT_EQ(host.Call(module_->entry(), zq::kCmdGlobalSetup, instance, &output_), 0);
        EXPECT_EQ(host.CallNames(), c.calls);
        // The success flags and the failure flag together: 0x8040 | 0x100 = 0x8140.
        EXPECT_EQ(instance.response.flags, 0x8140u);
        EXPECT_STREQ(instance.response.message, kAcquireFailedMessage);
        EXPECT_EQ(instance.response.version, 0x00080000u);
        EXPECT_NE(instance.response.globalHandle, nullptr);
        EXPECT_EQ(instance.context.globalHandle, instance.response.globalHandle);
        EXPECT_EQ(host.DeclaredPixelFormats(), c.formatsDeclared ? AllFormats() : std::vector<zq::PixelFormatCode>{});
        EXPECT_EQ(host.OutstandingSuites(), 0);
        for (const auto& call : host.Calls()) {
            if (call.name == "FormatText") {
                EXPECT_EQ(call.text, kAcquireFailedMessage);
            }
        }
        // A setup that skipped a step still owns its handle and table, so the ordinary teardown
        // must run and bring both counts back to 0.
        EXPECT_EQ(host.Call(module_->entry(), zq::kCmdGlobalTeardown, instance, &output_), 0);
        EXPECT_EQ(host.OutstandingHandles(), 0);
        EXPECT_EQ(host.OutstandingStringTables(), 0);
    }
}

TEST_F(GlobalSetupTest, TeardownReleasesTheTableClearsTheWordThenDisposesTheBlock) {
    ASSERT_EQ(SetUpGlobally(), 0);
    // The table, handle and block addresses are read before teardown, because it sets both
    // globalHandle fields to null and BlockWord could no longer follow them.
    const std::int64_t table = BlockWord();
    const auto handle = reinterpret_cast<std::int64_t>(instance_.response.globalHandle);
    const auto block = reinterpret_cast<std::int64_t>(*instance_.response.globalHandle);
    host_.ClearCalls();
    EXPECT_EQ(TearDownGlobally(), 0);
    EXPECT_EQ(host_.CallNames(), (Names{"ReleaseStringTable", "DisposeHandle"}));
    const auto release = CallsNamed("ReleaseStringTable");
    // The slot passed holds the table handle, and is a copy of the word, not the block itself.
    EXPECT_NE(release[0].args[0], block);
    ASSERT_EQ(release[0].bytes.size(), 8u);
    std::int64_t released = 0;
    // The recorded bytes are the slot's contents at the time of the call, so the value can be
    // checked after the slot itself is gone.
    std::memcpy(&released, release[0].bytes.data(), 8);
    EXPECT_EQ(released, table);
    const auto dispose = CallsNamed("DisposeHandle");
    EXPECT_EQ(dispose[0].args[0], handle);
    // The block's word was 0 when the block went back to the host.
    ASSERT_EQ(dispose[0].bytes.size(), 8u);
    EXPECT_EQ(dispose[0].bytes, std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(instance_.response.globalHandle, nullptr);
    EXPECT_EQ(instance_.context.globalHandle, nullptr);
    EXPECT_EQ(host_.OutstandingHandles(), 0);
    EXPECT_EQ(host_.OutstandingStringTables(), 0);
}

TEST_F(GlobalSetupTest, TeardownWithoutSetupTouchesNothingAndSucceeds) {
    EXPECT_EQ(TearDownGlobally(), 0);
    // With a null handle, neither the release nor the dispose callback may be called.
    EXPECT_TRUE(host_.CallNames().empty());
    EXPECT_EQ(instance_.response.globalHandle, nullptr);
    EXPECT_EQ(instance_.context.globalHandle, nullptr);
    // Teardown after a failed setup is the same.
    host_.Plan(Service::RegisterStringTable, Behaviour::Fail, 7);
    ASSERT_EQ(SetUpGlobally(), 7);
    // Discards the calls of the failed setup, so the empty log below speaks for teardown alone.
    host_.ClearCalls();
    EXPECT_EQ(TearDownGlobally(), 0);
    EXPECT_TRUE(host_.CallNames().empty());
}

TEST_F(GlobalSetupTest, SetupParamSetupTeardownCyclesLeaveNothingOutstanding) {
    host_.SetRecording(false);
    for (int cycle = 0; cycle < 1000; ++cycle) {
        // A new instance per cycle starts with no handle from the cycle before, while the host and
        // its counts carry on through all 1000.
        ostrel::EffectInstance instance = host_.NewInstance();
        ASSERT_EQ(host_.Call(module_->entry(), zq::kCmdGlobalSetup, instance, &output_), 0) << cycle;
        ASSERT_EQ(host_.Call(module_->entry(), zq::kCmdParamSetup, instance, &output_), 0) << cycle;
        ASSERT_EQ(host_.Call(module_->entry(), zq::kCmdGlobalTeardown, instance, &output_), 0) << cycle;
        // Checking inside the loop stops at the first cycle that leaves something behind and
        // prints its number, instead of showing just a total at the end.
        ASSERT_EQ(host_.OutstandingHandles(), 0) << cycle;
        ASSERT_EQ(host_.OutstandingStringTables(), 0) << cycle;
        ASSERT_EQ(host_.OutstandingSuites(), 0) << cycle;
        ASSERT_EQ(instance.response.paramCount, 4) << cycle;
    }
}

}  // namespace
}  // namespace setup_test
