#include "setup/global_setup.h"

#include "host/effect_identity.h"
#include "host/suite_access.h"
#include "setup/global_block.h"
#include "setup/string_table.h"

namespace zq {
namespace {

constexpr char kSetupFailedMessage[] = "ZadirOzereZod could not be initialized.";

// Acquires suite `name` at `version` and, when the broker handed out a table, runs `use` on it
// and gives the suite back. Only the suite slot decides: a failure has already been reported in
// the response by the suite access, and setup goes on without the suite.
template <typename Suite, typename Use>
void WithHostSuite(const HostContext& context, EffectResponse& response, const char* name, std::int32_t version,
                   Use use) {
    const void* table = nullptr;
    AcquireHostSuite(&context, &response, name, version, nullptr, &table);
    if (table == nullptr) {
        return;
    }
    use(*static_cast<const Suite*>(table));
    ReleaseHostSuite(&context, &response, name, version, nullptr);
}

void DeclarePixelFormats(const HostContext& context, EffectResponse& response) {
    WithHostSuite<PixelFormatSuite>(context, response, kPixelFormatSuiteName, kPixelFormatSuiteVersion,
                                    [&](const PixelFormatSuite& suite) {
                                        suite.resetPixelFormats(context.effectRef);
                                        for (const PixelFormatCode code : SupportedPixelFormats) {
                                            suite.registerPixelFormat(context.effectRef, code);
                                        }
                                    });
}

void CallUtilityEntry12(const HostContext& context, EffectResponse& response) {
    WithHostSuite<UtilitySuite>(context, response, kUtilitySuiteName, kUtilitySuiteVersion,
                                [&](const UtilitySuite& suite) { suite.entry12(context.effectRef); });
}

// Gives back whatever a refused or abandoned registration left in `slot`, and tells the user.
ErrorCode FailSetup(const HostContext& context, EffectResponse& response, void** slot, ErrorCode error) {
    if (*slot != nullptr) {
        context.callbacks.releaseStringTable(slot);
    }
    response.flags |= kResponseFlagMessage;
    context.utilities->copyText(response.message, kSetupFailedMessage);
    return error;
}

}  // namespace

ErrorCode GlobalSetup(HostContext* context, EffectResponse* response, ParamList, ImageBuffer*) {
    void* slot = StringTableDescriptor();
    const HostError registered = context->callbacks.registerStringTable(&slot, kStringTableRegistrationTag);
    if (registered != kErrNone) {
        return FailSetup(*context, *response, &slot, registered);
    }
    const MemoryHandle handle = context->utilities->newHandle(sizeof(GlobalBlock));
    if (handle == nullptr) {
        return FailSetup(*context, *response, &slot, kErrOutOfMemory);
    }
    BlockOf(handle)->stringTable = slot;
    response->globalHandle = handle;
    context->globalHandle = handle;
    response->flags |= kEffectGlobalFlags;
    response->version = kEffectVersion;
    DeclarePixelFormats(*context, *response);
    CallUtilityEntry12(*context, *response);
    return kErrNone;
}

// Each step reaches only what is there: without a global handle, or with a null block behind
// it, the string table cannot be found and is not released, but both handle fields are still
// cleared so that no later call finds a stale handle.
void GlobalTeardown(HostContext* context, EffectResponse* response) {
    if (const GlobalBlock* block = BlockOf(context->globalHandle); block != nullptr) {
        void* table = block->stringTable;
        context->callbacks.releaseStringTable(&table);
    }
    if (GlobalBlock* block = BlockOf(response->globalHandle); block != nullptr) {
        block->stringTable = nullptr;
    }
    if (context->globalHandle != nullptr) {
        context->utilities->disposeHandle(context->globalHandle);
    }
    response->globalHandle = nullptr;
    context->globalHandle = nullptr;
}

}  // namespace zq
