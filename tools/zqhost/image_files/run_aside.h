// Work started on a thread of its own, whose result is asked for later.
#pragma once

#include <future>
#include <system_error>

namespace zqhost {

// Runs `work` on a thread of its own; when no thread is to be had, on the caller's thread once its
// result is asked for. The future gives what `work` returned or threw.
template <typename Work>
auto RunAside(Work work) {
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, work);
    }
}

}  // namespace zqhost
