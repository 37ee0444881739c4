// The host's function tables: callbacks, utilities, the suite broker and the two suites the effect
// uses. Each table is a run of 8-byte slots holding plain function pointers; no function takes a
// table argument of its own. Where a call carries an effect reference, it is the HostContext's
// `effectRef`, passed back unchanged and never interpreted by the effect; the host answers a
// reference other than that of the call in progress on the calling thread with an error.
//
// Unused slots are `reserved` so that every entry sits at the byte offset the host fills.
//
// Threads and lifetimes. Every call into EffectMain comes from the host and runs to completion on
// the thread the host made it on; the effect starts no threads. Each entry's contract opens with
// a bracketed tag:
//   host-thread    it may be called only on the thread running the host's call into EffectMain,
//                  before that call returns: never from another thread, never between calls;
//   setup, param-setup, render, teardown
//                  the commands (global setup, parameter setup, render, global teardown) during
//                  which the effect calls it;
//   concurrent     it may be entered from several threads at once within one session, each call
//                  on behalf of a distinct instance: the host may run render calls on distinct
//                  instances (each with records of its own: HostContext, EffectResponse, ParamList
//                  and images) at the same time. Two calls on one instance never overlap.
// A session is a host's run of the module from global setup to global teardown, whose commands
// share one global handle. Within a session, global setup comes before every other command,
// global teardown after them, and neither they nor parameter setup run beside another command;
// entries without `concurrent` are called only from those. Several sessions of one loaded module
// (several hosts, or one per effect instance as a frame host may keep them) may each run any
// command at the same time on threads of their own, with records and host state of their own.
// The tables themselves, and the pointers in the HostContext that lead to them, are valid for the
// length of the call that carries them: read them from the HostContext on each call, keep nothing.
// Texts and records passed to the host are read during the call only, unless an entry says
// otherwise. Whatever the effect takes from the host within a call (suites, fetched parameters)
// it gives back before that call returns.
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

// [host-thread, render, concurrent]
// Fills `record` with the value of parameter `index` (0 to kParamCount - 1) at the time that
// `currentTime`, `timeStep` and `timeScale` give, the HostContext's own values. Returns 0 when the
// record is filled, a layer without an image having a null data address; any other code leaves
// nothing to read in the record and nothing to give back. The image a filled layer names belongs
// to the host and stays valid until the record is given back through ReleaseParam, which must
// happen once for every fetch that returned 0, before the render call returns.
using FetchParamFn = HostError (*)(EffectRef ref, std::int32_t index, std::int32_t currentTime, std::int32_t timeStep,
                                   std::int32_t timeScale, ParamRecord* record);
// [host-thread, render, concurrent]
// Gives back a record filled by a FetchParam that returned 0, once; afterwards the image it names
// may no longer be read. Result ignored.
using ReleaseParamFn = HostError (*)(EffectRef ref, ParamRecord* record);
// [host-thread, param-setup]
// Declares a parameter after those declared before it; `index` is always -1. Returns 0 when the
// parameter is declared, else the host's error code. The host copies what it keeps (the label,
// the choices text) during the call: `record` and the texts it points at need only outlive it.
using AddParamFn = HostError (*)(EffectRef ref, std::int32_t index, const ParamRecord* record);
// [host-thread, setup]
// `slot` holds the address of a string-table descriptor; `magic` is always 4321. On 0 the host
// has replaced it with the table's handle, valid until the table is released through
// ReleaseStringTable. On any other code the slot may hold anything, null included; a non-null
// value left there is given to ReleaseStringTable all the same. The descriptor and the texts it
// points at must stay readable while the table is registered.
using RegisterStringTableFn = HostError (*)(void** slot, std::int32_t magic);
// [host-thread, param-setup]
// The NUL-terminated text of entry `index` of `table`, a handle from RegisterStringTable that
// has not been released; `zero1` and `zero2` are always 0. An index the table does not have gives
// an empty text. The text belongs to the host and is readable at least until the effect's next
// call into the host: the effect copies it at once and never frees it. A null answer, which a
// host should not give, is taken for an empty text.
using LookupStringFn = const char* (*)(StringTableHandle table, std::int32_t index, std::int64_t zero1,
                                       std::int64_t zero2);
// [host-thread, setup (after a failed registration), teardown]
// `slot` holds a string-table handle. Afterwards the handle is invalid, and so is every text
// looked up through it. A value that is not a registered table (one released already, or null)
// releases nothing. Result ignored.
using ReleaseStringTableFn = HostError (*)(void** slot);

struct HostCallbacks {
    FetchParamFn fetchParam;                    // 0
    ReleaseParamFn releaseParam;                // 8
    AddParamFn addParam;                        // 16
    void* reserved24[9];                        // 24..95
    RegisterStringTableFn registerStringTable;  // 96
    LookupStringFn lookupString;                // 104
    ReleaseStringTableFn releaseStringTable;    // 112
};
static_assert(sizeof(HostCallbacks) == 120);
static_assert(offsetof(HostCallbacks, fetchParam) == 0);
static_assert(offsetof(HostCallbacks, releaseParam) == 8);
static_assert(offsetof(HostCallbacks, addParam) == 16);
static_assert(offsetof(HostCallbacks, registerStringTable) == 96);
static_assert(offsetof(HostCallbacks, lookupString) == 104);
static_assert(offsetof(HostCallbacks, releaseStringTable) == 112);

