// How every service of the host stand-in runs: with the host bound to the calling thread, its lock
// held, the call recorded, and the plan's decision for this call in hand. Exceptions never reach
// the effect: a service left by one answers its failure value.
#pragma once

#include <mutex>
#include <utility>

#include "host_state.h"

namespace ostrel::detail {

// The calling thread's host and instance while a service runs, with the host's lock held.
struct Served {
    HostState& state;
    Binding& binding;
    Decision decision;
};

// Runs `body(served)` for `service`, after recording the call `makeCall()` builds. Without a bound
// host, or when anything throws, answers `failure`.
template <typename Result, typename MakeCall, typename Body>
Result Serve(Service service, Result failure, MakeCall makeCall, Body body) noexcept {
    Binding& binding = CurrentBinding();
    if (binding.state == nullptr) {
        return failure;
    }
    try {
        RecordedCall call = makeCall();
        const std::lock_guard<std::mutex> lock(binding.state->mutex);
        binding.state->Record(std::move(call));
        Served served{*binding.state, binding, binding.state->Decide(service)};
        return body(served);
    } catch (...) {
        return failure;
    }
}

// True when `ref` is the effect reference of the instance the thread is calling with.
inline bool NamesCallingInstance(const Binding& binding, const void* ref) {
    return binding.instance != nullptr && ref == binding.instance;
}

}  // namespace ostrel::detail
