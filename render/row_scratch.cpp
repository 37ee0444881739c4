/*
 * Obtains and gives back one scratch row; block_ stays null for memory the caller supplied, which
 * is how the destructor knows not to free it.
 */
#include "render/row_scratch.h"

#include "Rastra.h"

namespace zq {

RowScratch::RowScratch(void* memory, std::int64_t bytes) {
    if (memory != nullptr) {
        data_ = memory;
        return;
    }
    if (bytes <= 0) {
        return;
    }
    data_ = RA_AllocateTransientMemoryBlock(static_cast<std::uint64_t>(bytes), &block_, &blockInfo_);
}

RowScratch::~RowScratch() {
    if (block_ == nullptr) {
        return;
    }
    RA_FreeTransientMemoryBlock(block_, blockInfo_);
    data_ = nullptr;
    block_ = nullptr;
}

}  // namespace zq
