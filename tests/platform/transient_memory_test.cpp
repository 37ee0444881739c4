// Transient memory blocks: size and alignment, the two values the release takes, the count of
// blocks outstanding, and the per-thread hooks that observe and refuse allocations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "Rastra.h"
#include "RastraTesting.h"

namespace {

// Drives the transient allocator through the pair of values it hands out, block and blockInfo,
// both of which the release needs. Allocate wraps one request and keeps the data address beside
// that pair. The first tests watch the outstanding count, taken relative to its value at the start
// because it is shared by all threads. The hook tests install callbacks for the current thread
// through a fixture, which record into an Observed and can refuse a request.
void* const kStale = reinterpret_cast<void*>(std::uintptr_t{0xBAD0BAD0});

struct Block {
    void* data = nullptr;
    // Both slots start at a recognisable non-null value, so a test can tell a slot that the
    // allocator cleared from one it left untouched.
    void* block = kStale;
    void* blockInfo = kStale;
};

Block Allocate(std::uint64_t size) {
    Block b;
    b.data = RA_AllocateTransientMemoryBlock(size, &b.block, &b.blockInfo);
    return b;
}

TEST(TransientMemory, BlocksAreAlignedWritableAndCounted) {
    const std::int64_t before = RA_OutstandingTransientBlocks();
    std::vector<Block> blocks;
    // 63, 64 and 65 straddle the 64-byte alignment, where rounding mistakes show; the last size is
    // 16 MiB.
    const std::uint64_t sizes[] = {1, 15, 63, 64, 65, 4096, 262160, 320000, 1u << 24};
    for (const std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const Block b = Allocate(size);
        ASSERT_NE(b.data, nullptr);
        EXPECT_NE(b.block, nullptr);
        EXPECT_NE(b.block, kStale);
        EXPECT_NE(b.blockInfo, kStale);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % 64, 0u);
        // Fills the whole requested size, not just the first byte, so a block shorter than asked
        // for is written past its end here, where a memory checker can notice.
        std::memset(b.data, 0xC3, static_cast<std::size_t>(size));
        blocks.push_back(b);
        EXPECT_EQ(RA_OutstandingTransientBlocks(), before + static_cast<std::int64_t>(blocks.size()));
    }
    // Blocks do not overlap: each still holds its own fill after the others were written.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // One byte is enough to tell the blocks apart, and the smallest block has no more than
        // that.
        std::memset(blocks[i].data, static_cast<int>(i), 1);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(*static_cast<unsigned char*>(blocks[i].data), static_cast<unsigned char>(i));
    }
    for (const Block& b : blocks) {
        EXPECT_EQ(0, RA_FreeTransientMemoryBlock(b.block, b.blockInfo));
    }
    EXPECT_EQ(RA_OutstandingTransientBlocks(), before);
}

TEST(TransientMemory, RequestsThatCannotBeMetHandOutNothing) {
    const std::int64_t before = RA_OutstandingTransientBlocks();
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    // The last two sizes are aimed at overflow when room for bookkeeping or alignment is added.
    // For example, kMost - 70 plus 128 wraps to 57, which would look like a small request that can
    // be met.
    const std::uint64_t sizes[] = {0, kMost, kMost - 70};
    for (const std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const Block b = Allocate(size);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.block, nullptr);
        EXPECT_EQ(b.blockInfo, nullptr);
    }
    void* block = kStale;
    // Without both output slots the caller could not release the block later, so the request has
    // to fail even though 64 bytes are available.
    EXPECT_EQ(nullptr, RA_AllocateTransientMemoryBlock(64, nullptr, &block));
    EXPECT_EQ(block, nullptr) << "the slot that was given is cleared";
    EXPECT_EQ(nullptr, RA_AllocateTransientMemoryBlock(64, &block, nullptr));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(nullptr, RA_AllocateTransientMemoryBlock(64, nullptr, nullptr));
    EXPECT_EQ(RA_OutstandingTransientBlocks(), before);
}

