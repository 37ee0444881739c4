// A stand-in effect for the host's own tests: EffectMain runs whatever the test scripts, with the
// records the host passes, so a test can make any sequence of host calls and see what comes back.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/effect_main.h"
#include "ostrel/host.h"

namespace ostrel_test {

struct EffectCall {
    zq::HostContext& context;
    zq::EffectResponse& response;
    zq::ParamList params;
    zq::ImageBuffer* output;

    const zq::HostUtilities& utilities() const { return *context.utilities; }
    const zq::SuiteBroker& broker() const { return *context.suiteBroker; }
    // The suite the broker puts into a cleared slot, or null.
    const void* Acquire(const char* name, std::int32_t version) const {
        const void* suite = nullptr;
        broker().acquireSuite(name, version, &suite);
        return suite;
    }
};

// A string table as an effect hands it to RegisterStringTable: a descriptor of four words and
// entries of four words, the last one without a key.
struct StringEntry {
    const char* key;
    std::uint64_t words[3];
};
struct StringDescriptor {
    const char* name;
    std::uint64_t count;
    const StringEntry* entries;
    std::uint64_t last;
};

using Script = std::function<std::int32_t(EffectCall&)>;

// Calls `script` through host.Call as the effect's EffectMain, on the calling thread.
std::int32_t RunScript(ostrel::Host& host, ostrel::EffectInstance& instance, const Script& script,
                       std::int32_t selector = zq::kCmdRender, zq::ImageBuffer* output = nullptr);

inline std::int64_t Word(const void* address) {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(address));
}

inline std::vector<std::uint8_t> BytesOf(const void* address, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    return {bytes, bytes + size};
}

}  // namespace ostrel_test
