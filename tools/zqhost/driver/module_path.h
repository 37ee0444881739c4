// The effect module a host loads when it is given none: the one built beside the program.
#pragma once

#include <string>

namespace zqhost {

// The module file beside the running program, or the bare module name when the program's folder
// cannot be told.
std::string DefaultModulePath();

}  // namespace zqhost
