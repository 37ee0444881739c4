// The host's private string services: an effect registers a table of localization keys, looks
// texts up by index and releases the table. This host answers every index with the key's default
// text (what follows the first "="), unless a test has overridden it.
#include <cstring>
#include <string>

#include "serve.h"

namespace ostrel::detail {
namespace {

using zq::HostError;

// The descriptor and its entries, as the effect lays them out: four 8-byte words each.
struct DescriptorWords {
    const char* name;
    std::uint64_t entryCount;
    const void* entries;
    std::uint64_t reserved;
};
struct EntryWords {
    const char* key;
    std::uint64_t words[3];
};
static_assert(sizeof(DescriptorWords) == 32 && sizeof(EntryWords) == 32);

// More entries than any table holds: a count above it is taken for a damaged descriptor.
constexpr std::uint64_t kMostEntries = 1u << 16;
constexpr std::int32_t kRegistrationTag = 4321;
constexpr char kNoText[] = "";

std::string DefaultText(const char* key) {
    const char* equals = std::strchr(key, '=');
    return equals != nullptr ? std::string(equals + 1) : std::string();
}

// Reads the descriptor's entries up to the terminating one (no key) or the count, whichever
// comes first.
std::unique_ptr<StringTableCopy> CopyTable(const DescriptorWords& descriptor) {
    auto table = std::make_unique<StringTableCopy>();
    table->name = descriptor.name != nullptr ? descriptor.name : "";
    const auto* entries = static_cast<const EntryWords*>(descriptor.entries);
    for (std::uint64_t i = 0; i < descriptor.entryCount && entries[i].key != nullptr; ++i) {
        table->texts.push_back(DefaultText(entries[i].key));
    }
    return table;
}

bool Readable(const DescriptorWords* descriptor) {
    return descriptor != nullptr && descriptor->entries != nullptr && descriptor->entryCount <= kMostEntries;
}

HostError RegisterStringTable(void** slot, std::int32_t tag) {
    return Serve(
        Service::RegisterStringTable, kHostErrBadArgument,
        [&] {
            return RecordedCall{"RegisterStringTable", {Word(slot), tag}, {}, BytesAt(slot, sizeof(void*))};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::FailAndClearSlot && slot != nullptr) *slot = nullptr;
            if (served.decision.behaviour == Behaviour::Fail ||
                served.decision.behaviour == Behaviour::FailAndClearSlot) {
                return served.decision.error;
            }
            if (slot == nullptr || tag != kRegistrationTag) return kHostErrBadArgument;
            const auto* descriptor = static_cast<const DescriptorWords*>(*slot);
            if (!Readable(descriptor)) return kHostErrBadArgument;
            std::unique_ptr<StringTableCopy> table = CopyTable(*descriptor);
            void* handle = table.get();
            served.state.stringTables.emplace(handle, std::move(table));
            *slot = handle;
            return 0;
        });
}

const char* Lookup(const HostState& state, const void* handle, std::int32_t index) {
    const auto overridden = state.stringOverrides.find(index);
    if (overridden != state.stringOverrides.end()) {
        return overridden->second.has_value() ? overridden->second->c_str() : nullptr;
    }
    const auto found = state.stringTables.find(handle);
    if (found == state.stringTables.end() || index < 0 ||
        static_cast<std::size_t>(index) >= found->second->texts.size()) {
        return kNoText;
    }
    return found->second->texts[static_cast<std::size_t>(index)].c_str();
}

// The text stays readable until the table is released or the override is replaced.
const char* LookupString(zq::StringTableHandle handle, std::int32_t index, std::int64_t zero1, std::int64_t zero2) {
    return Serve(
        Service::LookupString, static_cast<const char*>(nullptr),
        [&] {
            return RecordedCall{"LookupString", {Word(handle), index, zero1, zero2}, {}, {}};
        },
        [&](Served& served) -> const char* {
            if (!served.decision.normal()) return nullptr;
            return Lookup(served.state, handle, index);
        });
}

HostError ReleaseStringTable(void** slot) {
    return Serve(
        Service::ReleaseStringTable, kHostErrBadArgument,
        [&] {
            return RecordedCall{"ReleaseStringTable", {Word(slot)}, {}, BytesAt(slot, sizeof(void*))};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            if (slot == nullptr) return kHostErrBadArgument;
            // Only a registered table is released: a second release, or any other value, does nothing.
            return served.state.stringTables.erase(*slot) == 1 ? 0 : kHostErrBadArgument;
        });
}

}  // namespace

void FillStringCallbacks(zq::HostCallbacks& callbacks, const std::map<Service, PlanState>& plans) {
    callbacks.registerStringTable = Unless(plans, Service::RegisterStringTable, &RegisterStringTable);
    callbacks.lookupString = Unless(plans, Service::LookupString, &LookupString);
    callbacks.releaseStringTable = Unless(plans, Service::ReleaseStringTable, &ReleaseStringTable);
}

}  // namespace ostrel::detail
