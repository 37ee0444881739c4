// Parameter setup: the three declarations byte for byte, the order of lookups and declarations,
// refused declarations, and looked-up texts that are empty, missing or too long for the record.
#include <cstring>
#include <optional>

#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

// Written into the response before parameter setup. Being negative, it cannot be mistaken for a
// real count: success must replace it with 4, and a refused declaration must leave it standing.
constexpr std::int32_t kHostParamCount = -7;

// The texts expected when no string is overridden. The choices are one text split by '|', here two
// entries, which agrees with the choice count of 2 required of the popup record.
struct DeclaredTexts {
    std::string matteLabel = "Matte:";
    std::string methodLabel = "Composite Using:";
    std::string choices = "Matte Alpha|Matte Luma";
    std::string reverseLabel = "Reverse";
};

// Copies the whole object representation, so padding and unused union bytes are compared too, not
// just the named fields.
std::vector<std::uint8_t> BytesOf(const zq::ParamRecord& record) {
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Stores the value least significant byte first, so 0x80 becomes 80 00 00 00. The caller must
// leave four bytes of room at the offset; nothing is checked here.
void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The record as it must reach AddParam: every byte zero but the named fields. The text address
// at 64-71 of the popup and the checkbox is compared apart.
std::vector<std::uint8_t> ExpectedRecord(std::int32_t id, std::int32_t type, const std::string& label,
                                         std::uint32_t flags, std::int32_t choiceCount) {
    std::vector<std::uint8_t> bytes(sizeof(zq::ParamRecord), 0);
    PutWord(bytes, 0, static_cast<std::uint32_t>(id));
    PutWord(bytes, 12, static_cast<std::uint32_t>(type));
    // No terminator is copied; the zero fill supplies it. The label field runs from byte 16 to 47,
    // so a label may have at most 31 characters here. A longer one would lose its terminator or
    // run into the flags at 48, which is why callers pass labels already cut.
    std::memcpy(bytes.data() + 16, label.data(), label.size());
    PutWord(bytes, 48, flags);
    PutWord(bytes, 60, static_cast<std::uint32_t>(choiceCount));
    return bytes;
}

// Bytes 64 to 71 are zeroed in the actual record only. The expected bytes must therefore be zero
// there as well, or the comparison fails on an address that differs from run to run. The first
// differing byte ends the check.
void RequireRecord(const zq::ParamRecord& record, const std::vector<std::uint8_t>& expected, const std::string& name) {
    std::vector<std::uint8_t> actual = BytesOf(record);
    for (std::size_t i = 64; i < 72; ++i) actual[i] = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            Fail("the " + name + " record's byte " + std::to_string(i) + " is " + std::to_string(actual[i]) +
                 ", expected " + std::to_string(expected[i]));
        }
    }
}

// Has to run after parameter setup and before teardown, because it follows a text address stored
// in a record the effect declared.
void RequireDeclarations(Session& session, const DeclaredTexts& texts, const std::string& when) {
    const std::vector<zq::ParamRecord> declared = session.host().DeclaredParams();
    // The count comes first because the lines below index the list without further checks.
    RequireEqual(static_cast<std::int64_t>(declared.size()), 3, "parameters declared " + when);
    RequireRecord(declared[0], ExpectedRecord(1, zq::kParamTypeLayer, texts.matteLabel, 0x80, 0), "matte layer");
    // The choice count stays 2 whatever the choices text holds: the cases with an empty or missing
    // text expect the same record as the default one.
    RequireRecord(declared[1], ExpectedRecord(2, zq::kParamTypePopup, texts.methodLabel, 0, 2), "popup");
    RequireRecord(declared[2], ExpectedRecord(3, zq::kParamTypeCheckbox, texts.reverseLabel, 0, 0), "checkbox");
    const std::vector<std::string> choices = session.host().DeclaredChoices();
    Require(!choices.empty(), "the popup's choices text was not received " + when);
    // The last received text is the one compared, so the popup declared most recently decides.
    RequireEqual(choices.back(), texts.choices, "the popup's choices text " + when);
    // RequireRecord masks this address, so it is examined here. It must point to an empty text of
    // its own that is still readable after the parameter setup call has returned; a null pointer
    // or the popup's choices address fails.
    const char* checkboxText = declared[2].value.checkbox.text;
    Require(checkboxText != nullptr, "the checkbox record has no text address " + when);
    Require(checkboxText != declared[1].value.popup.choices, "the checkbox's text address is the popup's " + when);
    Require(checkboxText[0] == '\0', "the checkbox's text is not empty " + when);
}

