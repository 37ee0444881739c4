// The most pixels a frame read from a file may have (zqhost render's --max-pixels), which readers
// hand to their libraries' own limits, so that a library refuses a larger file before it takes
// memory for its rows, and never refuses one the limit admits.
#pragma once

#include <cstdint>

namespace zqhost {

// Sets the most pixels a frame read from a file may have (at least 1). Thread-safe.
void SetMostPixelsPerFile(std::uint64_t pixels);
// The most pixels a frame read from a file may have: as set, else no limit (the largest value).
std::uint64_t MostPixelsPerFile();

}  // namespace zqhost
