// Service plans: a service made absent leaves its entry null, a failing one answers its code and
// does nothing, one returning null gives null, and a schedule picks which calls fail.
#include <gtest/gtest.h>

#include <optional>

#include "RastraTesting.h"
#include "ostrel/image.h"
#include "scripted_effect.h"

namespace ostrel_test {
namespace {

using ostrel::Behaviour;
using ostrel::Service;

// The entry a service's Absent plan clears, read from a context the host has prepared; nothing
// when the table holding it cannot be reached.
using Reach = std::optional<const void*>;

// The result always holds a value, even for a null function. That keeps two answers apart: a null
// entry that was read, and nullopt for an entry whose table is out of reach.
template <typename Fn>
Reach Address(Fn function) {
    return reinterpret_cast<const void*>(function);
}

// With the utilities table itself absent there is no entry to read, so the answer is nullopt
// instead of a null dereference.
Reach Utility(EffectCall& c, const void* (*entry)(const zq::HostUtilities&)) {
    return c.context.utilities != nullptr ? Reach(entry(*c.context.utilities)) : std::nullopt;
}

Reach Broker(EffectCall& c, const void* (*entry)(const zq::SuiteBroker&)) {
    return c.context.suiteBroker != nullptr ? Reach(entry(*c.context.suiteBroker)) : std::nullopt;
}

Reach Suite(EffectCall& c, const char* name, std::int32_t version) {
    // Both the broker and its acquireSuite entry can be planned absent, so both are tested before
    // the call. A broker that works but has no such suite to give yields null, not nullopt.
    if (c.context.suiteBroker == nullptr || c.broker().acquireSuite == nullptr) return std::nullopt;
    return c.Acquire(name, version);
}

Reach SuiteSlot(EffectCall& c, const char* name, std::int32_t version, int slot) {
    const Reach suite = Suite(c, name, version);
    if (!suite.has_value() || *suite == nullptr) return std::nullopt;
    // The suite is read as an array of pointers, so slot 4 is its fifth entry. This holds while
    // everything before the slot is a pointer too; a field of another size put in front would
    // shift the slots.
    return static_cast<const void* const*>(*suite)[slot];
}

// The entry is a plain function pointer, so the lambdas in the table may not capture anything and
// have to take all they need from the call.
struct EntryOf {
    Service service;
    Reach (*entry)(EffectCall&);
};

// Each service has one row and the test below walks the table twice, so a new row is checked
// against all the others without further code. Slot numbers follow the order of functions in the
// suite and must change with it. TransientAllocate has no row, because it is reached through
// RA_AllocateTransientMemoryBlock rather than an entry of the context.
const EntryOf kEntries[] = {
    {Service::FetchParam, [](EffectCall& c) { return Address(c.context.callbacks.fetchParam); }},
    {Service::ReleaseParam, [](EffectCall& c) { return Address(c.context.callbacks.releaseParam); }},
    {Service::AddParam, [](EffectCall& c) { return Address(c.context.callbacks.addParam); }},
    {Service::RegisterStringTable, [](EffectCall& c) { return Address(c.context.callbacks.registerStringTable); }},
    {Service::LookupString, [](EffectCall& c) { return Address(c.context.callbacks.lookupString); }},
    {Service::ReleaseStringTable, [](EffectCall& c) { return Address(c.context.callbacks.releaseStringTable); }},
    {Service::CopyImage,
     [](EffectCall& c) { return Utility(c, [](const zq::HostUtilities& u) { return *Address(u.copyImage); }); }},
    {Service::NewHandle,
     [](EffectCall& c) { return Utility(c, [](const zq::HostUtilities& u) { return *Address(u.newHandle); }); }},
    {Service::DisposeHandle,
     [](EffectCall& c) { return Utility(c, [](const zq::HostUtilities& u) { return *Address(u.disposeHandle); }); }},
    {Service::FormatText,
     [](EffectCall& c) { return Utility(c, [](const zq::HostUtilities& u) { return *Address(u.formatText); }); }},
    {Service::CopyText,
     [](EffectCall& c) { return Utility(c, [](const zq::HostUtilities& u) { return *Address(u.copyText); }); }},
    {Service::Utilities, [](EffectCall& c) { return Reach(c.context.utilities); }},
    {Service::SuiteBroker, [](EffectCall& c) { return Reach(c.context.suiteBroker); }},
    {Service::AcquireSuite,
     [](EffectCall& c) { return Broker(c, [](const zq::SuiteBroker& b) { return *Address(b.acquireSuite); }); }},
    {Service::ReleaseSuite,
     [](EffectCall& c) { return Broker(c, [](const zq::SuiteBroker& b) { return *Address(b.releaseSuite); }); }},
    {Service::PixelFormatSuite, [](EffectCall& c) { return Suite(c, zq::kPixelFormatSuiteName, 1); }},
    {Service::UtilitySuite, [](EffectCall& c) { return Suite(c, zq::kUtilitySuiteName, 4); }},
    {Service::RegisterPixelFormat, [](EffectCall& c) { return SuiteSlot(c, zq::kPixelFormatSuiteName, 1, 0); }},
    {Service::ResetPixelFormats, [](EffectCall& c) { return SuiteSlot(c, zq::kPixelFormatSuiteName, 1, 1); }},
    {Service::QueryPixelFormat, [](EffectCall& c) { return SuiteSlot(c, zq::kPixelFormatSuiteName, 1, 4); }},
    {Service::UtilityEntry12, [](EffectCall& c) { return SuiteSlot(c, zq::kUtilitySuiteName, 4, 12); }},
};

TEST(OstrelPlans, AnAbsentServiceLeavesExactlyItsOwnEntryNull) {
    for (const EntryOf& absent : kEntries) {
        SCOPED_TRACE(static_cast<int>(absent.service));
        // A new host for each row keeps the plans from adding up; otherwise the second round would
        // find two entries null.
        ostrel::Host host;
        ostrel::EffectInstance instance = host.NewInstance();
        // Planned after the instance was made: the next call still sees it.
        host.Plan(absent.service, Behaviour::Absent);
        RunScript(host, instance, [&](EffectCall& call) {
            for (const EntryOf& other : kEntries) {
                const Reach entry = other.entry(call);
                if (other.service == absent.service) {
                    // An entry that cannot be reached counts as null here.
                    EXPECT_EQ(entry.value_or(nullptr), nullptr);
                } else if (entry.has_value()) {
                    // With Utilities absent, NewHandle answers nullopt and is skipped, since it
                    // was not cleared on its own account. An entry that can be reached must not be
                    // null.
                    EXPECT_NE(*entry, nullptr) << "entry of service " << static_cast<int>(other.service);
                }
            }
            return 0;
        });
    }
}

// Each service, called once as an effect would, answering its error code.
struct Failing {
    Service service;
    // A std::function is needed here, unlike in EntryOf, because these lambdas capture the buffers
    // below and write into them.
    std::function<std::int32_t(EffectCall&)> call;
};

TEST(OstrelPlans, AFailingServiceAnswersItsCodeAndDoesNothing) {
    zq::ParamRecord record{};
    // This text and the format code under it are known starting values. A failing service that
    // still wrote its output would change one of them.
    char buffer[32] = "before";
    std::uint32_t code = zq::kFallbackPixelFormat;
    zq::ImageBuffer image{};
    // The image gets a format so that the query has something to report if it is served by
    // mistake.
    ostrel::SetImageFormat(image, zq::kWorkingPixelFormat);
    const Failing cases[] = {
        {Service::FetchParam,
         [&](EffectCall& c) { return c.context.callbacks.fetchParam(c.context.effectRef, 0, 0, 0, 0, &record); }},
        {Service::AddParam,
         [&](EffectCall& c) { return c.context.callbacks.addParam(c.context.effectRef, -1, &record); }},
        {Service::CopyText, [&](EffectCall& c) { return c.utilities().copyText(buffer, "after"); }},
        {Service::FormatText, [&](EffectCall& c) { return c.utilities().formatText(buffer, "after"); }},
        {Service::RegisterPixelFormat,
         [&](EffectCall& c) {
             // The broker and the suite still work in this case; the plan makes just this one
             // function of the suite fail.
             const auto* suite = static_cast<const zq::PixelFormatSuite*>(c.Acquire(zq::kPixelFormatSuiteName, 1));
             return suite->registerPixelFormat(c.context.effectRef, zq::kWorkingPixelFormat);
         }},
        {Service::QueryPixelFormat,
         [&](EffectCall& c) {
             const auto* suite = static_cast<const zq::PixelFormatSuite*>(c.Acquire(zq::kPixelFormatSuiteName, 1));
             return suite->queryPixelFormat(&image, &code);
         }},
        {Service::UtilityEntry12,
         [&](EffectCall& c) {
             return static_cast<const zq::UtilitySuite*>(c.Acquire(zq::kUtilitySuiteName, 4))
                 ->entry12(c.context.effectRef);
         }},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.service));
        ostrel::Host host;
        ostrel::EffectInstance instance = host.NewInstance();
        host.Plan(c.service, Behaviour::Fail, 77);
        // The script returns the service's own answer and RunScript passes it on, so 77 here is
        // the code given to the plan.
        EXPECT_EQ(RunScript(host, instance, c.call), 77);
        // All the effects are checked after each case, not just the one that belongs to the
        // service. The buffers are shared by the cases, so a stray write is caught in the case
        // that made it.
        EXPECT_EQ(host.OutstandingParams(), 0);
        EXPECT_TRUE(host.DeclaredParams().empty());
        EXPECT_TRUE(host.DeclaredPixelFormats().empty());
        EXPECT_STREQ(buffer, "before");
        EXPECT_EQ(code, zq::kFallbackPixelFormat);
    }
}