// The string index is the lookup's second argument. A call recorded with fewer than two arguments
// is skipped, and so shows up as an index missing from the list.
std::vector<std::int64_t> LookedUpIndices(Session& session) {
    std::vector<std::int64_t> indices;
    for (const ostrel::RecordedCall& call : session.host().Calls()) {
        if (call.name == calls::kLookupString && call.args.size() >= 2) indices.push_back(call.args[1]);
    }
    return indices;
}

std::string Indices(const std::vector<std::int64_t>& indices) {
    std::string text;
    for (std::int64_t index : indices) text += (text.empty() ? "" : ", ") + std::to_string(index);
    return "[" + text + "]";
}

// Compares order and repeats as well as membership: [1, 3, 2, 4] fails against [1, 2, 3, 4].
void RequireIndices(Session& session, const std::vector<std::int64_t>& expected, const std::string& what) {
    const std::vector<std::int64_t> actual = LookedUpIndices(session);
    if (actual != expected) Fail(what + ": looked up " + Indices(actual) + ", expected " + Indices(expected));
}

// The string-table handle the effect keeps in its block: the word behind the global handle.
std::int64_t StringTableHandle(Session& session) {
    // Two steps lead to the word: the handle points to the block's address, and the block's first
    // pointer-sized word is the value wanted. If either pointer is null the result is 0 rather
    // than a crash. Call it between global setup and teardown, while the block exists.
    zq::MemoryHandle handle = session.context().globalHandle;
    if (handle == nullptr || *handle == nullptr) return 0;
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(*static_cast<void**>(*handle)));
}

std::string CheckDeclarations(const CheckContext& context) {
    Session session(context.entry);
    RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result");
    // Global setup's own calls are cleared away, so the sequences below describe parameter setup
    // alone.
    session.host().ClearCalls();
    session.response().paramCount = kHostParamCount;
    RequireEqual(session.Call(zq::kCmdParamSetup), 0, "parameter setup result");
    const std::vector<std::string> order = OnlyCalls(session.CallNames(), {calls::kLookupString, calls::kAddParam});
    // The popup takes two lookups before its declaration, label and then choices, while the other
    // two take one each. Together with the indices 1 to 4 this pins down which text belongs to
    // which declaration.
    RequireSequence(order,
                    {calls::kLookupString, calls::kAddParam, calls::kLookupString, calls::kLookupString,
                     calls::kAddParam, calls::kLookupString, calls::kAddParam},
                    "lookups and declarations of parameter setup");
    RequireIndices(session, {1, 2, 3, 4}, "string indices");
    const std::int64_t table = StringTableHandle(session);
    // Lookups made through a wrong handle could still return the right texts, so the arguments are
    // checked apart from the results.
    for (const ostrel::RecordedCall& call : session.host().Calls()) {
        if (call.name != calls::kLookupString) continue;
        Require(call.args.size() >= 4 && call.args[0] == table && call.args[2] == 0 && call.args[3] == 0,
                "LookupString was not passed the registered table's handle and two zeros");
    }
    for (const ostrel::RecordedCall& call : session.host().Calls()) {
        if (call.name == calls::kAddParam) {
            Require(call.args.size() >= 2 && call.args[1] == -1, "AddParam was not passed the index -1");
        }
    }
    RequireDeclarations(session, DeclaredTexts{}, "by parameter setup");
    // The response counts one more than the three declarations. The declared ids start at 1, and
    // the render checks find the input image at parameter 0.
    RequireEqual(session.response().paramCount, 4, "response parameter count");
    session.TearDown();
    return {};
}