TEST(TransientMemory, ReleasesOfValuesNotHandedOutFreeNothing) {
    const std::int64_t before = RA_OutstandingTransientBlocks();
    EXPECT_NE(0, RA_FreeTransientMemoryBlock(nullptr, nullptr));
    const Block a = Allocate(128);
    const Block b = Allocate(128);
    // Aligned like a real block, so the release can't refuse it on alignment alone.
    alignas(64) unsigned char foreign[128] = {};
    EXPECT_NE(0, RA_FreeTransientMemoryBlock(a.block, b.blockInfo)) << "values of two blocks";
    EXPECT_NE(0, RA_FreeTransientMemoryBlock(a.block, nullptr)) << "no data address";
    EXPECT_NE(0, RA_FreeTransientMemoryBlock(a.data, a.blockInfo)) << "the data address as the block";
    EXPECT_NE(0, RA_FreeTransientMemoryBlock(foreign, foreign + 64)) << "memory from elsewhere";
    // The refused releases must leave both blocks outstanding and intact, since each is released
    // properly below.
    EXPECT_EQ(RA_OutstandingTransientBlocks(), before + 2);
    EXPECT_EQ(0, RA_FreeTransientMemoryBlock(a.block, a.blockInfo));
    // Block b is still held at this point, so a second release that lowered the count again would
    // show in the final comparison.
    EXPECT_NE(0, RA_FreeTransientMemoryBlock(a.block, a.blockInfo)) << "a second release";
    EXPECT_EQ(0, RA_FreeTransientMemoryBlock(b.block, b.blockInfo));
    EXPECT_EQ(RA_OutstandingTransientBlocks(), before);
}

