// The host's text utilities never overrun the buffers they write, and its handles are freed once.
#include <gtest/gtest.h>

#include <cstring>

#include "scripted_effect.h"

namespace ostrel_test {
namespace {

// Each case writes one text of x's and checks three things: how much of it arrived, that the bytes
// around it are unchanged, and that the record holds the full length.
TEST(OstrelTexts, TextsAreCutToTheBufferTheyLandInAndRecordedInFull) {
    struct Case {
        const char* name;
        bool format;         // FormatText, else CopyText
        std::size_t offset;  // into the message buffer; npos: a 32-byte name field
        std::size_t length;
        std::size_t kept;
    };
    // Marks the cases that write to a name field; npos can't be a real offset into the message.
    constexpr std::size_t kName = std::string::npos;
    // One byte of the room goes to the terminating zero. A label of 31 fits a 32-byte field whole,
    // and one of 32 keeps 31. A copy that starts at offset 200 of the message has
    // kMessageBufferSize - 200 bytes left and keeps one fewer.
    const Case cases[] = {
        {"message that fits", true, 0, 39, 39},
        {"message of the buffer's size", true, 0, zq::kMessageBufferSize, zq::kMessageBufferSize - 1},
        {"long message", true, 0, 1000, zq::kMessageBufferSize - 1},
        {"message copied into the buffer's tail", false, 200, 100, zq::kMessageBufferSize - 200 - 1},
        {"label that fits", false, kName, 31, 31},
        {"label of 32", false, kName, 32, 31},
        {"long label", false, kName, 80, 31},
        {"empty label", false, kName, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::Host host;
        ostrel::EffectInstance instance = host.NewInstance();
        // With no zeros in the buffer beforehand, strlen below finds the right length only if the
        // host wrote the terminator itself.
        std::memset(instance.response.message, '#', sizeof instance.response.message);
        // Twice the size of a name field: the upper 32 bytes must still be '#' after the call.
        char field[64];
        std::memset(field, '#', sizeof field);
        const std::string text(c.length, 'x');
        char* destination = c.offset == kName ? field : instance.response.message + c.offset;
        // The instance's parameters are compared before and after, so a text that ran on into them
        // would show.
        const std::vector<std::uint8_t> paramsBefore = BytesOf(&instance.params, sizeof instance.params);
        RunScript(host, instance, [&](EffectCall& call) {
            return c.format ? call.utilities().formatText(destination, text.c_str())
                            : call.utilities().copyText(destination, text.c_str());
        });
        EXPECT_EQ(std::strlen(destination), c.kept);
        if (c.offset == kName) {
            EXPECT_EQ(std::string(field + 32, 32), std::string(32, '#'));
        }
        EXPECT_EQ(BytesOf(&instance.params, sizeof instance.params), paramsBefore);
        ASSERT_EQ(host.Calls().size(), 1u);
        // The cut applies to the destination alone: the message of 1000 characters is recorded
        // with all 1000.
        EXPECT_EQ(host.Calls()[0].text, text);
    }
}

// Covers a null text and a null destination for both services. All four calls are refused, yet all
// four are recorded.
TEST(OstrelTexts, NullArgumentsWriteNothing) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    char buffer[8] = "keep";
    std::vector<std::int32_t> results;
    RunScript(host, instance, [&](EffectCall& call) {
        results.push_back(call.utilities().formatText(buffer, nullptr));
        results.push_back(call.utilities().copyText(buffer, nullptr));
        results.push_back(call.utilities().formatText(nullptr, "text"));
        results.push_back(call.utilities().copyText(nullptr, "text"));
        return 0;
    });
    EXPECT_EQ(results, std::vector<std::int32_t>(4, ostrel::kHostErrBadArgument));
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(host.Calls().size(), 4u);
}

TEST(OstrelTexts, WithoutAHostBoundTextsAreStillCopiedWithinBounds) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    char field[64];
    std::memset(field, '#', sizeof field);
    // Called straight from the test instead of through RunScript, so no host is bound. Of 50
    // characters 31 arrive, and the host's list stays empty. The temporary string lives until the
    // end of this statement, long enough for the copy.
    instance.context.utilities->copyText(field, std::string(50, 'y').c_str());
    EXPECT_EQ(std::strlen(field), 31u);
    EXPECT_TRUE(host.Calls().empty());
}

TEST(OstrelHandles, AHandleIsASlotHoldingAWritableBlockFreedOnce) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    zq::MemoryHandle handle = nullptr;
    std::vector<std::int32_t> disposals;
    RunScript(host, instance, [&](EffectCall& call) {
        handle = call.utilities().newHandle(24);
        // A handle is a pointer to a slot, and the slot points to the block, so both levels must
        // be non-null before the memset writes through them.
        EXPECT_NE(handle, nullptr);
        EXPECT_NE(*handle, nullptr);
        std::memset(*handle, 0, 24);
        EXPECT_EQ(host.OutstandingHandles(), 1);
        disposals.push_back(call.utilities().disposeHandle(handle));
        disposals.push_back(call.utilities().disposeHandle(handle));
        // This has the shape of a handle, a slot holding a valid address, but newHandle didn't
        // make it, so the host has to refuse it.
        void* notAHandle = &disposals;
        disposals.push_back(call.utilities().disposeHandle(&notAHandle));
        disposals.push_back(call.utilities().disposeHandle(nullptr));
        return 0;
    });
    // The first disposal succeeds. The repeated one, the foreign slot and the null are refused,
    // and the count below stays at 0 instead of going negative.
    EXPECT_EQ(disposals, (std::vector<std::int32_t>{0, ostrel::kHostErrBadArgument, ostrel::kHostErrBadArgument,
                                                    ostrel::kHostErrBadArgument}));
    EXPECT_EQ(host.OutstandingHandles(), 0);
}

TEST(OstrelHandles, ANewBlockIsMarkedAndAnImpossibleSizeGetsNull) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    RunScript(host, instance, [&](EffectCall& call) {
        zq::MemoryHandle handle = call.utilities().newHandle(8);
        // Not zeroed: an effect that reads its block before writing it sees the marker.
        EXPECT_EQ(BytesOf(*handle, 8), std::vector<std::uint8_t>(8, 0xCD));
        call.utilities().disposeHandle(handle);
        // The largest 64-bit number, which no allocation can satisfy. The real handle has been
        // disposed of already, so the final count of 0 shows that the failed request wasn't
        // counted.
        EXPECT_EQ(call.utilities().newHandle(~std::uint64_t{0}), nullptr);
        return 0;
    });
    EXPECT_EQ(host.OutstandingHandles(), 0);
}

}  // namespace
}  // namespace ostrel_test
