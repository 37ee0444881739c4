// The host stand-in's own operations: instances, calls into the effect, plans and what it has
// seen. The services the effect calls back are in services.cpp, string_tables.cpp and suites.cpp.
#include "ostrel/host.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "host_state.h"

namespace ostrel {

using detail::Binding;
using detail::CurrentBinding;
using detail::HostState;

// ---- the host's format field ---------------------------------------------------------------------

void SetImageFormat(zq::ImageBuffer& image, zq::PixelFormatCode code) {
    // The field is reached by byte offset, so memcpy avoids any alignment or aliasing assumption
    // about the bytes at offset 44.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&image) + kImageFormatOffset, &code, sizeof code);
}

zq::PixelFormatCode ImageFormat(const zq::ImageBuffer& image) {
    zq::PixelFormatCode code = 0;
    std::memcpy(&code, reinterpret_cast<const std::uint8_t*>(&image) + kImageFormatOffset, sizeof code);
    return code;
}

// ---- instances -----------------------------------------------------------------------------------

namespace {

constexpr std::int32_t kMatteAlpha = 1;

// Sets only the id and type. The rest keeps the zeroes of the value-initialised array, which is
// what makes a layer start without image and the checkbox start at 0.
void DeclareHostParam(zq::ParamRecord& record, std::int32_t index, std::int32_t type) {
    record.id = index;
    record.type = type;
}

}  // namespace

EffectInstance::EffectInstance() {
    DeclareHostParam(params[zq::kParamInput], zq::kParamInput, zq::kParamTypeLayer);
    DeclareHostParam(params[zq::kParamMatte], zq::kParamMatte, zq::kParamTypeLayer);
    DeclareHostParam(params[zq::kParamMethod], zq::kParamMethod, zq::kParamTypePopup);
    DeclareHostParam(params[zq::kParamReverse], zq::kParamReverse, zq::kParamTypeCheckbox);
    params[zq::kParamMethod].value.popup.value = kMatteAlpha;
    // The entry point receives paramList, not params, so later changes through the setters reach
    // the effect without rebuilding this list.
    for (std::size_t i = 0; i < params.size(); ++i) {
        paramList[i] = &params[i];
    }
    context.effectRef = this;
}

EffectInstance::EffectInstance(const EffectInstance& other)
    : context(other.context),
      response(other.response),
      params(other.params),
      paramList(other.paramList),
      matteFetchError(other.matteFetchError),
      globalHandleGeneration(other.globalHandleGeneration) {
    // The member-wise copy above still holds addresses inside `other`, which would dangle once
    // `other` is gone.
    PointAtSelf(other);
}

EffectInstance& EffectInstance::operator=(const EffectInstance& other) {
    if (this != &other) {
        context = other.context;
        response = other.response;
        params = other.params;
        paramList = other.paramList;
        matteFetchError = other.matteFetchError;
        globalHandleGeneration = other.globalHandleGeneration;
        PointAtSelf(other);
    }
    return *this;
}

// What pointed into `source` points into this copy; entries a caller aimed elsewhere stay.
void EffectInstance::PointAtSelf(const EffectInstance& source) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        // The test looks at the source's pointers, since only they tell whether an entry was
        // self-referential. If source.paramList[2] is &source.params[2], the copy gets &params[2];
        // a pointer to some outside record is kept as copied.
        if (source.paramList[i] == &source.params[i]) {
            paramList[i] = &params[i];
        }
    }
    if (source.context.effectRef == &source) {
        context.effectRef = this;
    }
}

void EffectInstance::SetInput(const zq::ImageBuffer& image) { params[zq::kParamInput].value.layer = image; }
void EffectInstance::SetMatte(const zq::ImageBuffer& image) { params[zq::kParamMatte].value.layer = image; }
void EffectInstance::SetMethod(std::int32_t value) { params[zq::kParamMethod].value.popup.value = value; }
void EffectInstance::SetReverse(std::int32_t value) { params[zq::kParamReverse].value.checkbox.value = value; }

void EffectInstance::SetTime(std::int32_t currentTime, std::int32_t timeStep, std::int32_t timeScale) {
    context.currentTime = currentTime;
    context.timeStep = timeStep;
    context.timeScale = timeScale;
}

// ---- the host ------------------------------------------------------------------------------------

struct Host::State : HostState {};

Host::Host() : state_(new State) {}

// The tables that instances point at live inside the state, so no instance may be called with them
// once its host is destroyed.
Host::~Host() { delete state_; }

EffectInstance Host::NewInstance() {
    EffectInstance instance;
    // A new instance starts at handle generation 0. If a global setup has already moved the host
    // to 1, Prepare hands over the current handle here. Should the return copy the object, the
    // copy constructor re-aims its effect reference.
    Prepare(instance);
    return instance;
}