TEST(OstrelPlans, ReturnNullGivesNullAndLeavesASuiteSlotAsTheCallerHadIt) {
    ostrel::Host host;
    host.Plan(Service::NewHandle, Behaviour::ReturnNull);
    host.Plan(Service::LookupString, Behaviour::ReturnNull);
    host.Plan(Service::PixelFormatSuite, Behaviour::ReturnNull);
    // This suite is absent while the one above returns null. The two plans leave the caller's slot
    // in different states, which the checks at the end tell apart.
    host.Plan(Service::UtilitySuite, Behaviour::Absent);
    host.Plan(Service::FetchParam, Behaviour::ReturnNull);
    ostrel::EffectInstance instance = host.NewInstance();
    ostrel::HostImage matte({zq::kWorkingPixelFormat, 1, 1, 0, false});
    // A real matte is set, so the null layer data seen later comes from the plan and not from an
    // instance without a matte.
    instance.SetMatte(matte.buffer());
    // The host's address serves as a value no suite would have, which shows whether a slot was
    // written at all.
    const void* const marker = &host;
    const void* pixelSlot = marker;
    const void* utilitySlot = marker;
    zq::ParamRecord record{};
    // Neither 0 nor an error is assumed beforehand: the 0 expected below has to come from the
    // call.
    std::int32_t fetched = -1;
    RunScript(host, instance, [&](EffectCall& c) {
        EXPECT_EQ(c.utilities().newHandle(8), nullptr);
        EXPECT_EQ(c.context.callbacks.lookupString(nullptr, 1, 0, 0), nullptr);
        // The broker is called directly because the test needs its own slot, filled beforehand, to
        // see what is left in it.
        c.broker().acquireSuite(zq::kPixelFormatSuiteName, 1, &pixelSlot);
        c.broker().acquireSuite(zq::kUtilitySuiteName, 4, &utilitySlot);
        fetched = c.context.callbacks.fetchParam(c.context.effectRef, zq::kParamMatte, 0, 0, 0, &record);
        // A fetch that gives an empty layer still succeeded, so it has to be released like any
        // other for the count to end at 0.
        c.context.callbacks.releaseParam(c.context.effectRef, &record);
        return 0;
    });
    EXPECT_EQ(pixelSlot, marker);     // not written: a caller that cleared it sees null
    EXPECT_EQ(utilitySlot, nullptr);  // an unavailable suite: the broker writes null
    EXPECT_EQ(fetched, 0);            // a layer without image
    EXPECT_EQ(record.value.layer.data, nullptr);
    // A refused handle or suite is not counted as handed out, so the script has nothing to return
    // for them.
    EXPECT_EQ(host.OutstandingHandles(), 0);
    EXPECT_EQ(host.OutstandingSuites(), 0);
    EXPECT_EQ(host.OutstandingParams(), 0);
}

