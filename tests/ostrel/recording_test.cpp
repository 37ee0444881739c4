// What the host records of an effect's calls: every service, with its arguments in order, the
// text in full and the bytes a record held at the moment of the call.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "RastraFormats.h"
#include "ostrel/image.h"
#include "scripted_effect.h"

namespace ostrel_test {
namespace {

using Names = std::vector<std::string>;

// The entry with the null key ends the table, and the descriptor's count of 3 below includes it.
const StringEntry kEntries[] = {
    {"$$$/T/zero=Zero", {0, 0, 0}}, {"$$$/T/one=One", {0, 0, 0}}, {nullptr, {~0ull, ~0ull, 0}}};
const StringDescriptor kDescriptor = {"FX", 3, kEntries, 0};

// The script makes sixteen host calls, and the expected list names them in the same order. The
// snapshot checks at the end pick calls by position in that list (2, 3, 6, 12, 14 and 15), so a
// call added to or taken out of the script shifts those numbers as well.
TEST(OstrelRecording, EveryServiceIsRecordedWithItsArgumentsInOrder) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    // Three different values, so FetchParam's record (30, 2, 600) would show current time, step
    // and scale arriving in the wrong order.
    instance.SetTime(30, 2, 600);
    ostrel::HostImage image({zq::MakePixelFormatCode("bgra"), 2, 2, 0, false});
    // Both records describe the same pixels but lie at different addresses, which is how the
    // CopyImage arguments tell source from destination.
    zq::ImageBuffer source = image.buffer();
    zq::ImageBuffer destination = image.buffer();
    zq::ParamRecord fetched{};
    zq::ParamRecord declared{};
    // A nonzero id sets this record apart from a cleared one, so a snapshot of zeros can't match
    // it.
    declared.id = 3;
    void* tableSlot = const_cast<StringDescriptor*>(&kDescriptor);
    // Declared outside the script because the checks compare its value with DisposeHandle's
    // argument. By then the block is gone, so the pointer may be compared but not followed.
    zq::MemoryHandle handle = nullptr;
    // Set before the query, so that call 12's snapshot can show what the slot held when the effect
    // made the call.
    std::uint32_t code = zq::kFallbackPixelFormat;
    const zq::PixelRect rect{0, 0, 2, 2};
    char name[32];
    const void* suite = nullptr;

    ASSERT_EQ(RunScript(host, instance,
                        [&](EffectCall& call) {
                            zq::HostCallbacks& cb = call.context.callbacks;
                            const zq::EffectRef ref = call.context.effectRef;
                            cb.fetchParam(ref, zq::kParamMatte, call.context.currentTime, call.context.timeStep,
                                          call.context.timeScale, &fetched);
                            cb.releaseParam(ref, &fetched);
                            cb.addParam(ref, -1, &declared);
                            // Registration puts the host's handle into tableSlot in place of the
                            // descriptor's address, so the lookup after it passes the handle.
                            cb.registerStringTable(&tableSlot, 4321);
                            cb.lookupString(tableSlot, 1, 0, 0);
                            handle = call.utilities().newHandle(8);
                            // Gives the block known contents before it goes back: call 6 must have
                            // saved eight bytes of 0x11 while the block still existed.
                            std::memset(*handle, 0x11, 8);
                            call.utilities().disposeHandle(handle);
                            call.utilities().formatText(call.response.message, "A message.");
                            call.utilities().copyText(name, "Label:");
                            call.broker().acquireSuite(zq::kPixelFormatSuiteName, 1, &suite);
                            // The three format calls go through the table that acquireSuite put
                            // into the slot, so they stand between the acquire and the release.
                            const auto* formats = static_cast<const zq::PixelFormatSuite*>(suite);
                            formats->registerPixelFormat(ref, 0x61795556u);
                            formats->resetPixelFormats(ref);
                            formats->queryPixelFormat(&source, &code);
                            call.broker().releaseSuite(zq::kPixelFormatSuiteName, 1);
                            call.utilities().copyImage(ref, &source, &destination, &rect, &rect);
                            cb.releaseStringTable(&tableSlot);
                            return 0;
                        }),
              0);

