// The records exchanged with the host on every call into the effect.
//
// These layouts are a wire format: the host lays the records out, owns them, and reads and writes
// the same bytes the effect does. Every offset the effect relies on is pinned by a static_assert
// beside its field. Bytes marked `hostReserved` belong to the host: the effect never reads or
// writes them, and a host may keep anything of its own there. All values are little-endian and
// pointers and handles are 8 bytes; the effect is built for 64-bit targets only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_tables.h"

namespace zq {

static_assert(sizeof(void*) == 8, "the host records assume 8-byte pointers");

// An unsigned 32-bit value whose four bytes, in memory order, are the code's four ASCII letters:
// "VUya" is 0x61795556. Codes are compared as whole values; letter case matters.
using PixelFormatCode = std::uint32_t;

constexpr PixelFormatCode MakePixelFormatCode(const char (&letters)[5]) {
    return static_cast<PixelFormatCode>(static_cast<unsigned char>(letters[0])) |
           static_cast<PixelFormatCode>(static_cast<unsigned char>(letters[1])) << 8 |
           static_cast<PixelFormatCode>(static_cast<unsigned char>(letters[2])) << 16 |
           static_cast<PixelFormatCode>(static_cast<unsigned char>(letters[3])) << 24;
}

// The working format (four floats V, U, Y, A) and the format assumed when no query answers.
constexpr PixelFormatCode kWorkingPixelFormat = MakePixelFormatCode("VUya");
constexpr PixelFormatCode kFallbackPixelFormat = MakePixelFormatCode("argb");
static_assert(kWorkingPixelFormat == 0x61795556u);
static_assert(kFallbackPixelFormat == 0x62677261u);

// A rectangle of pixels: left, top, right, bottom. The effect builds them only at the origin.
struct PixelRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};
static_assert(sizeof(PixelRect) == 16);
static_assert(offsetof(PixelRect, left) == 0);
static_assert(offsetof(PixelRect, top) == 4);
static_assert(offsetof(PixelRect, right) == 8);
static_assert(offsetof(PixelRect, bottom) == 12);

// One image in host memory. Row r starts at `data + r * rowBytes`, a signed offset: with negative
// row bytes successive rows lie at lower addresses. The pixel layout inside a row is the one the
// image's pixel-format code names; the host answers that code through QueryPixelFormat.
struct ImageBuffer {
    std::uint8_t hostReserved0[24];
    void* data;             // 24: first byte of row 0, the top row; null for a layer without image
    std::int32_t rowBytes;  // 32: signed distance from one row's start to the next
    std::int32_t width;     // 36: pixels per row
    std::int32_t height;    // 40: rows
    std::uint8_t hostReserved44[72];
    std::uint32_t declaredZero;  // 116: written as 0 when the effect declares its layer parameter
};
static_assert(sizeof(ImageBuffer) == 120);
static_assert(offsetof(ImageBuffer, data) == 24);
static_assert(offsetof(ImageBuffer, rowBytes) == 32);
static_assert(offsetof(ImageBuffer, width) == 36);
static_assert(offsetof(ImageBuffer, height) == 40);
static_assert(offsetof(ImageBuffer, declaredZero) == 116);

enum ParamType : std::int32_t {
    kParamTypeLayer = 0,
    kParamTypeCheckbox = 4,
    kParamTypePopup = 7,
};

// The value area of a popup parameter.
struct PopupValue {
    std::int32_t value;        // 56: current choice, 1-based; declared as 0
    std::int32_t choiceCount;  // 60: number of "|"-separated entries in `choices`
    const char* choices;       // 64: NUL-terminated, e.g. "Matte Alpha|Matte Luma"
};

// The value area of a checkbox parameter.
struct CheckboxValue {
    std::int32_t value;   // 56: current state, non-zero means set; declared as 0
    std::uint8_t byte60;  // 60: written as 0
    std::uint8_t unused61[3];
    const char* text;  // 64: an empty text
};

