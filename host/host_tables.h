// The host's function tables: callbacks, utilities, the suite broker and the two suites the effect
// uses. Each table is a run of 8-byte slots holding plain function pointers; no function takes a
// table argument of its own. Where a call carries an effect reference, it is the HostContext's
// `effectRef`, passed back unchanged and never interpreted by the effect.
//
// Unused slots are `reserved` so that every entry sits at the byte offset the host fills.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

struct ImageBuffer;
struct ParamRecord;
struct PixelRect;

// Opaque to the effect: identifies the effect instance to the host.
using EffectRef = void*;

// A host memory handle: the address of an 8-byte slot that holds the address of the block.
using MemoryHandle = void**;

// Opaque string-table handle, handed out by RegisterStringTable.
using StringTableHandle = void*;

// Every host call returns a 32-bit error code, 0 for success, unless it returns an address.
using HostError = std::int32_t;

// ---- HostCallbacks: inline at the head of the HostContext ----------------------------------------

// Fills `record` with the parameter's value at the given time. On 0 the record is filled; a layer
// without an image has a null data address.
using FetchParamFn = HostError (*)(EffectRef ref, std::int32_t index, std::int32_t currentTime,
                                   std::int32_t timeStep, std::int32_t timeScale, ParamRecord* record);
// Gives back a record filled by FetchParam. Result ignored.
using ReleaseParamFn = HostError (*)(EffectRef ref, ParamRecord* record);
// Declares a parameter; `index` is always -1. The host copies what it keeps during the call.
using AddParamFn = HostError (*)(EffectRef ref, std::int32_t index, const ParamRecord* record);
// `slot` holds the address of a string-table descriptor; on 0 the host replaces it with the
// table's handle. `magic` is always 4321.
using RegisterStringTableFn = HostError (*)(void** slot, std::int32_t magic);
// The NUL-terminated text of entry `index`. The effect copies it at once and never frees it.
using LookupStringFn = const char* (*)(StringTableHandle table, std::int32_t index, std::int64_t zero1,
                                       std::int64_t zero2);
// `slot` holds a string-table handle. Result ignored.
using ReleaseStringTableFn = HostError (*)(void** slot);

struct HostCallbacks {
    FetchParamFn fetchParam;                  // 0
    ReleaseParamFn releaseParam;              // 8
    AddParamFn addParam;                      // 16
    void* reserved24[9];                      // 24..95
    RegisterStringTableFn registerStringTable;  // 96
    LookupStringFn lookupString;              // 104
    ReleaseStringTableFn releaseStringTable;  // 112
};
static_assert(sizeof(HostCallbacks) == 120);
static_assert(offsetof(HostCallbacks, fetchParam) == 0);
static_assert(offsetof(HostCallbacks, releaseParam) == 8);
static_assert(offsetof(HostCallbacks, addParam) == 16);
static_assert(offsetof(HostCallbacks, registerStringTable) == 96);
static_assert(offsetof(HostCallbacks, lookupString) == 104);
static_assert(offsetof(HostCallbacks, releaseStringTable) == 112);

// ---- HostUtilities: reached through HostContext::utilities ---------------------------------------

// Copies the source rectangle's pixels into the destination rectangle. Result ignored.
using CopyImageFn = HostError (*)(EffectRef ref, const ImageBuffer* source, ImageBuffer* destination,
                                  const PixelRect* sourceRect, const PixelRect* destinationRect);
// A handle to a new block of `size` bytes, or null when no memory is available.
using NewHandleFn = MemoryHandle (*)(std::uint64_t size);
// Frees a block obtained through NewHandle. Result ignored.
using DisposeHandleFn = HostError (*)(MemoryHandle handle);
// Writes `text` into `destination` (the response's message buffer). Result ignored.
using FormatTextFn = HostError (*)(char* destination, const char* text);
// Copies the NUL-terminated `text` into `destination`. Result ignored.
using CopyTextFn = HostError (*)(char* destination, const char* text);

struct HostUtilities {
    void* reserved0[8];                // 0..63
    CopyImageFn copyImage;             // 64
    void* reserved72[11];              // 72..159
    NewHandleFn newHandle;             // 160
    void* reserved168[2];              // 168..183
    DisposeHandleFn disposeHandle;     // 184
    void* reserved192[17];             // 192..327
    FormatTextFn formatText;           // 328
    CopyTextFn copyText;               // 336
};
static_assert(sizeof(HostUtilities) == 344);
static_assert(offsetof(HostUtilities, copyImage) == 64);
static_assert(offsetof(HostUtilities, newHandle) == 160);
static_assert(offsetof(HostUtilities, disposeHandle) == 184);
static_assert(offsetof(HostUtilities, formatText) == 328);
static_assert(offsetof(HostUtilities, copyText) == 336);

// ---- SuiteBroker: reached through HostContext::suiteBroker, which may be null -------------------

// Afterwards `*suite` holds the suite's table, or null when the suite is unavailable.
using AcquireSuiteFn = HostError (*)(const char* name, std::int32_t version, const void** suite);
using ReleaseSuiteFn = HostError (*)(const char* name, std::int32_t version);

struct SuiteBroker {
    AcquireSuiteFn acquireSuite;  // 0
    ReleaseSuiteFn releaseSuite;  // 8
};
static_assert(sizeof(SuiteBroker) == 16);
static_assert(offsetof(SuiteBroker, acquireSuite) == 0);
static_assert(offsetof(SuiteBroker, releaseSuite) == 8);

// ---- "PF Pixel Format Suite", version 1 ---------------------------------------------------------

inline constexpr char kPixelFormatSuiteName[] = "PF Pixel Format Suite";
constexpr std::int32_t kPixelFormatSuiteVersion = 1;

using RegisterPixelFormatFn = HostError (*)(EffectRef ref, std::uint32_t code);
using ResetPixelFormatsFn = HostError (*)(EffectRef ref);
// Writes the image's pixel-format code into `*code`, which the caller presets to "argb".
using QueryPixelFormatFn = HostError (*)(const ImageBuffer* image, std::uint32_t* code);

struct PixelFormatSuite {
    RegisterPixelFormatFn registerPixelFormat;  // 0
    ResetPixelFormatsFn resetPixelFormats;      // 8
    void* reserved16[2];                        // 16..31
    QueryPixelFormatFn queryPixelFormat;        // 32
};
static_assert(sizeof(PixelFormatSuite) == 40);
static_assert(offsetof(PixelFormatSuite, registerPixelFormat) == 0);
static_assert(offsetof(PixelFormatSuite, resetPixelFormats) == 8);
static_assert(offsetof(PixelFormatSuite, queryPixelFormat) == 32);

// ---- "PF Utility Suite", version 4 --------------------------------------------------------------

inline constexpr char kUtilitySuiteName[] = "PF Utility Suite";
constexpr std::int32_t kUtilitySuiteVersion = 4;

// Entry 12, called once in global setup with the effect reference. Result ignored.
using UtilityEntry12Fn = HostError (*)(EffectRef ref);

struct UtilitySuite {
    void* reserved0[12];               // 0..95
    UtilityEntry12Fn entry12;          // 96
};
static_assert(sizeof(UtilitySuite) == 104);
static_assert(offsetof(UtilitySuite, entry12) == 96);

}  // namespace zq
