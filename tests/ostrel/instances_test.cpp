// Instances as the host holds them: the global handle handed to every instance after setup,
// copies that refer to themselves, parameters fetched by reference, several threads at once, and
// a scope for calling an effect's functions directly.
#include <gtest/gtest.h>

#include <thread>

#include "ostrel/image.h"
#include "scripted_effect.h"

namespace ostrel_test {
namespace {

// Global setup and teardown as an effect does them, reduced to the handle.
std::int32_t SetUpWithHandle(EffectCall& call, std::int32_t result) {
    // The handle goes into both blocks: teardown disposes the one in the response, while the
    // tests' scripts read the one in the context.
    zq::MemoryHandle handle = call.utilities().newHandle(8);
    call.context.globalHandle = handle;
    call.response.globalHandle = handle;
    // The caller picks the result, so a test can report failure even though a handle was made and
    // stored.
    return result;
}

std::int32_t TearDownHandle(EffectCall& call) {
    // The response's handle is disposed before both fields are cleared; clearing first would lose
    // the pointer that disposal needs.
    call.utilities().disposeHandle(call.response.globalHandle);
    call.context.globalHandle = nullptr;
    call.response.globalHandle = nullptr;
    return 0;
}

// The script does nothing itself. Running it still passes the instance through the host, which is
// when its global handle is brought up to date.
const Script kNothing = [](EffectCall&) { return 0; };

TEST(OstrelInstances, TheHandleOfASuccessfulSetupReachesEveryInstanceUntilTeardown) {
    ostrel::Host host;
    ostrel::EffectInstance first = host.NewInstance();
    // This instance exists before setup runs, so the handle can reach it only through a later
    // call. The one named later, made after setup, has it from the start.
    ostrel::EffectInstance other = host.NewInstance();
    RunScript(
        host, first, [](EffectCall& call) { return SetUpWithHandle(call, 0); }, zq::kCmdGlobalSetup);
    const zq::MemoryHandle handle = first.response.globalHandle;
    ASSERT_NE(handle, nullptr);
    ostrel::EffectInstance later = host.NewInstance();
    EXPECT_EQ(later.context.globalHandle, handle);
    zq::MemoryHandle seen = nullptr;
    RunScript(host, other, [&](EffectCall& call) {
        // The value is read inside the script because that is where an effect would see it, after
        // the host has prepared the context for the call.
        seen = call.context.globalHandle;
        return 0;
    });
    EXPECT_EQ(seen, handle);

    RunScript(host, first, TearDownHandle, zq::kCmdGlobalTeardown);
    // Teardown cleared the fields of first alone. The other instance still holds the disposed
    // handle until this call makes the host replace it with null.
    RunScript(host, other, kNothing);
    EXPECT_EQ(other.context.globalHandle, nullptr);
    EXPECT_EQ(host.NewInstance().context.globalHandle, nullptr);
    EXPECT_EQ(host.OutstandingHandles(), 0);
}

TEST(OstrelInstances, AFailedSetupHandsOutNoHandleAndATestsOwnChangeIsKept) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    RunScript(
        host, instance, [](EffectCall& call) { return SetUpWithHandle(call, 4); }, zq::kCmdGlobalSetup);
    // Setup answered 4, so the host does not take over the handle, although the script put it in
    // both blocks. New instances start with null.
    EXPECT_EQ(host.NewInstance().context.globalHandle, nullptr);

