// Parameter setup of the loaded module: the calls it makes, the exact records the host receives,
// and what it does with the texts the host looks up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "loaded_effect.h"

namespace setup_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

void PutWord32(Bytes& record, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void PutLabel(Bytes& record, const std::string& label) { std::memcpy(record.data() + 16, label.data(), label.size()); }

std::uint64_t Word64At(const Bytes& record, std::size_t offset) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) {
        word = word << 8 | record[offset + i];
    }
    return word;
}

// The record the host must receive, with the text address at bytes 64-71 taken from `seen` (an
// address of the effect's own, checked separately).
Bytes ExpectedRecord(std::int32_t id, std::int32_t type, const std::string& label, std::uint32_t flags,
                     std::int32_t choiceCount, const Bytes& seen) {
    Bytes record(176, 0);
    PutWord32(record, 0, static_cast<std::uint32_t>(id));
    PutWord32(record, 12, static_cast<std::uint32_t>(type));
    PutLabel(record, label);
    PutWord32(record, 48, flags);
    PutWord32(record, 60, static_cast<std::uint32_t>(choiceCount));
    if (seen.size() == 176) {
        std::memcpy(record.data() + 64, seen.data() + 64, 8);
    }
    return record;
}

class ParamSetupTest : public LoadedEffect {
protected:
    void SetUp() override {
        ASSERT_EQ(SetUpGlobally(), 0);
        host_.ClearCalls();
        instance_.response.paramCount = -7;  // the host's value, to see whether it is written
    }
    void TearDown() override { TearDownGlobally(); }

    std::vector<std::int64_t> LookedUpIndices() const {
        std::vector<std::int64_t> indices;
        for (const auto& lookup : CallsNamed("LookupString")) {
            indices.push_back(lookup.args[1]);
        }
        return indices;
    }

    // The label of the `n`-th declared parameter (0-based), as far as its NUL.
    std::string DeclaredLabel(std::size_t n) const {
        const auto params = host_.DeclaredParams();
        return params.size() > n ? std::string(params[n].name, strnlen(params[n].name, sizeof params[n].name)) : "?";
    }
};

