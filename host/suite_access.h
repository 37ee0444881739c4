// Obtaining and giving back host suites through the HostContext's SuiteBroker, with a failure
// turned into error 516 and a message for the user in the EffectResponse.
#pragma once

#include <cstdint>

#include "host/error_codes.h"
#include "host/host_records.h"

namespace zq {

inline constexpr char kAcquireSuiteFailedMessage[] = "Not able to acquire ZQFX Suite.";
inline constexpr char kReleaseSuiteFailedMessage[] = "Not able to release ZQFX Suite.";

// Asks the broker for suite `name` at `version`; `*suite` receives its table. The caller clears
// `*suite` to null beforehand and tests it afterwards: this function never writes it. Returns 0
// when the slot holds a suite; otherwise sets the message flag, writes `message` (or the default
// text when null) through FormatText and returns 516. A null broker is such a failure.
ErrorCode AcquireHostSuite(const HostContext* context, EffectResponse* response, const char* name, std::int32_t version,
                           const char* message, const void** suite);

// Gives suite `name` back to the broker and returns 0; without a broker, reports as above and
// returns 516.
ErrorCode ReleaseHostSuite(const HostContext* context, EffectResponse* response, const char* name, std::int32_t version,
                           const char* message);

}  // namespace zq
