// The stand-in for the Ostrel host application: it builds the records an effect is called with,
// implements every callback, utility, string service and suite the host offers, records every call
// the effect makes (imaging-library calls included) with its arguments in order, and lets a caller
// make any service absent, failing or return null.
//
// Host calls carry no table argument, so the services find their Host through a thread-local set
// for the length of each Host::Call; the effect reference names the EffectInstance. One Host may
// drive several instances from several threads at once: its state is guarded, and each thread
// calls with records of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/effect_main.h"
#include "host/host_records.h"

namespace ostrel {

// ---- the host's own field in an ImageBuffer ------------------------------------------------------

// The host keeps each image's pixel-format code in bytes 44-47 of its ImageBuffer, a range that
// belongs to the host; QueryPixelFormat and CopyImage answer from there. A field holding 0 is an
// image the host does not know: QueryPixelFormat leaves the caller's preset and fails.
constexpr std::size_t kImageFormatOffset = 44;
void SetImageFormat(zq::ImageBuffer& image, zq::PixelFormatCode code);
zq::PixelFormatCode ImageFormat(const zq::ImageBuffer& image);

// ---- services ------------------------------------------------------------------------------------

enum class Service {
    FetchParam,
    ReleaseParam,
    AddParam,
    RegisterStringTable,
    LookupString,
    ReleaseStringTable,
    CopyImage,
    NewHandle,
    DisposeHandle,
    FormatText,
    CopyText,
    SuiteBroker,  // the HostContext's broker pointer
    AcquireSuite,
    ReleaseSuite,
    PixelFormatSuite,  // what AcquireSuite answers for "PF Pixel Format Suite" version 1
    UtilitySuite,      // what AcquireSuite answers for "PF Utility Suite" version 4
    RegisterPixelFormat,
    ResetPixelFormats,
    QueryPixelFormat,
    UtilityEntry12,
    TransientAllocate,  // RA_AllocateTransientMemoryBlock, through Rastra's thread hooks
    Utilities,          // the HostContext's utilities pointer
};

// Errors the host's own services return when a call cannot be carried out.
constexpr std::int32_t kHostErrBadArgument = -1;  // a null or unknown record, handle, table or reference
constexpr std::int32_t kHostErrUnavailable = -2;  // no such suite, parameter or pixel format

// What a planned service does. A failing or null-returning call writes nothing and takes nothing.
enum class Behaviour {
    Normal,
    // The function pointer (or the utilities table, or the broker) is null. For a suite: the
    // broker answers it as unavailable and writes null into the slot. TransientAllocate: every
    // allocation is refused.
    Absent,
    Fail,              // returns the configured error code (RegisterStringTable leaves its slot as it was);
                       // an address-returning service returns null; AcquireSuite leaves the slot alone
    FailAndClearSlot,  // RegisterStringTable only: fails and zeroes the slot
    // Services returning an address or handle return null; a suite is not handed out and the
    // slot is left as the caller had it; FetchParam answers a layer without image; a transient
    // allocation is refused; every other service does nothing and returns 0.
    ReturnNull,
};

struct ServicePlan {
    Behaviour behaviour = Behaviour::Normal;
    std::int32_t error = 1;  // the code a failing service returns
    // Which calls, counted from the plan on (1-based), behave as planned; the others are served
    // normally. firstFailingCall 0 (or less): every call. Otherwise the n-th call and every
    // `every`-th call after it; with `every` 0 the n-th call only. Used for fault injection.
    std::int64_t firstFailingCall = 0;
    std::int64_t every = 1;
};

// One call the effect made into the host or an imaging library, in the order made.
// `args` holds every argument but a text, in order; the text (suite name, message, label) is in
// `text`, in full. `bytes` holds what a pointer argument pointed at when the call was made:
//   AddParam: the 176 record bytes          ReleaseStringTable, RegisterStringTable: the 8-byte slot
//   DisposeHandle: the block's bytes        CopyImage: the source and destination rectangles
//   QueryPixelFormat: the 4-byte preset     FetchParam, ReleaseParam: nothing
struct RecordedCall {
    std::string name;                 // "AddParam", "RA_Convert", "LookupString", ...
    std::vector<std::int64_t> args;   // integer and address arguments, in order
    std::string text;                 // a text argument (suite name, message, label), if any
    std::vector<std::uint8_t> bytes;  // a snapshot of a record argument at the moment of the call
};

// One effect on the timeline as the host holds it: the records passed on every command. The
// effect reference in `context` is the instance's address; the host's services accept only the
// reference of the instance being called on the same thread. Copying an instance points the
// copy's effect reference and parameter list at the copy itself. The host's parameters start as
// a layer without image (input and matte), the popup at 1 ("Matte Alpha") and the checkbox at 0.
struct EffectInstance {
    EffectInstance();
    EffectInstance(const EffectInstance& other);
    EffectInstance& operator=(const EffectInstance& other);