void Host::Prepare(EffectInstance& instance) {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // The reference and the pointers taken from it outlive the lock: CurrentTables only appends to
    // a deque, which leaves existing elements in place.
    const detail::Tables& tables = state_->CurrentTables();
    instance.context.callbacks = tables.callbacks;
    instance.context.utilities = tables.utilitiesPresent ? &tables.utilities : nullptr;
    instance.context.suiteBroker = tables.brokerPresent ? &tables.broker : nullptr;
    instance.context.effectRef = &instance;
    // Comparing generations rather than handles lets a caller replace the handle in the context by
    // hand and have it survive until the host's own handle changes.
    if (instance.globalHandleGeneration != state_->globalHandleGeneration) {
        instance.context.globalHandle = state_->globalHandle;
        instance.globalHandleGeneration = state_->globalHandleGeneration;
    }
}

struct Host::Scope::Saved {
    Binding previous;
    detail::RastraHookChain* hooks = nullptr;
};

Host::Scope::Scope(Host& host, EffectInstance& instance) {
    // Prepare takes and drops the state mutex itself, so the caller must not hold it when opening
    // a scope.
    host.Prepare(instance);
    // The unique_ptr owns the record until release() at the end, so an exception while installing
    // hooks frees it and leaves the thread's binding as it was.
    auto saved = std::make_unique<Saved>();
    Binding& binding = CurrentBinding();
    // Inside a scope of the same host its hooks go on serving; a second chain would count twice.
    const bool nested = binding.state == host.state_;
    saved->hooks = nested ? nullptr : detail::InstallRastraHooks(host.state_);
    // `binding` refers to the thread's live slot, so the old value has to be saved before the next
    // line overwrites it.
    saved->previous = binding;
    binding = Binding{&host, host.state_, &instance, false, nested ? binding.observer : saved->hooks};
    saved_ = saved.release();
}

Host::Scope::~Scope() {
    // A nested scope has no chain of its own and leaves the outer one installed. Scopes must close
    // on the thread that opened them, innermost first, because each puts back the binding it
    // found.
    if (saved_->hooks != nullptr) detail::RemoveRastraHooks(saved_->hooks);
    CurrentBinding() = saved_->previous;
    delete saved_;
}

std::int32_t Host::Call(EffectMainFn entry, std::int32_t selector, EffectInstance& instance, zq::ImageBuffer* output) {
    if (entry == nullptr) {
        throw std::invalid_argument("Host::Call: no entry point");
    }
    std::int32_t result = 0;
    {
        // The inner block closes the scope before the mutex is locked below. The mutex is not held
        // while the effect runs: it is not recursive, so a callback locking it on this thread
        // would deadlock.
        const Scope scope(*this, instance);
        result = entry(selector, &instance.context, &instance.response, instance.paramList.data(), output);
    }
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // A successful global setup hands the host the handle it passes from now on; teardown ends it.
    const bool setUp = selector == zq::kCmdGlobalSetup && result == 0;
    const bool tornDown = selector == zq::kCmdGlobalTeardown;
    // Teardown drops the handle whatever the effect answered, while a failed setup leaves the
    // previous one in force.
    const zq::MemoryHandle next = setUp ? instance.response.globalHandle : nullptr;
    // With the host at null and generation 0, a setup answering handle H stores H and moves to
    // generation 1. Other instances still at 0 receive H at their next Prepare. Storing an equal
    // handle again changes nothing and bumps nothing.
    if ((setUp || tornDown) && state_->globalHandle != next) {
        state_->globalHandle = next;
        ++state_->globalHandleGeneration;
    }
    // The calling instance holds what the effect itself left in its context.
    instance.globalHandleGeneration = state_->globalHandleGeneration;
    return result;
}

void Host::Plan(Service service, ServicePlan plan) {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Replacing the whole entry restarts the call count at 0, so "n-th call" is counted from this
    // plan. The new generation makes the next CurrentTables call build fresh tables.
    state_->plans[service] = detail::PlanState{plan, 0};
    ++state_->planGeneration;
}

void Host::Plan(Service service, Behaviour behaviour, std::int32_t error) {
    ServicePlan plan;
    plan.behaviour = behaviour;
    plan.error = error;
    // firstFailingCall stays 0, so the behaviour applies to every call. The lock is left to the
    // overload, as taking it here too would deadlock.
    Plan(service, plan);
}

void Host::OverrideString(std::int32_t index, std::optional<std::string> text) {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // A stored nullopt is an override in its own right and differs from having no entry for the
    // index.
    state_->stringOverrides[index] = std::move(text);
}