// ---- HostUtilities: reached through HostContext::utilities ---------------------------------------

// [host-thread, render, concurrent]
// Copies the source rectangle's pixels into the destination rectangle, each rectangle counted
// from its own image's top-left corner and cut to that image, converting when the two images'
// pixel formats differ; writes no pixel outside the destination rectangle. Both images belong to
// the call in progress. Result ignored; a non-zero code means nothing was copied.
using CopyImageFn = HostError (*)(EffectRef ref, const ImageBuffer* source, ImageBuffer* destination,
                                  const PixelRect* sourceRect, const PixelRect* destinationRect);
// [host-thread, setup]
// A handle to a new block of `size` bytes whose contents are undefined, or null when no memory
// is available. The handle outlives the call: it stays valid, for every later command of the
// session on any instance, until DisposeHandle. The block is reached through the handle on every
// use; its address is not kept.
using NewHandleFn = MemoryHandle (*)(std::uint64_t size);
// [host-thread, teardown]
// Frees a block obtained through NewHandle; afterwards neither the handle nor the block may be
// used. A handle that NewHandle did not give, or that was disposed already, frees nothing. Result
// ignored.
using DisposeHandleFn = HostError (*)(MemoryHandle handle);
// [host-thread, setup, render, concurrent]
// Writes the NUL-terminated `text` into `destination`, the calling instance's EffectResponse
// message buffer, cut to fit it with its NUL. `text` is read during the call only. Result
// ignored; with a null `destination` or `text` nothing is written.
using FormatTextFn = HostError (*)(char* destination, const char* text);
// [host-thread, setup, param-setup]
// Copies the NUL-terminated `text` into `destination`: the calling instance's EffectResponse
// message buffer, or the name of a ParamRecord the effect is about to declare. The text must fit
// the destination with its NUL (the host cuts what does not); it is read during the call only.
// Result ignored; with a null `destination` or `text` nothing is written.
using CopyTextFn = HostError (*)(char* destination, const char* text);

struct HostUtilities {
    void* reserved0[8];             // 0..63
    CopyImageFn copyImage;          // 64
    void* reserved72[11];           // 72..159
    NewHandleFn newHandle;          // 160
    void* reserved168[2];           // 168..183
    DisposeHandleFn disposeHandle;  // 184
    void* reserved192[17];          // 192..327
    FormatTextFn formatText;        // 328
    CopyTextFn copyText;            // 336
};
static_assert(sizeof(HostUtilities) == 344);
static_assert(offsetof(HostUtilities, copyImage) == 64);
static_assert(offsetof(HostUtilities, newHandle) == 160);
static_assert(offsetof(HostUtilities, disposeHandle) == 184);
static_assert(offsetof(HostUtilities, formatText) == 328);
static_assert(offsetof(HostUtilities, copyText) == 336);

// ---- SuiteBroker: reached through HostContext::suiteBroker, which may be null -------------------

// [host-thread, setup, render, concurrent]
// Asks for suite `name` (NUL-terminated, read during the call) at `version`. Afterwards `*suite`
// holds the suite's table, or null when the suite is unavailable; a failing broker may also leave
// the slot as it was, so the caller presets it to null and tests the slot, not the result. A
// table handed out stays valid until the matching ReleaseSuite, which comes once for every table
// handed out and before the call that acquired it returns.
using AcquireSuiteFn = HostError (*)(const char* name, std::int32_t version, const void** suite);
// [host-thread, setup, render, concurrent]
// Gives back one acquisition of suite `name` at `version`; its table may no longer be used.
// Result ignored.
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

// [host-thread, setup]
// Adds `code` to the pixel formats the effect accepts, after those registered before it since
// the last ResetPixelFormats. Result ignored.
using RegisterPixelFormatFn = HostError (*)(EffectRef ref, std::uint32_t code);
// [host-thread, setup]
// Empties the list of pixel formats the effect accepts, before it registers its own. Result
// ignored.
using ResetPixelFormatsFn = HostError (*)(EffectRef ref);
// [host-thread, render, concurrent]
// Writes the image's pixel-format code into `*code`, which the caller presets to "argb"; for an
// image the host does not know it leaves the preset and returns an error. `image` belongs to the
// call in progress. Result ignored.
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

// [host-thread, setup]
// Entry 12, called once in global setup with the effect reference. Result ignored.
using UtilityEntry12Fn = HostError (*)(EffectRef ref);

struct UtilitySuite {
    void* reserved0[12];       // 0..95
    UtilityEntry12Fn entry12;  // 96
};
static_assert(sizeof(UtilitySuite) == 104);
static_assert(offsetof(UtilitySuite, entry12) == 96);

}  // namespace zq
