// Transient memory blocks: at least the size asked for, aligned to 64 bytes, from the C heap.
//
// Each allocation is over-allocated by the alignment and a header; the header sits just before the
// aligned data and holds what the release needs. The two values handed back are the header's
// address (`block`) and the data address (`blockInfo`). Every block handed out is registered, and
// a release frees only a registered block whose data address matches: a second release of the
// same block, or values that never came from here, free nothing and touch no memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_set>

#include "Rastra.h"
#include "RastraTesting.h"
#include "thread_hooks.h"

namespace rastra {
namespace {

constexpr std::size_t kBlockAlignment = 64;

struct BlockHeader {
    void* allocation;  // what malloc returned
    void* data;        // the aligned block handed out
    std::uint64_t size;
};
static_assert(sizeof(BlockHeader) <= kBlockAlignment);

constexpr std::uint64_t kOverhead = kBlockAlignment - 1 + sizeof(BlockHeader);

// The blocks handed out and not yet freed, over all threads.
class BlockRegistry {
public:
    // False when the block could not be registered (no memory for the entry).
    bool Add(const BlockHeader* header) {
        const std::lock_guard<std::mutex> lock(mutex_);
        try {
            return blocks_.insert(header).second;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // Removes the block and returns true when it is registered and `data` is its data address.
    bool Remove(const BlockHeader* header, const void* data) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = blocks_.find(header);
        if (found == blocks_.end() || (*found)->data != data) {
            return false;
        }
        blocks_.erase(found);
        return true;
    }
    std::int64_t Count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::int64_t>(blocks_.size());
    }

private:
    std::mutex mutex_;
    std::unordered_set<const BlockHeader*> blocks_;
};

// Never destroyed, so that blocks released while the process exits still find it.
BlockRegistry& Registry() {
    static BlockRegistry* const registry = new BlockRegistry;
    return *registry;
}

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
    *header = BlockHeader{allocation, reinterpret_cast<void*>(aligned), size};
    if (!Registry().Add(header)) {
        std::free(allocation);
        return nullptr;
    }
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
    const auto* header = static_cast<const BlockHeader*>(block);
    if (header == nullptr || !Registry().Remove(header, blockInfo)) {
        return -1;
    }
    std::free(header->allocation);
    return 0;
}

extern "C" std::int64_t RA_OutstandingTransientBlocks(void) { return rastra::Registry().Count(); }
