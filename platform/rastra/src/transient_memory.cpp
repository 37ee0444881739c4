// Transient memory blocks: at least the size asked for, aligned to 64 bytes, from the C heap.
//
// Each allocation is over-allocated by the alignment and a header; the header sits just before the
// aligned data and holds what the release needs. The two values handed back are the header's
// address (`block`) and the data address (`blockInfo`); the release checks that they belong
// together before it frees anything.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "Rastra.h"
#include "RastraTesting.h"
#include "thread_hooks.h"

namespace rastra {
namespace {

constexpr std::size_t kBlockAlignment = 64;
constexpr std::uint64_t kHeaderTag = 0x5241'5472'616E'7369ull;  // "RATransi"

struct BlockHeader {
    std::uint64_t tag;
    void* allocation;  // what malloc returned
    void* data;        // the aligned block handed out
    std::uint64_t size;
};
static_assert(sizeof(BlockHeader) <= kBlockAlignment);

constexpr std::uint64_t kOverhead = kBlockAlignment - 1 + sizeof(BlockHeader);

std::atomic<std::int64_t> outstandingBlocks{0};

bool AllocationAllowed(const RastraHooks* hooks, std::uint64_t size) {
    return hooks == nullptr || hooks->allowAllocation == nullptr || hooks->allowAllocation(hooks->context, size);
}

// The header of a new block of `size` bytes, or null when the heap has none.
BlockHeader* NewBlock(std::uint64_t size) {
    if (size == 0 || size > std::numeric_limits<std::size_t>::max() - kOverhead) {
        return nullptr;
    }
    void* allocation = std::malloc(static_cast<std::size_t>(size + kOverhead));
    if (allocation == nullptr) {
        return nullptr;
    }
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(allocation) + sizeof(BlockHeader);
    const std::uintptr_t aligned = (start + kBlockAlignment - 1) & ~static_cast<std::uintptr_t>(kBlockAlignment - 1);
    auto* header = reinterpret_cast<BlockHeader*>(aligned - sizeof(BlockHeader));
    *header = BlockHeader{kHeaderTag, allocation, reinterpret_cast<void*>(aligned), size};
    return header;
}

}  // namespace
}  // namespace rastra

extern "C" void* RA_AllocateTransientMemoryBlock(std::uint64_t size, void** block, void** blockInfo) {
    using namespace rastra;
    const RastraHooks* hooks = CurrentThreadHooks();
    BlockHeader* header = nullptr;
    if (block != nullptr && blockInfo != nullptr && AllocationAllowed(hooks, size)) {
        header = NewBlock(size);
    }
    void* data = header != nullptr ? header->data : nullptr;
    if (block != nullptr) {
        *block = header;
    }
    if (blockInfo != nullptr) {
        *blockInfo = data;
    }
    if (header != nullptr) {
        outstandingBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    if (hooks != nullptr && hooks->onAllocate != nullptr) {
        hooks->onAllocate(hooks->context, size, data, header, data);
    }
    return data;
}

extern "C" std::int32_t RA_FreeTransientMemoryBlock(void* block, void* blockInfo) {
    using namespace rastra;
    const RastraHooks* hooks = CurrentThreadHooks();
    if (hooks != nullptr && hooks->onFree != nullptr) {
        hooks->onFree(hooks->context, block, blockInfo);
    }
    auto* header = static_cast<BlockHeader*>(block);
    if (header == nullptr || header->tag != kHeaderTag || header->data != blockInfo) {
        return -1;
    }
    header->tag = 0;
    std::free(header->allocation);
    outstandingBlocks.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

extern "C" std::int64_t RA_OutstandingTransientBlocks(void) {
    return rastra::outstandingBlocks.load(std::memory_order_relaxed);
}
