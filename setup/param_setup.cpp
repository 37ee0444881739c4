#include "setup/param_setup.h"

#include <cstring>
#include <new>
#include <string>

#include "setup/global_block.h"
#include "setup/string_table.h"

namespace zq {
namespace {

// The checkbox's text: static, so it outlives every AddParam call.
constexpr char kEmptyText[] = "";

constexpr std::uint32_t kLayerParamFlags = 0x80;
constexpr std::int32_t kMethodChoiceCount = 2;  // "Matte Alpha" and "Matte Luma"
constexpr std::int32_t kAddParamIndex = -1;
// The record's label field holds at most this many characters before its NUL.
constexpr std::size_t kLabelMaxLength = sizeof(ParamRecord::name) - 1;

// The two texts parameter setup owns while it runs: copies of what the host looked up, of any
// length. They live until ParamSetup returns, so the choices address in the popup's record stays
// valid throughout the AddParam call that receives it.
struct LookedUpTexts {
    std::string label;
    std::string choices;
};

// The string-table handle, read afresh through the global handle on every lookup; null when
// parameter setup comes without a global setup before it.
StringTableHandle CurrentStringTable(const HostContext& context) {
    const GlobalBlock* block = BlockOf(context.globalHandle);
    return block != nullptr ? block->stringTable : nullptr;
}

// A null answer is taken as an empty text.
void LookUp(const HostContext& context, StringIndex index, std::string& into) {
    const char* text = context.callbacks.lookupString(CurrentStringTable(context), index, 0, 0);
    into.assign(text != nullptr ? text : "");
}

// A label too long for the record's field is cut so that it and its NUL fit.
void LookUpLabel(const HostContext& context, StringIndex index, std::string& label) {
    LookUp(context, index, label);
    if (label.size() > kLabelMaxLength) {
        label.resize(kLabelMaxLength);
    }
}

void CopyLabel(const HostContext& context, ParamRecord& record, const std::string& label) {
    context.utilities->copyText(record.name, label.c_str());
}

HostError Add(const HostContext& context, const ParamRecord& record) {
    return context.callbacks.addParam(context.effectRef, kAddParamIndex, &record);
}

// Every record is rebuilt from zero, so consecutive declarations share nothing.
void Clear(ParamRecord& record) { std::memset(&record, 0, sizeof record); }

HostError DeclareMatte(const HostContext& context, LookedUpTexts& texts, ParamRecord& record) {
    Clear(record);
    record.flags = kLayerParamFlags;
    LookUpLabel(context, kStrMatteLabelText, texts.label);
    record.type = kParamTypeLayer;
    CopyLabel(context, record, texts.label);
    record.value.layer.declaredZero = 0;
    record.id = kParamMatte;
    return Add(context, record);
}

HostError DeclareMethod(const HostContext& context, LookedUpTexts& texts, ParamRecord& record) {
    Clear(record);
    LookUpLabel(context, kStrMethodLabelText, texts.label);
    LookUp(context, kStrMethodPopupText, texts.choices);
    record.type = kParamTypePopup;
    CopyLabel(context, record, texts.label);
    record.value.popup.choiceCount = kMethodChoiceCount;
    record.value.popup.value = 0;
    record.value.popup.choices = texts.choices.c_str();
    record.id = kParamMethod;
    return Add(context, record);
}

HostError DeclareReverse(const HostContext& context, LookedUpTexts& texts, ParamRecord& record) {
    Clear(record);
    LookUpLabel(context, kStrReverseLabelText, texts.label);
    record.type = kParamTypeCheckbox;
    CopyLabel(context, record, texts.label);
    record.value.checkbox.text = kEmptyText;
    record.value.checkbox.value = 0;
    record.value.checkbox.byte60 = 0;
    record.id = kParamReverse;
    return Add(context, record);
}

ErrorCode DeclareParams(const HostContext& context, EffectResponse& response) {
    LookedUpTexts texts;
    ParamRecord record;
    for (const auto declare : {DeclareMatte, DeclareMethod, DeclareReverse}) {
        if (const HostError error = declare(context, texts, record); error != kErrNone) {
            return error;
        }
    }
    response.paramCount = kParamCount;
    return kErrNone;
}

}  // namespace

// A copied text that cannot be had ends parameter setup with the out-of-memory code; the texts
// copied so far are freed on the way out, as on every other path.
ErrorCode ParamSetup(HostContext* context, EffectResponse* response, ParamList, ImageBuffer*) {
    try {
        return DeclareParams(*context, *response);
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    }
}

}  // namespace zq
