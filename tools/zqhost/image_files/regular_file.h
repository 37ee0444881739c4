// Input files opened as the readers need them: regular files only, never waiting on a pipe.
#pragma once

#include <cstdint>
#include <string>

namespace zqhost {

// Opens `fileName` for reading without waiting on a pipe or device. Returns the descriptor of a
// regular file, with its size in `size`; otherwise -1, and, when `whyNot` is given, why: "no such
// file", "it is a folder", "it is not a regular file" or the system's reason. Only a regular file
// is taken: the readers seek, and opening a pipe would wait for a writer.
int OpenRegularFile(const std::string& fileName, std::uint64_t& size, std::string* whyNot = nullptr);

}  // namespace zqhost
