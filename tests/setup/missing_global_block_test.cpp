// Teardown and parameter setup when the global handle, or the block behind it, is missing: after
// a failed or skipped global setup, or from a host that lost the handle. Each step reaches only
// what is there and nothing is dereferenced through a null address. The setup library is linked
// directly with a scripted host, since such records are ones no well-behaved host hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "setup/global_block.h"
#include "setup/global_setup.h"
#include "setup/param_setup.h"

namespace {

// What the scripted host saw, in order: "release <table>" with the table handle the slot held,
// "dispose <word>" with the block's word at the moment of disposal ("dispose -" for a null block).
std::vector<std::string>* gEvents = nullptr;
std::vector<zq::StringTableHandle>* gLookupTables = nullptr;
// When set, each lookup moves the block's word on to the next of `gNextTables`, as a host that
// re-registered the table would; 4 entries.
zq::GlobalBlock* gMovingBlock = nullptr;
int* gNextTables = nullptr;

std::string Name(const void* value) {
    return value == nullptr ? "null" : std::to_string(reinterpret_cast<std::uintptr_t>(value));
}

zq::HostError ReleaseStringTable(void** slot) {
    gEvents->push_back("release " + Name(*slot));
    return 0;
}

zq::HostError DisposeHandle(zq::MemoryHandle handle) {
    const zq::GlobalBlock* block = zq::BlockOf(handle);
    gEvents->push_back("dispose " + (block == nullptr ? std::string("-") : Name(block->stringTable)));
    return 0;
}

const char* LookupString(zq::StringTableHandle table, std::int32_t, std::int64_t, std::int64_t) {
    gLookupTables->push_back(table);
    if (gMovingBlock != nullptr) {
        gMovingBlock->stringTable = &gNextTables[gLookupTables->size() % 4];
    }
    return "Label";
}

zq::HostError AddParam(zq::EffectRef, std::int32_t, const zq::ParamRecord*) { return 0; }

zq::HostError CopyText(char* destination, const char* text) {
    std::strcpy(destination, text);
    return 0;
}

enum class HandleKind { Null, WithBlock, WithNullBlock };

class MissingGlobalBlock : public ::testing::Test {
protected:
    void SetUp() override {
        gEvents = &events_;
        gLookupTables = &lookupTables_;
        utilities_.disposeHandle = DisposeHandle;
        utilities_.copyText = CopyText;
        context_.callbacks.releaseStringTable = ReleaseStringTable;
        context_.callbacks.lookupString = LookupString;
        context_.callbacks.addParam = AddParam;
        context_.utilities = &utilities_;
    }
    void TearDown() override {
        gEvents = nullptr;
        gLookupTables = nullptr;
        gMovingBlock = nullptr;
        gNextTables = nullptr;
    }

    zq::MemoryHandle HandleOf(HandleKind kind) {
        switch (kind) {
            case HandleKind::WithBlock:
                return &blockAddress_;
            case HandleKind::WithNullBlock:
                return &nullBlockAddress_;
            case HandleKind::Null:
                break;
        }
        return nullptr;
    }

    std::vector<std::string> events_;
    std::vector<zq::StringTableHandle> lookupTables_;
    zq::HostUtilities utilities_{};
    zq::HostContext context_{};
    zq::EffectResponse response_{};
    int tableToken_ = 0;
    zq::GlobalBlock block_{&tableToken_};
    void* blockAddress_ = &block_;
    void* nullBlockAddress_ = nullptr;
};

TEST_F(MissingGlobalBlock, TeardownSkipsWhatItCannotReachAndClearsBothHandles) {
    const std::string table = Name(&tableToken_);
    struct Case {
        const char* name;
        HandleKind contextHandle;
        HandleKind responseHandle;
        void* word;  // the block's word before teardown
        std::vector<std::string> events;
        bool wordCleared;
    };
    const Case cases[] = {
        // The ordinary teardown: the word is 0 by the time the block is disposed.
        {"both name the block",
         HandleKind::WithBlock,
         HandleKind::WithBlock,
         &tableToken_,
         {"release " + table, "dispose null"},
         true},
        // A block reached whose word is 0 still has the word handed to the host's release.
        {"a block holding no table",
         HandleKind::WithBlock,
         HandleKind::WithBlock,
         nullptr,
         {"release null", "dispose null"},
         true},
        {"no handle at all", HandleKind::Null, HandleKind::Null, &tableToken_, {}, false},
        {"handles with a null block",
         HandleKind::WithNullBlock,
         HandleKind::WithNullBlock,
         &tableToken_,
         {"dispose -"},
         false},
        {"only the response's handle", HandleKind::Null, HandleKind::WithBlock, &tableToken_, {}, true},
        {"only the context's handle",
         HandleKind::WithBlock,
         HandleKind::Null,
         &tableToken_,
         {"release " + table, "dispose " + table},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        block_.stringTable = c.word;
        context_.globalHandle = HandleOf(c.contextHandle);
        response_.globalHandle = HandleOf(c.responseHandle);
        zq::GlobalTeardown(&context_, &response_);
        EXPECT_EQ(events_, c.events);
        EXPECT_EQ(block_.stringTable == nullptr, c.wordCleared);
        EXPECT_EQ(context_.globalHandle, nullptr);
        EXPECT_EQ(response_.globalHandle, nullptr);
        EXPECT_EQ(nullBlockAddress_, nullptr);
    }
}

TEST_F(MissingGlobalBlock, ParamSetupWithoutABlockLooksUpWithANullTableAndStillDeclares) {
    for (const HandleKind kind : {HandleKind::Null, HandleKind::WithNullBlock}) {
        SCOPED_TRACE(kind == HandleKind::Null ? "null handle" : "null block");
        lookupTables_.clear();
        response_.paramCount = 0;
        context_.globalHandle = HandleOf(kind);
        EXPECT_EQ(zq::ParamSetup(&context_, &response_, nullptr, nullptr), 0);
        EXPECT_EQ(lookupTables_, std::vector<zq::StringTableHandle>(4, nullptr));
        EXPECT_EQ(response_.paramCount, 4);
    }
}

// Not missing, but the other side of the same rule: the handle is read afresh for each lookup,
// so a word that changes between lookups is followed, never a copy taken earlier.
TEST_F(MissingGlobalBlock, ParamSetupReadsTheTableThroughTheHandleOnEveryLookup) {
    int tables[4] = {};
    block_.stringTable = &tables[0];
    gMovingBlock = &block_;
    gNextTables = tables;
    context_.globalHandle = HandleOf(HandleKind::WithBlock);
    EXPECT_EQ(zq::ParamSetup(&context_, &response_, nullptr, nullptr), 0);
    EXPECT_EQ(lookupTables_, (std::vector<zq::StringTableHandle>{&tables[0], &tables[1], &tables[2], &tables[3]}));
}

}  // namespace
