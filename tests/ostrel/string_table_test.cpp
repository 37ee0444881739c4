// The host's string services: a registered table answers each index with its key's default text,
// overrides replace or withhold a text, and a table is released once.
#include <gtest/gtest.h>

#include <optional>

#include "scripted_effect.h"

namespace ostrel_test {
namespace {

using ostrel::Behaviour;
using ostrel::Service;

// Keys as an effect writes them: the default text after the first "=", which may hold another
// "=" or nothing at all; one key without any.
const StringEntry kEntries[] = {
    {"$$$/Path/About=About^nSecond line", {0, 0, 0}},
    {"$$$/Path/Label=Matte:", {0, 0, 0}},
    {"$$$/Path/Formula=a=b", {0, 0, 0}},
    {"$$$/Path/Empty=", {0, 0, 0}},
    {"$$$/Path/NoDefault", {0, 0, 0}},
    {nullptr, {~0ull, ~0ull, 0}},
    {"$$$/Path/AfterTheEnd=never read", {0, 0, 0}},
};
// The count of 7 takes in the entry after the null key. Index 6 is thus inside the count, and an
// empty answer for it shows that the null key ends the table.
const StringDescriptor kDescriptor = {"FX", 7, kEntries, 0};

// Registers the table, looks up `indices` and releases it, all in one call.
struct Session {
    // The results start at -1, so a script that didn't run can't be taken for a success, which is
    // 0.
    std::int32_t registered = -1;
    void* handle = nullptr;
    std::vector<std::optional<std::string>> texts;
    std::int32_t released = -1;
    std::int32_t releasedAgain = -1;
};

// Runs the whole life of a table in one host call and returns what each step gave. A failed
// registration doesn't stop it: the lookups and releases still run, and the count is then expected
// to be 0.
Session RegisterLookUpRelease(ostrel::Host& host, const std::vector<std::int32_t>& indices) {
    ostrel::EffectInstance instance = host.NewInstance();
    Session session;
    RunScript(host, instance, [&](EffectCall& call) {
        zq::HostCallbacks& cb = call.context.callbacks;
        // The slot goes in holding the descriptor's address and comes out holding the host's
        // handle, which the later calls pass on.
        void* slot = const_cast<StringDescriptor*>(&kDescriptor);
        session.registered = cb.registerStringTable(&slot, 4321);
        session.handle = slot;
        for (std::int32_t index : indices) {
            const char* text = cb.lookupString(slot, index, 0, 0);
            // Copies the text while the table is still registered, and keeps a null answer apart
            // from an empty text.
            session.texts.push_back(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
        }
        EXPECT_EQ(host.OutstandingStringTables(), session.registered == 0 ? 1 : 0);
        session.released = cb.releaseStringTable(&slot);
        // The same slot a second time. The caller expects this one to be refused.
        session.releasedAgain = cb.releaseStringTable(&slot);
        return 0;
    });
    return session;
}

TEST(OstrelStringTable, EachIndexAnswersTheTextAfterTheFirstEquals) {
    ostrel::Host host;
    // Index 2 has a second "=" that stays in the text, 3 has nothing after its "=", and 4 has no
    // "=" at all. Index 5 is the null key, 6 lies behind it, and -1 lies below the table.
    const Session session = RegisterLookUpRelease(host, {0, 1, 2, 3, 4, 5, 6, -1});
    ASSERT_EQ(session.registered, 0);
    // The handle is the host's own value, not the descriptor's address handed back.
    EXPECT_NE(session.handle, &kDescriptor);
    using Text = std::optional<std::string>;
    // Past the terminating entry, and below index 0, an empty text: never null.
    EXPECT_EQ(session.texts, (std::vector<Text>{"About^nSecond line", "Matte:", "a=b", "", "", "", "", ""}));
    EXPECT_EQ(session.released, 0);
    EXPECT_EQ(session.releasedAgain, ostrel::kHostErrBadArgument);
    EXPECT_EQ(host.OutstandingStringTables(), 0);
}

TEST(OstrelStringTable, OverridesReplaceATextOrAnswerNull) {
    ostrel::Host host;
    // Overrides go by index and are set before the table is registered. Forty characters are far
    // more than the "Matte:" they replace.
    host.OverrideString(1, std::string(40, 'L'));
    host.OverrideString(2, std::nullopt);
    const Session session = RegisterLookUpRelease(host, {1, 2, 3});
    using Text = std::optional<std::string>;
    // Index 3 has no override and an empty default, so it answers an empty text, while index 2
    // answers null: the two stay distinct.
    EXPECT_EQ(session.texts, (std::vector<Text>{std::string(40, 'L'), std::nullopt, ""}));
}

TEST(OstrelStringTable, RefusedRegistrationsLeaveOrClearTheSlot) {
    struct Case {
        Behaviour behaviour;
        bool slotCleared;
    };
    for (const Case& c : {Case{Behaviour::Fail, false}, Case{Behaviour::FailAndClearSlot, true}}) {
        SCOPED_TRACE(c.slotCleared ? "fail and clear" : "fail");
        ostrel::Host host;
        // The planned code 12 is what registerStringTable must return, and the script hands it on
        // through RunScript to the check below.
        host.Plan(Service::RegisterStringTable, c.behaviour, 12);
        ostrel::EffectInstance instance = host.NewInstance();
        void* slot = const_cast<StringDescriptor*>(&kDescriptor);
        EXPECT_EQ(RunScript(host, instance,
                            [&](EffectCall& call) { return call.context.callbacks.registerStringTable(&slot, 4321); }),
                  12);
        EXPECT_EQ(slot, c.slotCleared ? nullptr : &kDescriptor);
        EXPECT_EQ(host.OutstandingStringTables(), 0);
    }
}

// Each case spoils one thing and leaves the rest valid, so the refusal can have just one cause.
TEST(OstrelStringTable, ARegistrationWithoutTheTagOrADescriptorIsRefused) {
    struct Case {
        const char* name;
        const void* descriptor;
        std::int32_t tag;
    };
    // Claims six entries but points to none, so the count alone must not lead the host to read
    // them.
    const StringDescriptor noEntries = {"FX", 6, nullptr, 0};
    const Case cases[] = {
        {"wrong tag", &kDescriptor, 1234},
        {"null descriptor", nullptr, 4321},
        {"descriptor without entries", &noEntries, 4321},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::Host host;
        ostrel::EffectInstance instance = host.NewInstance();
        void* slot = const_cast<void*>(c.descriptor);
        EXPECT_EQ(RunScript(host, instance,
                            [&](EffectCall& call) { return call.context.callbacks.registerStringTable(&slot, c.tag); }),
                  ostrel::kHostErrBadArgument);
        // These refusals leave the slot as it was, unlike the planned failure that clears it.
        EXPECT_EQ(slot, c.descriptor);
        EXPECT_EQ(host.OutstandingStringTables(), 0);
    }
}

}  // namespace
}  // namespace ostrel_test