TEST(OstrelPlans, TheScheduleFailsTheNthCallAndEveryKthAfterIt) {
    struct Case {
        std::int64_t first;
        std::int64_t every;
        std::string pattern;  // one character per call: F failed, . served
    };
    // Calls count from 1. With first 2 and every 3, calls 2, 5 and 8 fail. An every of 0 means no
    // repeat, so {4, 0} fails call 4 alone. A first of 0 with every 1 behaves like a first of 1.
    const Case cases[] = {
        {0, 1, "FFFFFFFF"}, {1, 1, "FFFFFFFF"}, {3, 1, "..FFFFFF"}, {2, 3, ".F..F..F"}, {4, 0, "...F...."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The count of calls belongs to the host, so a new one lets each case begin at call 1.
        ostrel::Host host;
        // The last two fields are the schedule: the first call to fail and the step to the next
        // failure.
        host.Plan(Service::NewHandle, ostrel::ServicePlan{Behaviour::ReturnNull, 1, c.first, c.every});
        ostrel::EffectInstance instance = host.NewInstance();
        std::string seen;
        RunScript(host, instance, [&](EffectCall& call) {
            // All the calls are made within one script, so the schedule counts uses of the service
            // and not calls of the effect.
            for (std::size_t i = 0; i < c.pattern.size(); ++i) {
                zq::MemoryHandle handle = call.utilities().newHandle(4);
                seen += handle == nullptr ? 'F' : '.';
                // Handles that were served are given back at once; disposing is a service of its
                // own and does not move the count for NewHandle.
                if (handle != nullptr) call.utilities().disposeHandle(handle);
            }
            return 0;
        });
        EXPECT_EQ(seen, c.pattern);
    }
}

TEST(OstrelPlans, FailAddParamRefusesOnlyTheNthDeclaration) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    // The second declaration answers 9. The position counts, not the record's id, though the two
    // agree in this loop.
    host.FailAddParam(2, 9);
    std::vector<std::int32_t> results;
    RunScript(host, instance, [&](EffectCall& c) {
        for (std::int32_t id = 1; id <= 3; ++id) {
            zq::ParamRecord record{};
            record.id = id;
            results.push_back(c.context.callbacks.addParam(c.context.effectRef, -1, &record));
        }
        return 0;
    });
    // The refused call still counts, so the third is past the planned failure and succeeds.
    EXPECT_EQ(results, (std::vector<std::int32_t>{0, 9, 0}));
    const std::vector<zq::ParamRecord> declared = host.DeclaredParams();
    // The refused record is not kept and leaves no gap: id 3 takes the second place in the list.
    ASSERT_EQ(declared.size(), 2u);
    EXPECT_EQ(declared[0].id, 1);
    EXPECT_EQ(declared[1].id, 3);
}