// The lookups are those expected up to the refusal: the texts of the refused declaration are
// included, those of later ones are not.
struct RefusalCase {
    int refusedDeclaration;  // 1-based
    std::int32_t error;
    std::vector<std::int64_t> lookups;
};

std::string CheckRefusedDeclarations(const CheckContext& context) {
    // Refusing declaration 2 expects lookups 1, 2, 3, because the popup's label and choices are
    // both fetched before it is declared, while string 4 is never reached. The errors -1000 and
    // 0x7FFFFFFF show that the host's value is returned unchanged, whatever its sign or size.
    const RefusalCase cases[] = {
        {1, 5, {1}}, {2, 5, {1, 2, 3}}, {3, 5, {1, 2, 3, 4}}, {2, -1000, {1, 2, 3}}, {3, 0x7FFFFFFF, {1, 2, 3, 4}},
    };
    for (const RefusalCase& refusal : cases) {
        Session session(context.entry);
        RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result");
        session.host().ClearCalls();
        session.response().paramCount = kHostParamCount;
        // Taken before the call so that the flags can be compared as a whole afterwards; a refusal
        // must not raise the message flag or change another bit.
        const std::uint32_t flags = session.response().flags;
        session.host().FailAddParam(refusal.refusedDeclaration, refusal.error);
        const std::string when = "when declaration " + std::to_string(refusal.refusedDeclaration) +
                                 " is refused with " + std::to_string(refusal.error);
        RequireEqual(session.Call(zq::kCmdParamSetup), refusal.error, "parameter setup result " + when);
        RequireIndices(session, refusal.lookups, "string lookups " + when);
        // Counts the accepted declarations: when number 3 is refused, two remain recorded.
        RequireEqual(static_cast<std::int64_t>(session.host().DeclaredParams().size()), refusal.refusedDeclaration - 1,
                     "parameters declared " + when);
        RequireEqual(session.response().paramCount, kHostParamCount, "response parameter count " + when);
        RequireEqual(session.response().flags, flags, "response flags " + when);
        // Teardown follows the failed parameter setup too, since global setup succeeded and what
        // it acquired still has to be released.
        session.TearDown();
    }
    return std::to_string(std::size(cases)) + " refusals";
}

// The answer tells two cases apart: nullopt is a string the host does not have, while an empty
// string is one it has with no characters. Both must lead to an empty text in the record.
struct TextCase {
    const char* name;
    std::int32_t index;
    std::optional<std::string> answer;
    DeclaredTexts expected;
};

std::vector<TextCase> TextCases() {
    const std::string long40(40, 'x');
    const std::string exact31(31, 'y');
    const std::string exact32(32, 'z');
    const std::string longChoices = std::string(300, 'c') + "|" + std::string(300, 'd');
    DeclaredTexts defaults;
    // Each case starts from a fresh copy of the defaults and changes one text, so the other texts
    // in it are still expected unaltered. The lambdas capture the local strings by reference,
    // which works because they run at once, before this function returns.
    auto with = [&](auto change) {
        DeclaredTexts texts = defaults;
        change(texts);
        return texts;
    };
    // The label lengths sit around the limit of the 32-byte field: 31 characters and a terminator
    // fill it exactly, while 32 and 40 are cut to 31. The choices of 300 + 1 + 300 = 601
    // characters are passed by address and so have no such limit. The 8-bit label must arrive with
    // the same bytes, not converted to another encoding.
    return {
        {"matte label missing", 1, std::nullopt, with([](DeclaredTexts& t) { t.matteLabel = ""; })},
        {"matte label empty", 1, std::string(), with([](DeclaredTexts& t) { t.matteLabel = ""; })},
        {"popup label of 40 characters", 2, long40,
         with([&](DeclaredTexts& t) { t.methodLabel = long40.substr(0, 31); })},
        {"checkbox label of 31 characters", 4, exact31, with([&](DeclaredTexts& t) { t.reverseLabel = exact31; })},
        {"checkbox label of 32 characters", 4, exact32,
         with([&](DeclaredTexts& t) { t.reverseLabel = exact32.substr(0, 31); })},
        {"choices empty", 3, std::string(), with([](DeclaredTexts& t) { t.choices = ""; })},
        {"choices missing", 3, std::nullopt, with([](DeclaredTexts& t) { t.choices = ""; })},
        {"choices of 601 characters", 3, longChoices, with([&](DeclaredTexts& t) { t.choices = longChoices; })},
        {"label with 8-bit characters", 2, std::string("Fond \xE9tal\xE9 \xC3\xA9"),
         with([](DeclaredTexts& t) { t.methodLabel = "Fond \xE9tal\xE9 \xC3\xA9"; })},
    };
}

