#include "Rastra.h"
#include "RastraTesting.h"

extern "C" void* RA_AllocateTransientMemoryBlock(std::uint64_t, void** block, void** blockInfo) {
    *block = nullptr;
    *blockInfo = nullptr;
    return nullptr;
}
extern "C" std::int32_t RA_FreeTransientMemoryBlock(void*, void*) { return -1; }
extern "C" const RastraHooks* RA_SetThreadHooks(const RastraHooks*) { return nullptr; }
extern "C" std::int64_t RA_OutstandingTransientBlocks(void) { return 0; }
