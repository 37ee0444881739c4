// The host's suite broker with the two suites it offers, and the hooks through which it sees and
// steers the effect's calls into Rastra.
#include <cstring>
#include <initializer_list>
#include <string>

#include "RastraTesting.h"
#include "serve.h"

namespace ostrel::detail {
namespace {

using zq::HostError;

// ---- "PF Pixel Format Suite" ---------------------------------------------------------------------

HostError RegisterPixelFormat(zq::EffectRef ref, std::uint32_t code) {
    return Serve(
        Service::RegisterPixelFormat, kHostErrBadArgument,
        [&] {
            return RecordedCall{"RegisterPixelFormat", {Word(ref), code}, {}, {}};
        },
        [&](Served& served) -> HostError {
            // The planned outcomes come before the argument check, so they apply even to a bad
            // ref, and neither one touches the declared formats.
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            if (!NamesCallingInstance(served.binding, ref)) return kHostErrBadArgument;
            // Codes are kept in call order, duplicates included, and are not checked against the
            // known formats.
            served.state.declaredFormats.push_back(code);
            return 0;
        });
}

HostError ResetPixelFormats(zq::EffectRef ref) {
    return Serve(
        Service::ResetPixelFormats, kHostErrBadArgument,
        [&] {
            return RecordedCall{"ResetPixelFormats", {Word(ref)}, {}, {}};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            // Reports success but keeps the formats declared so far, so the result alone does not
            // tell the effect that nothing was reset.
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            if (!NamesCallingInstance(served.binding, ref)) return kHostErrBadArgument;
            served.state.declaredFormats.clear();
            return 0;
        });
}

// Answers the code the host keeps in the image's format field; an image whose field is empty is
// one the host does not know, and the caller's preset stays.
HostError QueryPixelFormat(const zq::ImageBuffer* image, std::uint32_t* code) {
    return Serve(
        Service::QueryPixelFormat, kHostErrBadArgument,
        [&] {
            return RecordedCall{"QueryPixelFormat", {Word(image), Word(code)}, {}, BytesAt(code, sizeof *code)};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            // Success with the code unwritten: the caller reads back its own preset.
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            if (image == nullptr || code == nullptr) return kHostErrBadArgument;
            const zq::PixelFormatCode format = ImageFormat(*image);
            if (format == 0) return kHostErrUnavailable;
            *code = format;
            return 0;
        });
}

// ---- "PF Utility Suite" --------------------------------------------------------------------------

HostError UtilityEntry12(zq::EffectRef ref) {
    return Serve(
        Service::UtilityEntry12, kHostErrBadArgument,
        [&] {
            return RecordedCall{"UtilityEntry12", {Word(ref)}, {}, {}};
        },
        [&](Served& served) -> HostError {
            // Only Fail is singled out here; every other behaviour, ReturnNull included, goes on
            // to the check of the ref.
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            return NamesCallingInstance(served.binding, ref) ? 0 : kHostErrBadArgument;
        });
}

// ---- the broker ----------------------------------------------------------------------------------

struct OfferedSuite {
    const char* name;
    std::int32_t version;
    // The key of this suite's own plan, separate from the plan for the AcquireSuite call.
    Service service;
};

// A new suite needs a row here and also a case in SuiteTable, which takes every service other than
// PixelFormatSuite for the utility suite.
constexpr OfferedSuite kOfferedSuites[] = {
    {zq::kPixelFormatSuiteName, zq::kPixelFormatSuiteVersion, Service::PixelFormatSuite},
    {zq::kUtilitySuiteName, zq::kUtilitySuiteVersion, Service::UtilitySuite},
};

const OfferedSuite* FindSuite(const char* name, std::int32_t version) {
    if (name == nullptr) return nullptr;
    for (const OfferedSuite& suite : kOfferedSuites) {
        // The version must be equal, not merely high enough: a known name with another version
        // finds nothing.
        if (suite.version == version && std::strcmp(suite.name, name) == 0) return &suite;
    }
    return nullptr;
}

// The result points into the given tables rather than to a copy, so it is usable only as long as
// they live.
const void* SuiteTable(const Tables& tables, Service service) {
    return service == Service::PixelFormatSuite ? static_cast<const void*>(&tables.pixelFormats)
                                                : static_cast<const void*>(&tables.utility);
}

// Hands out an offered suite as its own plan says: absent leaves null in the slot, ReturnNull
// and Fail leave the slot as the caller had it.
HostError HandOut(Served& served, const OfferedSuite& suite, const void** slot) {
    if (served.state.Absent(suite.service)) {
        *slot = nullptr;
        return kHostErrUnavailable;
    }
    // This is the second plan an acquire passes: AcquireSuite has already applied the one for the
    // call itself, and this one can still refuse a single suite while the other is handed out.
    const Decision decision = served.state.Decide(suite.service);
    if (decision.behaviour == Behaviour::Fail) return decision.error;
    if (decision.behaviour == Behaviour::ReturnNull) return 0;
    *slot = SuiteTable(served.state.CurrentTables(), suite.service);
    // Counted only once a table is in the slot, so a refused or ReturnNull acquire needs no
    // release to balance it. Two acquires and one release of the same suite leave 1.
    ++served.state.suitesHeld[suite.name];
    return 0;
}

HostError AcquireSuite(const char* name, std::int32_t version, const void** slot) {
    return Serve(
        Service::AcquireSuite, kHostErrBadArgument,
        [&] {
            return RecordedCall{"AcquireSuite", {version, Word(slot)}, name != nullptr ? name : "", {}};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            if (slot == nullptr) return kHostErrBadArgument;
            const OfferedSuite* suite = FindSuite(name, version);
            // An unknown name or version clears the slot, unlike the planned outcomes above, which
            // leave it as it was. The null check on the slot has to come first because of this
            // write.
            if (suite == nullptr) {
                *slot = nullptr;
                return kHostErrUnavailable;
            }
            return HandOut(served, *suite, slot);
        });
}

// A release of a suite not held still counts, so that an unbalanced release shows as a negative
// number of suites outstanding.
HostError ReleaseSuite(const char* name, std::int32_t version) {
    return Serve(
        Service::ReleaseSuite, kHostErrBadArgument,
        [&] {
            return RecordedCall{"ReleaseSuite", {version}, name != nullptr ? name : "", {}};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            // Claims success without lowering the count, so the suite still shows as held.
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            const OfferedSuite* suite = FindSuite(name, version);
            // A name or version that is not offered changes no count, so only offered suites
            // appear among those held.
            if (suite == nullptr) return kHostErrUnavailable;
            --served.state.suitesHeld[suite->name];
            return 0;
        });
}

}  // namespace

void FillSuites(Tables& tables, const std::map<Service, PlanState>& plans) {
    tables.broker.acquireSuite = Unless(plans, Service::AcquireSuite, &AcquireSuite);
    tables.broker.releaseSuite = Unless(plans, Service::ReleaseSuite, &ReleaseSuite);
    // A missing broker is expressed by this flag alone; the broker's two entries above are filled
    // in regardless of it.
    tables.brokerPresent = !PlannedAbsent(plans, Service::SuiteBroker);
    tables.pixelFormats.registerPixelFormat = Unless(plans, Service::RegisterPixelFormat, &RegisterPixelFormat);
    tables.pixelFormats.resetPixelFormats = Unless(plans, Service::ResetPixelFormats, &ResetPixelFormats);
    tables.pixelFormats.queryPixelFormat = Unless(plans, Service::QueryPixelFormat, &QueryPixelFormat);
    tables.utility.entry12 = Unless(plans, Service::UtilityEntry12, &UtilityEntry12);
}

// ---- Rastra's hooks ------------------------------------------------------------------------------

struct RastraHookChain {
    HostState* state;
    // Rastra keeps the address of this member while it is installed, so the chain must neither
    // move nor be freed until RemoveRastraHooks has run.
    RastraHooks hooks;
    // The hooks that were installed on the thread before, or null. Each hook here calls them
    // first, and removal puts them back.
    const RastraHooks* previous;
};

namespace {

// Hooks see the effect's own calls only: not the host's conversions inside CopyImage, and not
// calls made on the thread while the binding is not this chain's.
HostState* Observing(void* context) {
    auto* chain = static_cast<RastraHookChain*>(context);
    const Binding& binding = CurrentBinding();
    // Null tells the hook to leave the call alone: nothing is recorded, planned or tracked for it.
    return binding.observer == chain && !binding.insideHost ? chain->state : nullptr;
}

// Records an imaging-library call; the arguments become a record only when the host records, as
// this runs for every converted row.
void RecordRastra(HostState* state, const char* name, std::initializer_list<std::int64_t> args) noexcept {
    // Tested before the lock and the vector, so a host that does not record pays for neither.
    if (!state->recording.load()) return;
    // Taking the lock and building the record can both throw, and in a noexcept function an
    // escaping exception would end the process.
    try {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->Record(RecordedCall{name, std::vector<std::int64_t>(args), {}, {}});
    } catch (...) {
        // Recording is best effort here: Rastra's call goes on either way.
    }
}

void OnConvert(void* context, const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat, void* dst,
               std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width, std::int32_t height,
               std::int32_t quality) {
    const auto* chain = static_cast<RastraHookChain*>(context);
    // The earlier hooks are called whether or not this chain is observing, so an outer observer
    // also sees the calls that Observing filters out.
    if (chain->previous != nullptr && chain->previous->onConvert != nullptr) {
        chain->previous->onConvert(chain->previous->context, src, srcRowBytes, srcFormat, dst, dstRowBytes, dstFormat,
                                   width, height, quality);
    }
    if (HostState* state = Observing(context)) {
        RecordRastra(state, "RA_Convert",
                     {Word(src), srcRowBytes, srcFormat, Word(dst), dstRowBytes, dstFormat, width, height, quality});
    }
}

bool AllowAllocation(void* context, std::uint64_t size) {
    const auto* chain = static_cast<RastraHookChain*>(context);
    const RastraHooks* previous = chain->previous;
    // A refusal by the earlier hooks is final and returns before Decide, so this host's plan is
    // not consulted for that allocation.
    if (previous != nullptr && previous->allowAllocation != nullptr &&
        !previous->allowAllocation(previous->context, size)) {
        return false;
    }
    HostState* state = Observing(context);
    if (state == nullptr) return true;
    const std::lock_guard<std::mutex> lock(state->mutex);
    // An absent service refuses without reaching Decide, and any decision other than normal
    // refuses too. The effect then gets null from Rastra, as if memory had run out.
    return !state->Absent(Service::TransientAllocate) && state->Decide(Service::TransientAllocate).normal();
}

void OnAllocate(void* context, std::uint64_t size, void* data, void* block, void* blockInfo) {
    const auto* chain = static_cast<RastraHookChain*>(context);
    if (chain->previous != nullptr && chain->previous->onAllocate != nullptr) {
        chain->previous->onAllocate(chain->previous->context, size, data, block, blockInfo);
    }
    HostState* state = Observing(context);
    if (state == nullptr) return;
    // RecordRastra takes and releases the state's mutex itself. It must be called before the lock
    // below, since a std::mutex cannot be locked twice by one thread.
    RecordRastra(state, "RA_AllocateTransientMemoryBlock",
                 {static_cast<std::int64_t>(size), Word(data), Word(block), Word(blockInfo)});
    // Rastra also reports allocations that handed out nothing. Those are recorded above, but with
    // a null block there is nothing to track.
    if (block != nullptr) {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->transientBlocks.emplace(block, blockInfo);
    }
}

void OnFree(void* context, void* block, void* blockInfo) {
    const auto* chain = static_cast<RastraHookChain*>(context);
    if (chain->previous != nullptr && chain->previous->onFree != nullptr) {
        chain->previous->onFree(chain->previous->context, block, blockInfo);
    }
    HostState* state = Observing(context);
    if (state == nullptr) return;
    RecordRastra(state, "RA_FreeTransientMemoryBlock", {Word(block), Word(blockInfo)});
    const std::lock_guard<std::mutex> lock(state->mutex);
    const auto held = state->transientBlocks.find(block);
    // This hook runs before Rastra has checked the two values, so it makes the comparison itself.
    // A mismatched pair frees nothing in Rastra, and the block accordingly stays listed as
    // outstanding.
    if (held != state->transientBlocks.end() && held->second == blockInfo) state->transientBlocks.erase(held);
}

}  // namespace

// Installs hooks for the calling thread only. The caller owns the returned chain and must hand it
// to RemoveRastraHooks on that same thread. Calls are observed only while the thread's binding
// names this chain as its observer.
RastraHookChain* InstallRastraHooks(HostState* state) {
    auto* chain = new RastraHookChain{state, {}, nullptr};
    // The context is the chain itself, which is why the chain is created first and its hooks are
    // filled in afterwards. They must be complete before the next line makes them live.
    chain->hooks = RastraHooks{chain, &OnConvert, &AllowAllocation, &OnAllocate, &OnFree};
    // Although the hooks are live before this assignment is done, none can run in between, as they
    // fire only for Rastra calls made on this thread.
    chain->previous = RA_SetThreadHooks(&chain->hooks);
    return chain;
}

// Nested chains must be removed in reverse order: with A installed and then B, removing B puts A's
// hooks back, and A can go next. The hooks are replaced before the delete, because Rastra still
// points into the chain until then.
void RemoveRastraHooks(RastraHookChain* chain) {
    RA_SetThreadHooks(chain->previous);
    delete chain;
}

}  // namespace ostrel::detail