std::string CheckLookedUpTexts(const CheckContext& context) {
    const std::vector<TextCase> cases = TextCases();
    for (const TextCase& text : cases) {
        Session session(context.entry);
        // The answer is put in place before either setup command, so no lookup can see the usual
        // text first.
        session.host().OverrideString(text.index, text.answer);
        RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result");
        const std::string when = std::string("with ") + text.name;
        RequireEqual(session.Call(zq::kCmdParamSetup), 0, "parameter setup result " + when);
        RequireDeclarations(session, text.expected, when);
        session.TearDown();
    }
    return std::to_string(cases.size()) + " looked-up texts";
}

// Runs parameter setup twice without a teardown between. The host's list grows to six records, and
// the effect must neither remember the first texts nor alter the second set.
std::string CheckRepeatedParamSetup(const CheckContext& context) {
    Session session(context.entry);
    RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result");
    session.host().ClearCalls();
    RequireEqual(session.Call(zq::kCmdParamSetup), 0, "first parameter setup result");
    RequireEqual(session.Call(zq::kCmdParamSetup), 0, "second parameter setup result");
    RequireIndices(session, {1, 2, 3, 4, 1, 2, 3, 4}, "string lookups of two parameter setups");
    const std::vector<zq::ParamRecord> declared = session.host().DeclaredParams();
    RequireEqual(static_cast<std::int64_t>(declared.size()), 6, "parameters declared by two setups");
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> first = BytesOf(declared[i]);
        // RequireRecord clears the address bytes of the actual record only, so they are cleared
        // here in the one used as the expectation. For i = 0 this compares record 3 with record 0.
        for (std::size_t b = 64; b < 72; ++b) first[b] = 0;
        RequireRecord(declared[i + 3], first, "repeated declaration " + std::to_string(i + 1));
    }
    session.TearDown();
    return {};
}

// Whatever parameter setup returns is accepted and put into the check's text. What is required is
// that the call comes back and leaves nothing outstanding; there is no teardown because there was
// no global setup.
std::string CheckParamSetupWithoutGlobalSetup(const CheckContext& context) {
    Session session(context.entry);
    const std::int32_t result = session.Call(zq::kCmdParamSetup);
    session.RequireNothingOutstanding("after parameter setup without global setup");
    return "parameter setup without global setup returned " + std::to_string(result);
}

}  // namespace

// The checks that override host strings or leave out global setup ask for Isolation::Child, the
// others run in process.
void AddParamChecks(std::vector<Check>& checks) {
    checks.push_back({"param-setup-declarations",
                      "The three parameters reach AddParam byte for byte as declared, each after its lookups, and "
                      "the response counts 4",
                      Isolation::InProcess, false, CheckDeclarations});
    checks.push_back({"param-setup-refused-declaration",
                      "A refused declaration ends parameter setup with its error, no count and no message",
                      Isolation::InProcess, false, CheckRefusedDeclarations});
    checks.push_back({"param-setup-looked-up-texts",
                      "Missing and empty texts become empty, labels are cut to 31 characters, choices are kept "
                      "whole",
                      Isolation::Child, false, CheckLookedUpTexts});
    checks.push_back({"param-setup-repeated",
                      "A second parameter setup looks every text up again and declares the "
                      "same records",
                      Isolation::InProcess, false, CheckRepeatedParamSetup});
    checks.push_back({"param-setup-without-global-setup",
                      "Parameter setup before global setup does not crash and holds nothing afterwards",
                      Isolation::Child, false, CheckParamSetupWithoutGlobalSetup});
}

}  // namespace zqhost::validate
