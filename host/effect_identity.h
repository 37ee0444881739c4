// The three values that stand both in the property-list resource and in what global setup reports
// at run time. Both read them from here, so they cannot disagree.
#pragma once

#include <cstdint>

namespace zq {

// Reported in EffectResponse::version and stored as the "eVER" property.
constexpr std::uint32_t kEffectVersion = 0x00080000;
// OR-ed into EffectResponse::flags at global setup and stored as the "eGLO" property.
constexpr std::uint32_t kEffectGlobalFlags = 0x00008040;
// The one exported function, named by the "8664" property.
inline constexpr char kEntryPointName[] = "EffectMain";
// The module's file name, as the export table and the version resource give it.
inline constexpr char kModuleFileName[] = "ZQFilterZadirOzereZod.zqx";

}  // namespace zq
