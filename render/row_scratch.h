// One scratch row of working pixels for the length of one kernel call: in memory the caller
// supplies (a reservation in the kernel's own stack frame), or in a transient block from Rastra,
// given back when the row goes out of scope, also when an exception passes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/working_pixel.h"

namespace zq {

// Rows of up to this many bytes (16,384 working pixels) live in the kernel's stack frame; larger
// rows come from the host's transient memory.
constexpr std::int32_t kStackRowLimitBytes = 262'144;
// A stack reservation for a row of n bytes: n + 15 rounded up to 16, so that a 16-byte aligned
// start with n bytes after it always fits. For rows of whole working pixels this is n + 16.
constexpr std::int64_t StackRowReservation(std::int32_t bytes) {
    return (static_cast<std::int64_t>(bytes) + 15 + 15) / 16 * 16;
}
static_assert(StackRowReservation(kStackRowLimitBytes) == 262'160);

constexpr bool RowBelongsOnStack(std::int32_t bytes) { return bytes > 0 && bytes <= kStackRowLimitBytes; }

// The first 16-byte boundary at or after `reservation`.
inline void* AlignStackRow(void* reservation) {
    const auto address = reinterpret_cast<std::uintptr_t>(reservation);
    return reinterpret_cast<void*>((address + 15) & ~static_cast<std::uintptr_t>(15));
}

// Stack memory for a scratch row of `bytes` bytes (a signed 32-bit size), or null when the row is
// empty or too large for the stack. A macro because the reservation must be made in the frame of
// the function that uses the row and last until that function returns; expand it in a statement
// of its own, never inside a call's argument list.
#define ZQ_STACK_ROW_MEMORY(bytes)                                                                           \
    (::zq::RowBelongsOnStack(bytes)                                                                          \
         ? ::zq::AlignStackRow(__builtin_alloca(static_cast<std::size_t>(::zq::StackRowReservation(bytes)))) \
         : nullptr)

class RowScratch {
public:
    // With `memory` supplied the row is that memory and no host function is called. Otherwise a
    // row of `bytes` > 0 bytes is taken from RA_AllocateTransientMemoryBlock; its address may be
    // null when the host has none to give. A size of 0 (or a meaningless negative one) leaves the
    // row empty.
    RowScratch(void* memory, std::int64_t bytes);
    // Gives a host block back through RA_FreeTransientMemoryBlock; a row without one needs nothing.
    ~RowScratch();

    RowScratch(const RowScratch&) = delete;
    RowScratch& operator=(const RowScratch&) = delete;

    WorkingPixel* pixels() const { return static_cast<WorkingPixel*>(data_); }
    void* block() const { return block_; }
    void* blockInfo() const { return blockInfo_; }
    // False when the row should hold memory and the host handed out none.
    bool Usable(std::int64_t bytes) const { return bytes <= 0 || data_ != nullptr; }

private:
    // The field order is the record's: the host block, the row's address, the host's block info.
    void* block_ = nullptr;
    void* data_ = nullptr;
    void* blockInfo_ = nullptr;
};

}  // namespace zq
