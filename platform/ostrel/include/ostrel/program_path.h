// Where the running program lives: hosts find their modules and helpers beside themselves.
#pragma once

#include <string>

namespace ostrel {

// The full path of the running program (UTF-8 on Windows), or empty when it cannot be told.
std::string ProgramPath();

// The folder of the running program, or empty when it cannot be told. On Linux it is the folder
// of the file itself, symbolic links resolved, so a program started through a link finds what
// lies beside the real file.
std::string ProgramFolder();

}  // namespace ostrel