    RunScript(
        host, instance, [](EffectCall& call) { return SetUpWithHandle(call, 0); }, zq::kCmdGlobalSetup);
    // The host writes the handle only when its own has changed: a test may clear it to see what
    // the effect does without one.
    instance.context.globalHandle = nullptr;
    void* marker = nullptr;
    // Starting from a non-null address makes the check below meaningful: null can come only from
    // the script having run and read it.
    zq::MemoryHandle seen = &marker;
    RunScript(host, instance, [&](EffectCall& call) {
        seen = call.context.globalHandle;
        return 0;
    });
    EXPECT_EQ(seen, nullptr);
}

TEST(OstrelInstances, ACopyRefersToItselfExceptWhereATestAimedElsewhere) {
    ostrel::Host host;
    ostrel::EffectInstance original = host.NewInstance();
    EXPECT_EQ(original.context.effectRef, &original);
    // One entry is aimed away from the instance before the copy. The copy must keep that null
    // while pointing its other entries at its own params; otherwise a test's deliberate change
    // would be lost on copying.
    original.paramList[zq::kParamReverse] = nullptr;
    const ostrel::EffectInstance copy = original;
    EXPECT_EQ(copy.context.effectRef, &copy);
    // The original's entries pointed into the original. If they were copied as they stand, the
    // copy would read another object's values, or dangle once that object was gone.
    for (std::size_t i = 0; i < zq::kParamReverse; ++i) {
        EXPECT_EQ(copy.paramList[i], &copy.params[i]) << "entry " << i;
    }
    EXPECT_EQ(copy.paramList[zq::kParamReverse], nullptr);
    EXPECT_EQ(copy.params[zq::kParamMethod].value.popup.value, 1);  // "Matte Alpha" unless set
}

TEST(OstrelInstances, FetchParamAnswersTheCallingInstancesValues) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    ostrel::HostImage matte({zq::kWorkingPixelFormat, 2, 2, 0, false});
    instance.SetMatte(matte.buffer());
    instance.SetMethod(2);
    struct Case {
        const char* name;
        std::int32_t index;
        bool ownReference;
        std::int32_t matteError;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"matte", zq::kParamMatte, true, 0, 0},
        {"popup", zq::kParamMethod, true, 0, 0},
        {"matte that cannot be fetched", zq::kParamMatte, true, 21, 21},
        {"index past the list", zq::kParamCount, true, 0, ostrel::kHostErrUnavailable},
        {"negative index", -1, true, 0, ostrel::kHostErrUnavailable},
        {"another instance's reference", zq::kParamMatte, false, 0, ostrel::kHostErrBadArgument},
    };
    ostrel::EffectInstance stranger = host.NewInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error is set anew for each case, so the 21 of one case does not carry over to the
        // next.
        instance.matteFetchError = c.matteError;
        zq::ParamRecord record{};
        const std::int32_t result = RunScript(host, instance, [&](EffectCall& call) {
            // The stranger is a real instance of the same host. It is refused because it is not
            // the one being called, not because the reference is malformed.
            const zq::EffectRef ref = c.ownReference ? call.context.effectRef : &stranger;
            return call.context.callbacks.fetchParam(ref, c.index, 0, 0, 0, &record);
        });
        EXPECT_EQ(result, c.expected);
        if (result == 0) {
            // The index is used only after a successful fetch, so the negative and past-the-end
            // cases never reach this subscript.
            const auto& held = instance.params[static_cast<std::size_t>(c.index)];
            EXPECT_EQ(BytesOf(&record, sizeof record), BytesOf(&held, sizeof held));
        }
        // A fetched parameter stays outstanding after the call that fetched it has ended; a failed
        // fetch adds nothing to the count.
        EXPECT_EQ(host.OutstandingParams(), result == 0 ? 1 : 0);
        // The release comes in a second call with the same record. After a failed fetch there is
        // nothing to give back, so the script just answers 0.
        RunScript(host, instance, [&](EffectCall& call) {
            return result == 0 ? call.context.callbacks.releaseParam(call.context.effectRef, &record) : 0;
        });
        EXPECT_EQ(host.OutstandingParams(), 0);
    }
}

TEST(OstrelInstances, SeveralThreadsCallOneHostWithInstancesOfTheirOwn) {
    ostrel::Host host;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // The vector has its full size before a thread starts and does not grow, so the references the
    // threads use stay valid. Each element is a copy that refers to itself, which the fetch in the
    // loop depends on.
    std::vector<ostrel::EffectInstance> instances(kThreads, host.NewInstance());
    // Each thread adds to its own element and the main thread reads them after the joins, so the
    // counters need no lock.
    std::vector<int> wrongAnswers(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads hold 1, 2, 3 and 4, so a value fetched from another thread's instance
        // differs and is counted as wrong.
        instances[t].SetReverse(t + 1);
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                RunScript(host, instances[t], [&](EffectCall& call) {
                    zq::ParamRecord record{};
                    call.context.callbacks.fetchParam(call.context.effectRef, zq::kParamReverse, 0, 0, 0, &record);
                    wrongAnswers[t] += record.value.checkbox.value != t + 1;
                    call.context.callbacks.releaseParam(call.context.effectRef, &record);
                    call.utilities().disposeHandle(call.utilities().newHandle(8));
                    return 0;
                });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrongAnswers, std::vector<int>(kThreads, 0));
    // A round makes four logged calls: fetch, release, new handle and dispose. That is 4 * 200 * 4
    // = 3200 in all, and an entry lost between threads would make the count fall short.
    EXPECT_EQ(host.Calls().size(), static_cast<std::size_t>(kThreads * kRounds * 4));
    EXPECT_EQ(host.OutstandingParams(), 0);
    EXPECT_EQ(host.OutstandingHandles(), 0);
}

TEST(OstrelInstances, AScopeBindsTheHostForDirectCallsAndEndsWithIt) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    EXPECT_EQ(ostrel::Host::Current(), nullptr);
    {
        const ostrel::Host::Scope scope(host, instance);
        EXPECT_EQ(ostrel::Host::Current(), &host);
        // formatText is given no host or effect reference, so the host that logs this call is the
        // one the scope made current.
        instance.context.utilities->formatText(instance.response.message, "Direct.");
    }
    EXPECT_EQ(ostrel::Host::Current(), nullptr);
    ASSERT_EQ(host.CallNames(), std::vector<std::string>{"FormatText"});
    EXPECT_STREQ(instance.response.message, "Direct.");
}

}  // namespace
}  // namespace ostrel_test