    // The effect reference the host passes is the address of the instance itself, so it can be
    // worked out here without saving it in the script.
    const std::int64_t ref = Word(&instance);
    // Read after the script has released the table. LookupString's first argument is compared with
    // this value, so the test also relies on the release leaving the handle in the slot.
    const std::int64_t table = Word(tableSlot);
    struct Expected {
        const char* name;
        std::vector<std::int64_t> args;
        std::string text;
    };
    // Addresses and numbers go into args, in the order of the call. A suite's name goes into text
    // instead, so AcquireSuite lists just the version 1 and the slot's address, and ReleaseSuite
    // just the version.
    const Expected expected[] = {
        {"FetchParam", {ref, 1, 30, 2, 600, Word(&fetched)}, ""},
        {"ReleaseParam", {ref, Word(&fetched)}, ""},
        {"AddParam", {ref, -1, Word(&declared)}, ""},
        {"RegisterStringTable", {Word(&tableSlot), 4321}, ""},
        {"LookupString", {table, 1, 0, 0}, ""},
        {"NewHandle", {8}, ""},
        {"DisposeHandle", {Word(handle)}, ""},
        {"FormatText", {Word(instance.response.message)}, "A message."},
        {"CopyText", {Word(name)}, "Label:"},
        {"AcquireSuite", {1, Word(&suite)}, "PF Pixel Format Suite"},
        {"RegisterPixelFormat", {ref, 0x61795556}, ""},
        {"ResetPixelFormats", {ref}, ""},
        {"QueryPixelFormat", {Word(&source), Word(&code)}, ""},
        {"ReleaseSuite", {1}, "PF Pixel Format Suite"},
        {"CopyImage", {ref, Word(&source), Word(&destination), Word(&rect), Word(&rect)}, ""},
        {"ReleaseStringTable", {Word(&tableSlot)}, ""},
    };
    const std::vector<ostrel::RecordedCall> calls = host.Calls();
    // Stops the test on a different count, because the loop and the fixed positions below index
    // both lists without further checks.
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(calls[i].name, expected[i].name);
        EXPECT_EQ(calls[i].args, expected[i].args);
        EXPECT_EQ(calls[i].text, expected[i].text);
    }
    // Snapshots: the declared record, the slot before registration and before release, the block
    // as it went back, the preset code, the two rectangles.
    EXPECT_EQ(calls[2].bytes, BytesOf(&declared, sizeof declared));
    // The slot held this address before registration replaced it, so the expected bytes need a
    // fresh variable with the same value. The 8 is the size of a pointer on a 64-bit build.
    const StringDescriptor* descriptorAddress = &kDescriptor;
    EXPECT_EQ(calls[3].bytes, BytesOf(&descriptorAddress, 8));
    EXPECT_EQ(calls[15].bytes, BytesOf(&tableSlot, 8));
    EXPECT_EQ(calls[6].bytes, std::vector<std::uint8_t>(8, 0x11));
    EXPECT_EQ(calls[12].bytes, BytesOf(&zq::kFallbackPixelFormat, 4));
    // The snapshot holds the two rectangles one after the other, 2 * sizeof rect bytes in all.
    // They are equal here, so the bytes don't tell which came first; the addresses in args don't
    // either, as both are the same rect.
    const zq::PixelRect bothRects[2] = {rect, rect};
    EXPECT_EQ(calls[14].bytes, BytesOf(bothRects, sizeof bothRects));
}

// Suites and fetched parameters are counted while held; a release of something not held counts
// too: a parameter released once too often shows as -1, and a suite released too often counts
// its excess, so that it cannot cancel another suite still held.
TEST(OstrelRecording, WhatTheEffectHoldsIsCountedUntilGivenBack) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    std::vector<std::int64_t> suites;
    std::vector<std::int64_t> params;
    RunScript(host, instance, [&](EffectCall& call) {
        zq::ParamRecord record{};
        call.Acquire(zq::kPixelFormatSuiteName, 1);
        call.Acquire(zq::kUtilitySuiteName, 4);
        call.Acquire("PF Other Suite", 1);  // not offered: nothing held
        suites.push_back(host.OutstandingSuites());
        call.context.callbacks.fetchParam(call.context.effectRef, zq::kParamMatte, 0, 0, 0, &record);
        params.push_back(host.OutstandingParams());
        call.context.callbacks.releaseParam(call.context.effectRef, &record);
        params.push_back(host.OutstandingParams());
        call.broker().releaseSuite(zq::kUtilitySuiteName, 4);
        // Released in the opposite order to the acquires except that the refused suite has nothing
        // to give back; the count is back to 0 after this line.
        call.broker().releaseSuite(zq::kPixelFormatSuiteName, 1);
        suites.push_back(host.OutstandingSuites());
        // One release more than there were acquires of this suite. The count goes up to 1 instead
        // of down to -1.
        call.broker().releaseSuite(zq::kPixelFormatSuiteName, 1);
        suites.push_back(host.OutstandingSuites());
        call.Acquire(zq::kUtilitySuiteName, 4);  // held, while the other is released once too often
        suites.push_back(host.OutstandingSuites());
        return 0;
    });
    // Two suites held give 2, and both released give 0. The surplus release gives 1, and the
    // utility suite acquired after it gives 2: one held plus one in excess. If the excess were
    // counted as -1, the last two values would be -1 and 0, and the suite still held would go
    // unseen.
    EXPECT_EQ(suites, (std::vector<std::int64_t>{2, 0, 1, 2}));
    EXPECT_EQ(params, (std::vector<std::int64_t>{1, 0}));
}