TEST(TransientMemory, TheCountCoversEveryThread) {
    const std::int64_t before = RA_OutstandingTransientBlocks();
    constexpr int kThreads = 4;
    constexpr int kBlocksPerThread = 200;
    // Sized before the threads start. Each thread then appends to its own inner vector only, so no
    // lock is needed; growing the outer vector while they run would be a data race.
    std::vector<std::vector<Block>> perThread(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&perThread, t] {
            for (int i = 0; i < kBlocksPerThread; ++i) {
                perThread[t].push_back(Allocate(static_cast<std::uint64_t>(64 + i)));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read after the joins, when no allocation is in progress: 4 threads of 200 blocks add exactly
    // 800.
    EXPECT_EQ(RA_OutstandingTransientBlocks(), before + kThreads * kBlocksPerThread);
    // Blocks may be given back on a thread other than the one that obtained them.
    for (const std::vector<Block>& blocks : perThread) {
        for (const Block& b : blocks) {
            EXPECT_EQ(0, RA_FreeTransientMemoryBlock(b.block, b.blockInfo));
        }
    }
    EXPECT_EQ(RA_OutstandingTransientBlocks(), before);
}

// ---- hooks ---------------------------------------------------------------------------------------

struct Observed {
    // The answer Allow gives; a test sets it to false to refuse requests.
    bool allow = true;
    std::vector<std::uint64_t> asked;
    struct Allocation {
        std::uint64_t size;
        void* data;
        void* block;
        void* blockInfo;
    };
    // Holds refused requests too, with null for the three pointers.
    std::vector<Allocation> allocations;
    // Holds the values passed to each release seen by the hook, including releases that fail.
    std::vector<std::pair<void*, void*>> frees;
};

// Records the size before answering, so refused requests appear in asked as well.
bool Allow(void* context, std::uint64_t size) {
    auto* observed = static_cast<Observed*>(context);
    observed->asked.push_back(size);
    return observed->allow;
}
void OnAllocate(void* context, std::uint64_t size, void* data, void* block, void* blockInfo) {
    static_cast<Observed*>(context)->allocations.push_back({size, data, block, blockInfo});
}
void OnFree(void* context, void* block, void* blockInfo) {
    static_cast<Observed*>(context)->frees.emplace_back(block, blockInfo);
}

class TransientHooks : public testing::Test {
protected:
    // Keeps the hooks that were installed before, so TearDown can put them back. The library holds
    // the address of hooks_, which must not stay installed once the fixture is destroyed.
    void SetUp() override { previous_ = RA_SetThreadHooks(&hooks_); }
    void TearDown() override { RA_SetThreadHooks(previous_); }

    Observed observed_;
    // The first entry is the context that the library passes back to each callback, which casts it
    // to Observed; the two must stay in step.
    RastraHooks hooks_{&observed_, nullptr, &Allow, &OnAllocate, &OnFree};
    const RastraHooks* previous_ = nullptr;
};

TEST_F(TransientHooks, SeeEveryAllocationAndReleaseWithTheirValues) {
    const Block b = Allocate(1000);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(0, RA_FreeTransientMemoryBlock(b.block, b.blockInfo));
    // A release that fails still reaches the free hook, which is why a pair of nulls is expected
    // in the list below.
    EXPECT_NE(0, RA_FreeTransientMemoryBlock(nullptr, nullptr));
    EXPECT_EQ(observed_.asked, std::vector<std::uint64_t>{1000});
    ASSERT_EQ(observed_.allocations.size(), 1u);
    EXPECT_EQ(observed_.allocations[0].size, 1000u);
    EXPECT_EQ(observed_.allocations[0].data, b.data);
    EXPECT_EQ(observed_.allocations[0].block, b.block);
    EXPECT_EQ(observed_.allocations[0].blockInfo, b.blockInfo);
    const std::vector<std::pair<void*, void*>> frees{{b.block, b.blockInfo}, {nullptr, nullptr}};
    EXPECT_EQ(observed_.frees, frees);
}

TEST_F(TransientHooks, ARefusedAllocationHandsOutNothing) {
    observed_.allow = false;
    const std::int64_t before = RA_OutstandingTransientBlocks();
    const Block b = Allocate(300000);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.block, nullptr);
    EXPECT_EQ(b.blockInfo, nullptr);
    EXPECT_EQ(RA_OutstandingTransientBlocks(), before);
    // The allocation hook runs after a refusal as well, reporting the requested size with null
    // pointers.
    ASSERT_EQ(observed_.allocations.size(), 1u);
    EXPECT_EQ(observed_.allocations[0].size, 300000u);
    EXPECT_EQ(observed_.allocations[0].data, nullptr);
    EXPECT_EQ(observed_.allocations[0].block, nullptr);
    EXPECT_EQ(observed_.allocations[0].blockInfo, nullptr);
}

TEST_F(TransientHooks, ApplyOnlyToTheThreadThatInstalledThem) {
    observed_.allow = false;
    Block fromOther;
    std::thread other([&fromOther] { fromOther = Allocate(64); });
    // Joining first makes fromOther safe to read here, since the thread writes it through a
    // reference.
    other.join();
    EXPECT_NE(fromOther.data, nullptr);
    EXPECT_TRUE(observed_.asked.empty());
    EXPECT_TRUE(observed_.allocations.empty());
    EXPECT_EQ(0, RA_FreeTransientMemoryBlock(fromOther.block, fromOther.blockInfo));
    // The hook follows the thread that releases, not the one that allocated: this block was
    // obtained unseen but its release is seen.
    EXPECT_EQ(observed_.frees.size(), 1u);
}

TEST_F(TransientHooks, NullEntriesAllowEveryAllocation) {
    const RastraHooks empty{nullptr, nullptr, nullptr, nullptr, nullptr};
    // Installing returns the address of the hooks that were active, so this also confirms that
    // SetUp took effect.
    EXPECT_EQ(RA_SetThreadHooks(&empty), &hooks_);
    const Block b = Allocate(64);
    EXPECT_NE(b.data, nullptr);
    EXPECT_EQ(0, RA_FreeTransientMemoryBlock(b.block, b.blockInfo));
    // empty is a local, so it has to be uninstalled before the test returns.
    EXPECT_EQ(RA_SetThreadHooks(&hooks_), &empty);
    EXPECT_TRUE(observed_.asked.empty());
}

}  // namespace
