// The host stand-in's shared state and the thread binding through which its services, which carry
// no table argument, find it. Private to the ostrel library.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "ostrel/host.h"

namespace ostrel::detail {

// The function tables one generation of plans produces. Tables are never changed once built, so
// an instance that another thread is calling with keeps valid tables when plans change.
struct Tables {
    zq::HostCallbacks callbacks{};
    zq::HostUtilities utilities{};
    zq::SuiteBroker broker{};
    zq::PixelFormatSuite pixelFormats{};
    zq::UtilitySuite utility{};
    bool utilitiesPresent = true;
    bool brokerPresent = true;
};

struct PlanState {
    ServicePlan plan;
    std::int64_t calls = 0;  // calls since the plan was set
};

// What one call of a service is to do, decided from its plan.
struct Decision {
    Behaviour behaviour = Behaviour::Normal;
    std::int32_t error = 0;
    bool normal() const { return behaviour == Behaviour::Normal; }
};

// A registered string table: the default text of every entry, by index.
struct StringTableCopy {
    std::string name;
    std::vector<std::string> texts;
};

// A memory block handed out by NewHandle. The handle is the address of `block`.
struct HandleBlock {
    void* block = nullptr;
    std::vector<std::uint8_t> bytes;
};

struct HostState {
    mutable std::mutex mutex;

    std::map<Service, PlanState> plans;
    std::uint64_t planGeneration = 1;
    std::uint64_t tablesGeneration = 0;
    std::deque<Tables> tables;  // the newest at the back; older ones stay for instances in use

    // Also read without `mutex` by the imaging-library hooks, which run for every converted row:
    // a host that does not record must not make its rendering threads queue for the lock.
    std::atomic<bool> recording{true};
    std::vector<RecordedCall> calls;

    std::map<std::int32_t, std::optional<std::string>> stringOverrides;
    std::map<const void*, std::unique_ptr<StringTableCopy>> stringTables;
    std::map<const void*, std::unique_ptr<HandleBlock>> handles;
    std::map<std::string, std::int64_t> suitesHeld;
    // Each transient block handed out, with the data address that must come back with it: Rastra
    // frees a block only when both match, and so this count lets it go only then.
    std::map<const void*, const void*> transientBlocks;
    std::int64_t paramsHeld = 0;

    std::vector<zq::PixelFormatCode> declaredFormats;
    std::vector<zq::ParamRecord> declaredParams;
    std::vector<std::string> declaredChoices;

    // The global handle the effect returned at its last successful global setup, null after
    // teardown, and a count of its changes.
    zq::MemoryHandle globalHandle = nullptr;
    std::uint64_t globalHandleGeneration = 0;

    // Callers hold `mutex` for the following.
    Decision Decide(Service service);
    bool Absent(Service service) const;
    void Record(RecordedCall call);
    const Tables& CurrentTables();
};

// What the calling thread is bound to while a Host::Scope is open.
struct RastraHookChain;

struct Binding {
    Host* host = nullptr;
    HostState* state = nullptr;
    EffectInstance* instance = nullptr;
    // Set while the host itself calls Rastra (CopyImage converting), so that those calls are
    // neither recorded nor refused as the effect's own.
    bool insideHost = false;
    // The one chain of Rastra hooks that records and decides for this binding: a scope nested in
    // one of the same host shares it, and the hooks of an outer scope for the same host, left
    // installed under a scope of another host, stand aside, so each call counts once.
    RastraHookChain* observer = nullptr;
};

Binding& CurrentBinding();

// The service functions, one table of each kind, as the plans make them: a service planned
// Absent has a null entry.
Tables BuildTables(const std::map<Service, PlanState>& plans);
bool PlannedAbsent(const std::map<Service, PlanState>& plans, Service service);
template <typename Fn>
Fn Unless(const std::map<Service, PlanState>& plans, Service service, Fn function) {
    return PlannedAbsent(plans, service) ? nullptr : function;
}
// Defined with the string services and with the suites.
void FillStringCallbacks(zq::HostCallbacks& callbacks, const std::map<Service, PlanState>& plans);
void FillSuites(Tables& tables, const std::map<Service, PlanState>& plans);

// Rastra's hooks for the bound host, chained to hooks installed before.
RastraHookChain* InstallRastraHooks(HostState* state);
void RemoveRastraHooks(RastraHookChain* chain);

// Copies the bytes a pointer argument points at, for a recorded call.
std::vector<std::uint8_t> BytesAt(const void* address, std::size_t size);
std::int64_t Word(const void* address);

}  // namespace ostrel::detail