// The first call in the script makes the host convert pixels itself, and the second makes the same
// kind of conversion directly from the effect. One RA_Convert in the list, after CopyImage, shows
// that the host's own conversion was left out.
TEST(OstrelRecording, RastraCallsOfTheEffectAreRecordedAndTheHostsOwnAreNot) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    // Source and destination have different pixel formats, so copyImage can't be a plain copy of
    // rows and has to convert.
    ostrel::HostImage source({zq::MakePixelFormatCode("bgra"), 3, 1, 0, false});
    ostrel::HostImage destination({zq::MakePixelFormatCode("VUya"), 3, 1, 0, false});
    zq::ImageBuffer in = source.buffer();
    zq::ImageBuffer out = destination.buffer();
    const zq::PixelRect rect{0, 0, 3, 1};
    void* block = nullptr;
    void* info = nullptr;
    void* data = nullptr;
    const RastraPixelFormat bgra = RA_RendererFormatOfCode(zq::MakePixelFormatCode("bgra"));
    RunScript(host, instance, [&](EffectCall& call) {
        call.utilities().copyImage(call.context.effectRef, &in, &out, &rect, &rect);  // converts inside the host
        RA_Convert(in.data, in.rowBytes, bgra, out.data, out.rowBytes, 2309, 3, 1, 4);
        data = RA_AllocateTransientMemoryBlock(64, &block, &info);
        RA_FreeTransientMemoryBlock(block, info);
        return 0;
    });
    const std::vector<ostrel::RecordedCall> calls = host.Calls();
    // Asserted before the arguments are compared, since the checks below take calls 1 to 3 by
    // position.
    ASSERT_EQ(host.CallNames(),
              (Names{"CopyImage", "RA_Convert", "RA_AllocateTransientMemoryBlock", "RA_FreeTransientMemoryBlock"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{Word(in.data), in.rowBytes, bgra, Word(out.data), out.rowBytes,
                                                        2309, 3, 1, 4}));
    // The record holds the returned data address and the values written to block and info, not the
    // addresses of those two variables. Those values exist only once the allocation has returned.
    EXPECT_EQ(calls[2].args, (std::vector<std::int64_t>{64, Word(data), Word(block), Word(info)}));
    EXPECT_EQ(calls[3].args, (std::vector<std::int64_t>{Word(block), Word(info)}));
    EXPECT_EQ(host.OutstandingTransientBlocks(), 0);
}

