// Parameter setup when memory for a copied text cannot be had. This program replaces the global
// allocation functions so that, while armed, the n-th allocation throws std::bad_alloc; parameter
// setup must then answer 4, free what it copied, and let nothing else out. The setup library is
// linked directly, with a small scripted host: the texts it answers are long enough that every
// copy needs memory of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "setup/param_setup.h"

namespace {

// ---- allocation that fails on demand -------------------------------------------------------------

struct AllocationScript {
    bool armed = false;
    long failAt = 0;       // 1-based among the allocations made while armed; 0 never fails
    long made = 0;         // allocations made while armed
    long outstanding = 0;  // allocations made while armed and not yet freed
};
AllocationScript gAllocations;

void* Allocate(std::size_t size) {
    if (gAllocations.armed) {
        ++gAllocations.made;
        if (gAllocations.made == gAllocations.failAt) {
            throw std::bad_alloc();
        }
    }
    void* block = std::malloc(size + sizeof(std::max_align_t));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    // The header remembers whether the block was counted, so frees of older blocks are not.
    *static_cast<bool*>(block) = gAllocations.armed;
    gAllocations.outstanding += gAllocations.armed ? 1 : 0;
    return static_cast<char*>(block) + sizeof(std::max_align_t);
}

void Free(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
    gAllocations.outstanding -= *static_cast<bool*>(block) ? 1 : 0;
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Free(pointer); }

namespace {

// ---- a scripted host ----------------------------------------------------------------------------

// Each text is more than twice as long as the one before, so that every copy, the label's reused
// storage included, needs a fresh allocation.
const std::string kLongTexts[5] = {"", std::string(40, 'm'), std::string(100, 'c'), std::string(250, 'p'),
                                   std::string(700, 'r')};

struct ScriptedHost {
    std::vector<int> declaredIds;
    std::vector<int> lookedUp;
};
ScriptedHost* gHost = nullptr;

const char* LookupString(zq::StringTableHandle, std::int32_t index, std::int64_t, std::int64_t) {
    gHost->lookedUp.push_back(index);
    return kLongTexts[index].c_str();
}

zq::HostError AddParam(zq::EffectRef, std::int32_t, const zq::ParamRecord* record) {
    gHost->declaredIds.push_back(record->id);
    return 0;
}

zq::HostError CopyText(char* destination, const char* text) {
    std::strcpy(destination, text);
    return 0;
}

class ParamSetupOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // Room for every record the host appends, so that the host's own bookkeeping never
        // allocates while the allocator is armed.
        host_.declaredIds.reserve(8);
        host_.lookedUp.reserve(8);
        gHost = &host_;
        utilities_.copyText = CopyText;
        context_.callbacks.lookupString = LookupString;
        context_.callbacks.addParam = AddParam;
        context_.utilities = &utilities_;
        context_.globalHandle = &blockAddress_;
        response_.paramCount = -7;
    }
    void TearDown() override { gHost = nullptr; }

    // Runs parameter setup with the `failAt`-th allocation failing (0: none fails).
    zq::ErrorCode RunFailingAt(long failAt) {
        gAllocations = AllocationScript{true, failAt, 0, 0};
        const zq::ErrorCode result = zq::ParamSetup(&context_, &response_, nullptr, nullptr);
        gAllocations.armed = false;
        return result;
    }

    ScriptedHost host_;
    zq::HostUtilities utilities_{};
    zq::HostContext context_{};
    zq::EffectResponse response_{};
    void* block_[1] = {nullptr};
    void* blockAddress_ = block_;
};

TEST_F(ParamSetupOutOfMemory, EachCopiedTextThatCannotBeHadEndsSetupWithFour) {
    struct Case {
        long failAt;
        const char* failingCopy;
        std::vector<int> declared;
        std::vector<int> lookedUp;
    };
    const Case cases[] = {
        {1, "matte label", {}, {1}},
        {2, "method label", {1}, {1, 2}},
        {3, "method choices", {1}, {1, 2, 3}},
        {4, "reverse label", {1, 2}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingCopy);
        host_.declaredIds.clear();
        host_.lookedUp.clear();
        EXPECT_EQ(RunFailingAt(c.failAt), 4);
        EXPECT_EQ(gAllocations.made, c.failAt);
        EXPECT_EQ(host_.declaredIds, c.declared);
        EXPECT_EQ(host_.lookedUp, c.lookedUp);
        // Every text copied before the failure was freed on the way out.
        EXPECT_EQ(gAllocations.outstanding, 0);
        EXPECT_EQ(response_.paramCount, -7);
    }
}

TEST_F(ParamSetupOutOfMemory, WithMemoryEnoughTheSameTextsDeclareAllThreeAndFreeTheirCopies) {
    EXPECT_EQ(RunFailingAt(0), 0);
    // Four copies, one allocation each: the cases above fail each of them in turn.
    EXPECT_EQ(gAllocations.made, 4);
    EXPECT_EQ(gAllocations.outstanding, 0);
    EXPECT_EQ(host_.declaredIds, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(response_.paramCount, 4);
}

}  // namespace