// One parameter: what the effect builds for AddParam, and what FetchParam fills for the matte.
struct ParamRecord {
    std::int32_t id;         // 0: parameter number, equal to its index in the ParamList
    std::uint8_t zero4[8];   // 4: always zero in records the effect builds
    std::int32_t type;       // 12: a ParamType
    char name[32];           // 16: NUL-terminated label, written by the host's CopyText
    std::uint32_t flags;     // 48: 0x80 for the layer parameter, else 0
    std::uint8_t zero52[4];  // 52: always zero in records the effect builds
    union {                  // 56: the value area, laid out by type
        ImageBuffer layer;
        PopupValue popup;
        CheckboxValue checkbox;
    } value;
};
static_assert(sizeof(ParamRecord) == 176);
static_assert(offsetof(ParamRecord, id) == 0);
static_assert(offsetof(ParamRecord, zero4) == 4);
static_assert(offsetof(ParamRecord, type) == 12);
static_assert(offsetof(ParamRecord, name) == 16);
static_assert(offsetof(ParamRecord, flags) == 48);
static_assert(offsetof(ParamRecord, zero52) == 52);
static_assert(offsetof(ParamRecord, value) == 56);
static_assert(offsetof(ParamRecord, value.layer.data) == 80);
static_assert(offsetof(ParamRecord, value.layer.rowBytes) == 88);
static_assert(offsetof(ParamRecord, value.layer.width) == 92);
static_assert(offsetof(ParamRecord, value.layer.height) == 96);
static_assert(offsetof(ParamRecord, value.layer.declaredZero) == 172);
static_assert(offsetof(ParamRecord, value.popup.value) == 56);
static_assert(offsetof(ParamRecord, value.popup.choiceCount) == 60);
static_assert(offsetof(ParamRecord, value.popup.choices) == 64);
static_assert(offsetof(ParamRecord, value.checkbox.value) == 56);
static_assert(offsetof(ParamRecord, value.checkbox.byte60) == 60);
static_assert(offsetof(ParamRecord, value.checkbox.text) == 64);

// The address of an array of ParamRecord addresses, indexed by parameter index.
using ParamList = ParamRecord* const*;

enum ParamIndex : std::int32_t {
    kParamInput = 0,    // the input layer, supplied by the host
    kParamMatte = 1,    // "Matte:", fetched with FetchParam, never read from the list
    kParamMethod = 2,   // "Composite Using:", 1 Matte Alpha, 2 Matte Luma
    kParamReverse = 3,  // "Reverse"
    kParamCount = 4,    // the input layer included
};

// Passed by the host on every command. The effect reads it and writes only `globalHandle`.
struct HostContext {
    HostCallbacks callbacks;  // 0: inline function table, slots 0-14
    std::uint8_t hostReserved120[56];
    const HostUtilities* utilities;  // 176
    EffectRef effectRef;             // 184: passed back as the first argument of most calls
    std::uint8_t hostReserved192[32];
    std::int32_t currentTime;  // 224
    std::int32_t timeStep;     // 228
    std::uint8_t hostReserved232[8];
    std::int32_t timeScale;  // 240
    std::uint8_t hostReserved244[68];
    MemoryHandle globalHandle;  // 312: the GlobalBlock's handle, set at setup, null at teardown
    std::uint8_t hostReserved320[64];
    const SuiteBroker* suiteBroker;  // 384: may be null
};
static_assert(sizeof(HostContext) == 392);
static_assert(offsetof(HostContext, callbacks.fetchParam) == 0);
static_assert(offsetof(HostContext, callbacks.releaseParam) == 8);
static_assert(offsetof(HostContext, callbacks.addParam) == 16);
static_assert(offsetof(HostContext, callbacks.registerStringTable) == 96);
static_assert(offsetof(HostContext, callbacks.lookupString) == 104);
static_assert(offsetof(HostContext, callbacks.releaseStringTable) == 112);
static_assert(offsetof(HostContext, utilities) == 176);
static_assert(offsetof(HostContext, effectRef) == 184);
static_assert(offsetof(HostContext, currentTime) == 224);
static_assert(offsetof(HostContext, timeStep) == 228);
static_assert(offsetof(HostContext, timeScale) == 240);
static_assert(offsetof(HostContext, globalHandle) == 312);
static_assert(offsetof(HostContext, suiteBroker) == 384);

// The bytes of the message buffer this host offers; the effect needs 40 at most.
constexpr std::size_t kMessageBufferSize = 256;

// Passed by the host on every command: the effect's answers.
struct EffectResponse {
    std::uint32_t version;  // 0: written at global setup
    std::uint8_t hostReserved4[36];
    MemoryHandle globalHandle;  // 40: the GlobalBlock's handle handed back to the host
    std::int32_t paramCount;    // 48: written by parameter setup, the input layer included
    std::uint8_t hostReserved52[44];
    std::uint32_t flags;               // 96: the effect only ORs bits in
    char message[kMessageBufferSize];  // 100: filled only through FormatText or CopyText
};
static_assert(offsetof(EffectResponse, version) == 0);
static_assert(offsetof(EffectResponse, globalHandle) == 40);
static_assert(offsetof(EffectResponse, paramCount) == 48);
static_assert(offsetof(EffectResponse, flags) == 96);
static_assert(offsetof(EffectResponse, message) == 100);

// Bits of EffectResponse::flags.
constexpr std::uint32_t kResponseFlagMessage = 0x100;  // a message for the user is in the buffer

}  // namespace zq
