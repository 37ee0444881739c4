// A Linux module whose property list names an entry point other than EffectMain: KeyMain, which it
// exports and a host must resolve instead, or, built with FAKE_UNPLAIN_ENTRY_NAME, a name holding a
// terminal escape, which a host must refuse without writing it out raw.
#include <cstddef>
#include <string_view>

#include "resources/property_list.h"

namespace {

constexpr std::size_t kEntryNameIndex = 3;  // "8664", whose 12 data bytes hold the NUL-filled name
static_assert(zq::pipl::kProperties[kEntryNameIndex].key == "8664");

constexpr zq::pipl::PropertyListBytes ListNaming(std::string_view name) {
    zq::pipl::PropertyListBytes list = zq::pipl::kPropertyList;
    const std::size_t at = zq::pipl::PropertyOffset(kEntryNameIndex) + zq::pipl::kPropertyHeadSize;
    for (std::size_t i = 0; i < 12; ++i) list[at + i] = static_cast<std::uint8_t>(i < name.size() ? name[i] : 0);
    return list;
}

#if defined(FAKE_UNPLAIN_ENTRY_NAME)
constexpr std::string_view kEntryName = "Key\x1b[2J";
#else
constexpr std::string_view kEntryName = "KeyMain";
#endif
static_assert(kEntryName.size() < 12);
[[gnu::used, gnu::section(".zqpipl")]] constexpr zq::pipl::PropertyListBytes kList = ListNaming(kEntryName);

}  // namespace

extern "C" __attribute__((visibility("default"))) int KeyMain() { return 0; }