    zq::HostContext context{};
    zq::EffectResponse response{};
    std::array<zq::ParamRecord, zq::kParamCount> params{};  // the host's current values
    std::array<zq::ParamRecord*, zq::kParamCount> paramList{};
    // What FetchParam answers for the matte: its record (with a null data pointer for a layer
    // without image), or a fetch error when `matteFetchError` is non-zero.
    std::int32_t matteFetchError = 0;

    void SetInput(const zq::ImageBuffer& image);
    void SetMatte(const zq::ImageBuffer& image);  // a null data pointer means "no image"
    void SetMethod(std::int32_t value);
    void SetReverse(std::int32_t value);
    void SetTime(std::int32_t currentTime, std::int32_t timeStep, std::int32_t timeScale);

    // The host's bookkeeping: which global handle this instance's context last received.
    std::uint64_t globalHandleGeneration = 0;

private:
    void PointAtSelf(const EffectInstance& source);
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A new instance whose context points at this host's tables. Each call refreshes the tables
    // and broker from the current plans, so plans set after NewInstance still apply.
    EffectInstance NewInstance();

    // Calls `entry` with the instance's records and `output`, with this host current on the
    // calling thread. After a global setup that answers 0 the host keeps the handle the effect
    // put into the response and hands it to every instance's context on its next call (and to
    // instances made later), as the host application does; global teardown ends it. The host
    // writes an instance's handle only when its own has changed since that instance last got it,
    // so a test may change the field between calls.
    std::int32_t Call(EffectMainFn entry, std::int32_t selector, EffectInstance& instance, zq::ImageBuffer* output);

    // Makes this host current on the calling thread for `instance`, with the instance's tables
    // refreshed and Rastra's hooks installed, until the scope ends: for calling an effect's own
    // functions directly, as EffectMain would. Host::Call opens one itself.
    class Scope {
    public:
        Scope(Host& host, EffectInstance& instance);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        struct Saved;
        Saved* saved_;
    };

    // Refreshes the instance's context from the current plans: tables, broker, effect reference,
    // and the global handle when the host's has changed since the instance last received it.
    void Prepare(EffectInstance& instance);

    void Plan(Service service, ServicePlan plan);
    void Plan(Service service, Behaviour behaviour, std::int32_t error = 1);
    // Makes LookupString answer `index` with `text`, or with null when `text` is nullopt, for
    // every table. Without an override an index answers its key's default text, and an index
    // the table does not have (or an unknown table) an empty text.
    void OverrideString(std::int32_t index, std::optional<std::string> text);
    // Makes AddParam fail with `error` for the `n`-th declaration from now (1-based).
    void FailAddParam(int n, std::int32_t error);

    // Call recording, in order; imaging-library calls included.
    std::vector<RecordedCall> Calls() const;
    std::vector<std::string> CallNames() const;
    void ClearCalls();
    void SetRecording(bool on);  // off for long runs; counters below still work

    // What the effect has declared and holds. A release of a parameter not held counts as well, so
    // an unbalanced release shows as a negative number of parameters; for suites, each suite
    // acquired or released too often adds its excess, so one cannot cancel another.
    std::vector<zq::PixelFormatCode> DeclaredPixelFormats() const;
    std::vector<zq::ParamRecord> DeclaredParams() const;
    std::vector<std::string> DeclaredChoices() const;  // copies of each popup's choices text
    std::int64_t OutstandingHandles() const;
    std::int64_t OutstandingStringTables() const;
    std::int64_t OutstandingSuites() const;
    std::int64_t OutstandingParams() const;  // fetched and not released
    std::int64_t OutstandingTransientBlocks() const;

    // Implementation detail: the host current on the calling thread, or null.
    static Host* Current();

private:
    struct State;
    State* state_;
};

}  // namespace ostrel