void Host::FailAddParam(int n, std::int32_t error) {
    ServicePlan plan;
    plan.behaviour = Behaviour::Fail;
    plan.error = error;
    plan.firstFailingCall = n;
    // With n = 3 the third AddParam call fails and the fourth succeeds again. An n of 0 or less
    // makes every call fail. Any earlier AddParam plan is replaced.
    plan.every = 0;
    Plan(Service::AddParam, plan);
}

std::vector<RecordedCall> Host::Calls() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy made under the lock, so the caller can read it while other threads go on
    // recording.
    return state_->calls;
}

std::vector<std::string> Host::CallNames() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> names;
    names.reserve(state_->calls.size());
    for (const RecordedCall& call : state_->calls) {
        names.push_back(call.name);
    }
    return names;
}

void Host::ClearCalls() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.clear();
}

void Host::SetRecording(bool on) {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // The store is atomic because the imaging hooks read the flag without taking this mutex.
    state_->recording.store(on);
}

std::vector<zq::PixelFormatCode> Host::DeclaredPixelFormats() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->declaredFormats;
}

std::vector<zq::ParamRecord> Host::DeclaredParams() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->declaredParams;
}

std::vector<std::string> Host::DeclaredChoices() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->declaredChoices;
}

std::int64_t Host::OutstandingHandles() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<std::int64_t>(state_->handles.size());
}

std::int64_t Host::OutstandingStringTables() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<std::int64_t>(state_->stringTables.size());
}

std::int64_t Host::OutstandingSuites() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    std::int64_t held = 0;
    // Each suite's imbalance counts, either way: a suite released too often must not hide
    // another that is still held.
    for (const auto& [name, count] : state_->suitesHeld) {
        // One suite held once (+1) and another released once too often (-1) give 2, where a plain
        // sum would give 0.
        held += count < 0 ? -count : count;
    }
    return held;
}

std::int64_t Host::OutstandingParams() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Returned with its sign: a negative value means more releases than fetches.
    return state_->paramsHeld;
}

std::int64_t Host::OutstandingTransientBlocks() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<std::int64_t>(state_->transientBlocks.size());
}

Host* Host::Current() { return CurrentBinding().host; }

// ---- shared state --------------------------------------------------------------------------------

namespace detail {

Binding& CurrentBinding() {
    // Each thread starts with its own empty binding, so host and state are null until a scope
    // opens there. Returning a reference lets Scope swap the value in place.
    thread_local Binding binding;
    return binding;
}

// A plan fails the calls it names: all of them when firstFailingCall is 0, else the n-th from
// the plan on and every `every`-th after it (only the n-th when `every` is 0).
Decision HostState::Decide(Service service) {
    const auto found = plans.find(service);
    if (found == plans.end()) {
        return {};
    }
    PlanState& state = found->second;
    const ServicePlan& plan = state.plan;
    // Counted before the behaviour is looked at, and only for services that have a plan. The first
    // call after planning is number 1.
    const std::int64_t call = ++state.calls;
    // Absence is not a per-call decision: it is expressed by null table entries or asked for
    // through Absent(), and the firstFailingCall range does not apply to it.
    if (plan.behaviour == Behaviour::Normal || plan.behaviour == Behaviour::Absent) {
        return {};
    }
    bool failing = plan.firstFailingCall <= 0;
    if (!failing && call >= plan.firstFailingCall) {
        const std::int64_t since = call - plan.firstFailingCall;
        // With firstFailingCall 3 and every 2, calls 3, 5 and 7 fail: call 5 gives since 2 and 2 %
        // 2 is 0, while call 4 gives 1 and is served. Testing `every` first also avoids a
        // remainder by zero.
        failing = plan.every > 0 ? since % plan.every == 0 : since == 0;
    }
    return failing ? Decision{plan.behaviour, plan.error} : Decision{};
}

bool HostState::Absent(Service service) const { return PlannedAbsent(plans, service); }

void HostState::Record(RecordedCall call) {
    if (recording.load()) {
        calls.push_back(std::move(call));
    }
}

const Tables& HostState::CurrentTables() {
    // The generations start at 1 and 0, so the first call builds. Several plans set between two
    // calls cost one rebuild, made from the latest plans.
    if (tablesGeneration != planGeneration || tables.empty()) {
        tables.push_back(BuildTables(plans));
        tablesGeneration = planGeneration;
    }
    return tables.back();
}

std::vector<std::uint8_t> BytesAt(const void* address, std::size_t size) {
    // A null argument is recorded as an empty snapshot; otherwise `size` bytes must be readable at
    // the address.
    if (address == nullptr) {
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// Going through uintptr_t keeps the full address; one with its top bit set shows as a negative
// number on 64-bit platforms.
std::int64_t Word(const void* address) { return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(address)); }

}  // namespace detail
}  // namespace ostrel
