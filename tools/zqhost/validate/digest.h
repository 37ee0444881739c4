// A digest of the outputs of a fixed set of frames, for comparing two builds of the module (the
// Linux and the Windows one) bit for bit: one line per frame, naming the frame, the render's
// result and a 64-bit FNV-1a hash of the output's pixel bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zqhost/validate/check.h"

namespace zqhost::validate {

// The digest lines, one per frame, after global setup and parameter setup on a fresh host.
// Throws CheckFailure when the module cannot be set up.
std::vector<std::string> DigestLines(EffectMainFn entry);

// Writes the digest lines to `path`; reports a failure on stderr and returns false.
bool WriteDigest(const CheckContext& context, const std::string& path);

std::uint64_t Fnv1a64(const std::uint8_t* bytes, std::size_t length, std::uint64_t hash = 0xCBF29CE484222325ull);

}  // namespace zqhost::validate
