/*
 * Borrows a suite table through the context's broker and hands it back under the same name and
 * version. Both functions turn failure into a user message and kErrSuite through
 * ReportSuiteFailure. Nothing is remembered between calls, so pairing acquire with release is the
 * caller's job.
 */
#include "host/suite_access.h"

namespace zq {
namespace {

ErrorCode ReportSuiteFailure(const HostContext* context, EffectResponse* response, const char* message,
                             const char* defaultMessage) {
    // OR-ing keeps flags the response already carries.
    response->flags |= kResponseFlagMessage;
    context->utilities->formatText(response->message, message != nullptr ? message : defaultMessage);
    return kErrSuite;
}

}  // namespace

ErrorCode AcquireHostSuite(const HostContext* context, EffectResponse* response, const char* name, std::int32_t version,
                           const char* message, const void** suite) {
    const SuiteBroker* broker = context->suiteBroker;
    if (broker != nullptr) {
        broker->acquireSuite(name, version, suite);
        // The slot alone decides success, so a stale non-null pointer would count as an acquired
        // suite.
        if (*suite != nullptr) {
            return kErrNone;
        }
    }
    return ReportSuiteFailure(context, response, message, kAcquireSuiteFailedMessage);
}

ErrorCode ReleaseHostSuite(const HostContext* context, EffectResponse* response, const char* name, std::int32_t version,
                           const char* message) {
    const SuiteBroker* broker = context->suiteBroker;
    if (broker != nullptr) {
        broker->releaseSuite(name, version);
        return kErrNone;
    }
    return ReportSuiteFailure(context, response, message, kReleaseSuiteFailedMessage);
}

}  // namespace zq