TEST_F(ParamSetupTest, DeclaresThreeParametersInOrderAndCountsFour) {
    ASSERT_EQ(SetUpParams(), 0);
    EXPECT_EQ(host_.CallNames(), (Names{"LookupString", "CopyText", "AddParam", "LookupString", "LookupString",
                                        "CopyText", "AddParam", "LookupString", "CopyText", "AddParam"}));
    EXPECT_EQ(LookedUpIndices(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    for (const auto& lookup : CallsNamed("LookupString")) {
        EXPECT_EQ(lookup.args, (std::vector<std::int64_t>{BlockWord(), lookup.args[1], 0, 0}));
    }
    for (const auto& add : CallsNamed("AddParam")) {
        EXPECT_EQ(add.args[0], EffectRef());
        EXPECT_EQ(add.args[1], -1);
    }
    EXPECT_EQ(instance_.response.paramCount, 4);
    EXPECT_EQ(instance_.response.flags & 0x100u, 0u);
}

TEST_F(ParamSetupTest, HostReceivesTheExactRecords) {
    ASSERT_EQ(SetUpParams(), 0);
    const auto adds = CallsNamed("AddParam");
    ASSERT_EQ(adds.size(), 3u);
    const Bytes& matte = adds[0].bytes;
    const Bytes& method = adds[1].bytes;
    const Bytes& reverse = adds[2].bytes;
    ASSERT_EQ(matte.size(), 176u);
    ASSERT_EQ(method.size(), 176u);
    ASSERT_EQ(reverse.size(), 176u);

    EXPECT_EQ(matte, ExpectedRecord(1, 0, "Matte:", 0x80, 0, Bytes{}));
    EXPECT_EQ(method, ExpectedRecord(2, 7, "Composite Using:", 0, 2, method));
    EXPECT_EQ(reverse, ExpectedRecord(3, 4, "Reverse", 0, 0, reverse));

    // The popup's choices were readable during the call; the checkbox's text is the library's own
    // empty text, still readable now, and never the popup's address.
    EXPECT_EQ(host_.DeclaredChoices(), Names{"Matte Alpha|Matte Luma"});
    EXPECT_NE(Word64At(method, 64), 0u);
    const std::uint64_t empty = Word64At(reverse, 64);
    ASSERT_NE(empty, 0u);
    EXPECT_NE(empty, Word64At(method, 64));
    EXPECT_EQ(*reinterpret_cast<const char*>(empty), '\0');
}

TEST_F(ParamSetupTest, EveryDeclarationLooksItsTextsUpAgain) {
    ASSERT_EQ(SetUpParams(), 0);
    host_.OverrideString(1, "Key Layer");
    host_.OverrideString(3, "A|B");
    host_.OverrideString(4, "Invert");
    ASSERT_EQ(SetUpParams(), 0);
    EXPECT_EQ(LookedUpIndices(), (std::vector<std::int64_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    EXPECT_EQ(DeclaredLabel(3), "Key Layer");
    EXPECT_EQ(DeclaredLabel(4), "Composite Using:");
    EXPECT_EQ(DeclaredLabel(5), "Invert");
    EXPECT_EQ(host_.DeclaredChoices(), (Names{"Matte Alpha|Matte Luma", "A|B"}));
}

// A refused declaration ends setup with the host's code: what was declared stays declared, nothing
// after it is looked up or declared, and neither the count nor a message is written.
TEST_F(ParamSetupTest, AddParamFailingEndsSetupWithItsCode) {
    struct Case {
        int failing;
        std::size_t declared;
        std::vector<std::int64_t> lookups;
    };
    const Case cases[] = {
        {1, 0, {1}},
        {2, 1, {1, 2, 3}},
        {3, 2, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        ostrel::Host host;
        ostrel::EffectInstance instance = host.NewInstance();
        ASSERT_EQ(host.Call(module_->entry(), zq::kCmdGlobalSetup, instance, &output_), 0);
        host.ClearCalls();
        instance.response.paramCount = -7;
        const std::uint32_t flags = instance.response.flags;
        host.FailAddParam(c.failing, 5);
        EXPECT_EQ(host.Call(module_->entry(), zq::kCmdParamSetup, instance, &output_), 5);
        EXPECT_EQ(host.DeclaredParams().size(), c.declared);
        std::vector<std::int64_t> lookups;
        for (const auto& call : host.Calls()) {
            if (call.name == "LookupString") {
                lookups.push_back(call.args[1]);
            }
        }
        EXPECT_EQ(lookups, c.lookups);
        EXPECT_EQ(host.CallNames().back(), "AddParam");
        EXPECT_EQ(instance.response.paramCount, -7);
        EXPECT_EQ(instance.response.flags, flags);
        EXPECT_EQ(host.Call(module_->entry(), zq::kCmdGlobalTeardown, instance, &output_), 0);
    }
}

// Labels fit the record's 32-byte field: 31 characters and a NUL at most, longer ones cut.
TEST_F(ParamSetupTest, LabelsAreCutToFitTheirField) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string label;
    };
    const Case cases[] = {
        {"empty", std::string(), ""},
        {"null answer", std::nullopt, ""},
        {"31 characters", std::string(31, 'a'), std::string(31, 'a')},
        {"32 characters", std::string(31, 'b') + "Z", std::string(31, 'b')},
        {"300 characters", std::string(30, 'c') + std::string(270, 'Z'), std::string(30, 'c') + "Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int index : {1, 2, 4}) {
            host_.OverrideString(index, c.text);
        }
        host_.ClearCalls();
        ASSERT_EQ(SetUpParams(), 0);
        const auto adds = CallsNamed("AddParam");
        ASSERT_EQ(adds.size(), 3u);
        for (const auto& add : adds) {
            ASSERT_EQ(add.bytes.size(), 176u);
            Bytes field(32, 0);
            std::memcpy(field.data(), c.label.data(), c.label.size());
            EXPECT_EQ(Bytes(add.bytes.begin() + 16, add.bytes.begin() + 48), field);
            // Nothing spills past the field.
            EXPECT_EQ(Bytes(add.bytes.begin() + 48, add.bytes.begin() + 52),
                      (add.bytes[0] == 1 ? Bytes{0x80, 0, 0, 0} : Bytes{0, 0, 0, 0}));
        }
        for (const auto& copy : CallsNamed("CopyText")) {
            EXPECT_EQ(copy.text, c.label);
        }
    }
}

// The choices are copied whole, whatever their length; an empty or missing text is an empty list,
// still declared with two entries.
TEST_F(ParamSetupTest, ChoicesAreCopiedWholeAndMayBeEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string choices;
    };
    const std::string longChoices = std::string(5000, 'x') + "|" + std::string(5000, 'y');
    const Case cases[] = {
        {"empty", std::string(), ""},
        {"null answer", std::nullopt, ""},
        {"ten thousand characters", longChoices, longChoices},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::Host host;
        host.OverrideString(3, c.text);
        ostrel::EffectInstance instance = host.NewInstance();
        ASSERT_EQ(host.Call(module_->entry(), zq::kCmdGlobalSetup, instance, &output_), 0);
        ASSERT_EQ(host.Call(module_->entry(), zq::kCmdParamSetup, instance, &output_), 0);
        EXPECT_EQ(host.DeclaredChoices(), Names{c.choices});
        const auto params = host.DeclaredParams();
        ASSERT_EQ(params.size(), 3u);
        EXPECT_EQ(params[1].value.popup.choiceCount, 2);
        EXPECT_EQ(params[1].value.popup.value, 0);
        EXPECT_EQ(instance.response.paramCount, 4);
        EXPECT_EQ(host.Call(module_->entry(), zq::kCmdGlobalTeardown, instance, &output_), 0);
    }
}

}  // namespace
}  // namespace setup_test
