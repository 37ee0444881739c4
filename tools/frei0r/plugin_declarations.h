// What the frei0r plug-in declares to its host without loading anything: the effect's name,
// author and explanation, and its two parameters with the effect's own labels. Both halves of the
// plug-in use them: the entry points a host loads and the keyer they load (plugin_info.h).
#pragma once

namespace zqfrei0r {

inline constexpr char kPluginName[] = "Zadir Ozere Zod";
inline constexpr char kPluginAuthor[] = "Zadir Ozere Zod Project";
inline constexpr char kPluginExplanation[] =
    "Track matte: keys the plate's alpha by the alpha or luma of the matte on the other track.";
inline constexpr int kPluginMajorVersion = 1;
inline constexpr int kPluginMinorVersion = 0;

enum ParamIndex : int {
    kParamMethod = 0,
    kParamReverse = 1,
    kParamCount = 2,
};

inline constexpr char kMethodParamName[] = "method";
inline constexpr char kMethodParamExplanation[] = "Composite Using: alpha (Matte Alpha) or luma (Matte Luma)";
inline constexpr char kReverseParamName[] = "reverse";
inline constexpr char kReverseParamExplanation[] = "Reverse";

}  // namespace zqfrei0r