// A scope opened inside a scope of the same host, even with another host's scope between them,
// records each of the effect's Rastra calls once, under the host bound at the time, and decides
// each allocation once: a plan failing the second allocation fails the second one made.
TEST(OstrelRecording, NestedScopesCountEachRastraCallOnce) {
    ostrel::Host host;
    ostrel::Host other;
    ostrel::EffectInstance instance = host.NewInstance();
    ostrel::EffectInstance otherInstance = other.NewInstance();
    // The plan belongs to host alone. An allocation made while other is bound neither fails nor
    // uses up one of host's turns.
    host.Plan(ostrel::Service::TransientAllocate, ostrel::ServicePlan{ostrel::Behaviour::ReturnNull, 1, 2, 0});
    std::vector<bool> handedOut;
    // Makes one allocation under whichever host is bound at that moment and notes whether it
    // succeeded. Its RA_ calls name no host, so the innermost open scope decides who records them.
    const auto allocateAndFree = [&] {
        void* block = nullptr;
        void* info = nullptr;
        handedOut.push_back(RA_AllocateTransientMemoryBlock(64, &block, &info) != nullptr);
        // A failed allocation leaves block null, so no free follows it. That is why one allocation
        // in host's list stands without a free.
        if (block != nullptr) RA_FreeTransientMemoryBlock(block, info);
    };
    {
        const ostrel::Host::Scope outer(host, instance);
        {
            // Binds a host that is already bound. The allocation inside must still give one
            // record, not one for each open scope.
            const ostrel::Host::Scope inner(host, instance);
            allocateAndFree();
        }
        {
            const ostrel::Host::Scope between(other, otherInstance);
            allocateAndFree();
            // Declared after between, so it is destroyed first at the closing brace: host is
            // unbound here, then other, and outer is in force again for the last allocation.
            const ostrel::Host::Scope innermost(host, instance);
            allocateAndFree();
        }
        allocateAndFree();
    }
    // In order: host's first allocation succeeds, other's succeeds, host's second fails as
    // planned, and host's third succeeds. Had the nested scopes counted an allocation twice, the
    // failure would have moved to another place in this list.
    EXPECT_EQ(handedOut, (std::vector<bool>{true, true, false, true}));
    // Host's three allocations and two frees, without the pair made under other.
    EXPECT_EQ(host.CallNames(), (Names{"RA_AllocateTransientMemoryBlock", "RA_FreeTransientMemoryBlock",
                                       "RA_AllocateTransientMemoryBlock", "RA_AllocateTransientMemoryBlock",
                                       "RA_FreeTransientMemoryBlock"}));
    EXPECT_EQ(other.CallNames(), (Names{"RA_AllocateTransientMemoryBlock", "RA_FreeTransientMemoryBlock"}));
    EXPECT_EQ(host.OutstandingTransientBlocks(), 0);
}

// A free that Rastra refuses (the block with another data address, or with none) frees nothing, and
// the host goes on counting the block until it is freed as it was handed out.
TEST(OstrelRecording, ARefusedFreeLeavesTheBlockCounted) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    std::vector<std::int64_t> counted;
    std::vector<std::int32_t> results;
    RunScript(host, instance, [&](EffectCall&) {
        void* block = nullptr;
        void* info = nullptr;
        RA_AllocateTransientMemoryBlock(64, &block, &info);
        // One byte past the address handed out: not null, but still not the one that belongs to
        // the block.
        void* const wrongInfo = static_cast<char*>(info) + 1;
        // The right address comes last because it frees the block, after which the other two tries
        // would prove nothing. The cast on nullptr gives all three elements the type void*, which
        // the braced list needs to deduce its own type.
        for (void* given : {wrongInfo, static_cast<void*>(nullptr), info}) {
            results.push_back(RA_FreeTransientMemoryBlock(block, given));
            counted.push_back(host.OutstandingTransientBlocks());
        }
        return 0;
    });
    // The wrong address and the null are each refused with -1 and leave the count at 1; the right
    // address returns 0 and brings it down to 0.
    EXPECT_EQ(results, (std::vector<std::int32_t>{-1, -1, 0}));
    EXPECT_EQ(counted, (std::vector<std::int64_t>{1, 1, 0}));
}

// Allocates with recording off and disposes with it on, in two separate calls, so the list and the
// count of outstanding handles can be told apart.
TEST(OstrelRecording, SwitchedOffKeepsTheCountsAndClearEmptiesTheList) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    host.SetRecording(false);
    // Outlives the first script so that the second one can dispose of the same handle.
    zq::MemoryHandle handle = nullptr;
    RunScript(host, instance, [&](EffectCall& call) {
        handle = call.utilities().newHandle(16);
        return 0;
    });
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(host.OutstandingHandles(), 1);
    host.SetRecording(true);
    RunScript(host, instance, [&](EffectCall& call) { return call.utilities().disposeHandle(handle); });
    // Switching recording on again doesn't bring back the earlier NewHandle: the list starts with
    // the first call made since.
    EXPECT_EQ(host.CallNames(), Names{"DisposeHandle"});
    EXPECT_EQ(host.OutstandingHandles(), 0);
    host.ClearCalls();
    EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
}  // namespace ostrel_test
