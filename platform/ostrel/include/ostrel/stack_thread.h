// Runs work on a thread with a stack of a given size. Render calls need up to about 1 MiB of stack
// for their scratch rows, more than some platforms give a thread by default, so every host here
// renders on threads created with at least kRenderStackBytes.
#pragma once

#include <cstddef>
#include <functional>

namespace ostrel {

constexpr std::size_t kRenderStackBytes = 8u << 20;

// Runs `work` on a new thread with `stackBytes` of stack and waits for it. An exception thrown by
// `work` is rethrown on the calling thread.
void RunWithStack(const std::function<void()>& work, std::size_t stackBytes = kRenderStackBytes);

}  // namespace ostrel
