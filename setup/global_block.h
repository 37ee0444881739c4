// The GlobalBlock: the effect's only state between calls, one word holding the string-table
// handle, in an 8-byte block of host memory. The effect holds the block only by its handle and
// reaches the word through it on every use; it never keeps the block's address across calls.
#pragma once

#include "host/host_tables.h"

namespace zq {

struct GlobalBlock {
    StringTableHandle stringTable;  // 0: the handle RegisterStringTable gave
};
static_assert(sizeof(GlobalBlock) == 8);

// The block behind `handle`, or null when the handle or the block's address is null.
inline GlobalBlock* BlockOf(MemoryHandle handle) {
    return handle != nullptr ? static_cast<GlobalBlock*>(*handle) : nullptr;
}

}  // namespace zq