TEST(OstrelPlans, TransientAllocationsAreRefusedAsPlannedAndOtherHooksStillSeeThem) {
    struct Seen {
        int converts = 0;
        int allocations = 0;
    } seen;
    // These hooks count into the local seen through the state pointer and use no captures, as
    // plain function pointers require. The two null entries are hooks this test does not watch.
    RastraHooks outer{
        &seen,
        [](void* s, const void*, std::int32_t, RastraPixelFormat, void*, std::int32_t, RastraPixelFormat, std::int32_t,
           std::int32_t, std::int32_t) { ++static_cast<Seen*>(s)->converts; },
        nullptr, [](void* s, std::uint64_t, void*, void*, void*) { ++static_cast<Seen*>(s)->allocations; }, nullptr};
    // They are installed before the host runs, so the host finds hooks already in place and has to
    // pass events on to them. The earlier ones are kept for putting back at the end.
    const RastraHooks* before = RA_SetThreadHooks(&outer);
    ostrel::Host host;
    // First 2 with every 0 refuses the second allocation and serves the first and third.
    host.Plan(Service::TransientAllocate, ostrel::ServicePlan{Behaviour::ReturnNull, 1, 2, 0});
    ostrel::EffectInstance instance = host.NewInstance();
    std::vector<bool> handedOut;
    RunScript(host, instance, [&](EffectCall&) {
        for (int i = 0; i < 3; ++i) {
            // Both pointers are cleared on each pass, so a refused allocation leaves null and the
            // free below is skipped.
            void* block = nullptr;
            void* info = nullptr;
            handedOut.push_back(RA_AllocateTransientMemoryBlock(32, &block, &info) != nullptr);
            if (block != nullptr) RA_FreeTransientMemoryBlock(block, info);
        }
        std::uint8_t row[16] = {};
        // Source and target are the same row with the same format code, since the pixels do not
        // matter; the call is made to set off the convert hook.
        RA_Convert(row, 16, 2309, row, 16, 2309, 1, 1, 4);
        return 0;
    });
    // Setting hooks returns those installed until then, so one call both restores the earlier ones
    // and shows what the host left behind. It has to happen before the test returns, because outer
    // and seen are locals.
    EXPECT_EQ(RA_SetThreadHooks(before), &outer);  // the host put back what was installed
    EXPECT_EQ(handedOut, (std::vector<bool>{true, false, true}));
    // The count is 3 although two blocks were handed out: the outer hook is told of the refused
    // allocation as well.
    EXPECT_EQ(seen.allocations, 3);
    EXPECT_EQ(seen.converts, 1);
    EXPECT_EQ(host.OutstandingTransientBlocks(), 0);
}

}  // namespace
}  // namespace ostrel_test
