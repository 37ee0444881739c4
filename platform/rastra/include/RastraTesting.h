// Observation and control of Rastra for hosts and tests: per-thread hooks that see every call
// and can refuse a transient allocation, and a process-wide count of blocks outstanding.
#pragma once

#include <cstdint>

#include "Rastra.h"

extern "C" {

struct RastraHooks {
    void* context;
    // Called at the start of every RA_Convert on the thread, with its arguments.
    void (*onConvert)(void* context, const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat, void* dst,
                      std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width, std::int32_t height,
                      std::int32_t quality);
    // Asked before a transient allocation; returning false makes it hand out nothing (null).
    // May be null: every allocation is attempted.
    bool (*allowAllocation)(void* context, std::uint64_t size);
    // Called after an allocation with what it handed out (all null when nothing).
    void (*onAllocate)(void* context, std::uint64_t size, void* data, void* block, void* blockInfo);
    // Called at the start of every RA_FreeTransientMemoryBlock.
    void (*onFree)(void* context, void* block, void* blockInfo);
};

// Installs `hooks` for calls made on the calling thread (null removes them). The structure must
// outlive its installation. Returns the hooks installed before.
RASTRA_API const RastraHooks* RA_SetThreadHooks(const RastraHooks* hooks);

// Transient blocks handed out and not yet freed, over all threads.
RASTRA_API std::int64_t RA_OutstandingTransientBlocks(void);
}
