// What the frei0r plug-in tells its host about itself: the effect's name, author and explanation,
// its two parameters with the effect's own labels, and how parameter values are read.
//
// frei0r has no popup type, so "Composite Using:" is a string parameter, "method", that takes the
// words "alpha" and "luma" (the choices "Matte Alpha" and "Matte Luma" are accepted too); "Reverse"
// is a bool parameter, "reverse".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/frei0r/plugin_declarations.h"
#include "tools/zqhost/driver/keyer.h"

namespace zqfrei0r {

// The values of "Composite Using:", as the effect's popup numbers them.
using Method = zqhost::KeyMethod;

// The word a method is shown as: "alpha" or "luma".
const char* MethodWord(Method method);
// The method a text names: "alpha", "luma", "Matte Alpha" or "Matte Luma", in any letter case and
// with surrounding blanks ignored. Nothing for any other text.
std::optional<Method> ParseMethod(std::string_view text);
// frei0r's reading of a bool parameter: values from 0.5 up are true; NaN is false.
bool BoolFromParam(double value);
// The frei0r time, in seconds, as the host's 32-bit current time in milliseconds: negative or
// not-a-number times are 0, times beyond the 32-bit range stop at its end.
std::int32_t MillisecondsOf(double seconds);
inline constexpr std::int32_t kTimeScale = 1000;  // time units per second

}  // namespace zqfrei0r
