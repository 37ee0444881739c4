#include "setup/string_table.h"

namespace zq {
namespace {

// The key texts are only ever read, by the host, so they are read-only data.
constexpr char kTableName[] = "FX";
constexpr char kAboutKey[] =
    "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/0000=ZadirOzereZod...^n"
    "Keys a clip's alpha by the alpha or luma of a matte layer.";
constexpr char kMatteLabelKey[] = "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrMatteLabelText=Matte:";
constexpr char kMethodLabelKey[] = "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrMethodLabelText=Composite Using:";
constexpr char kMethodPopupKey[] = "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrMethodPopupText=Matte Alpha|Matte Luma";
constexpr char kReverseLabelKey[] = "$$$/Tessaline/ZQFilters/ZQZadirOzereZod/kStrReverseLabelText=Reverse";

constexpr std::uint64_t kAllBits = ~std::uint64_t{0};

// The entries and the descriptor sit in writable storage because the host is free to use their
// spare words while the table is registered; the effect itself never writes them and never reads
// them back, so they carry no state of the effect's. constinit makes them complete when the library
// is mapped, before any call, with no initializer running at load.
constinit StringEntry gStringEntries[kStringEntryCount] = {
    {kAboutKey, 0, 0, 0},       {kMatteLabelKey, 0, 0, 0},   {kMethodLabelKey, 0, 0, 0},
    {kMethodPopupKey, 0, 0, 0}, {kReverseLabelKey, 0, 0, 0}, {nullptr, kAllBits, kAllBits, 0},
};

constinit StringTable gStringTable = {kTableName, kStringEntryCount, gStringEntries, 0};

}  // namespace

StringTable* StringTableDescriptor() { return &gStringTable; }

}  // namespace zq
