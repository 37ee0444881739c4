// Loads an effect module as the host finds one: its property list first, then the system loader,
// then the entry point under the name the list's "8664" property gives.
#pragma once

#include <string>

#include "ostrel/module.h"

namespace zqhost {

// Throws ostrel::ModuleError naming the path and the reason: a file that cannot be read or is not
// a module of this system, a module without a property list, a list that names no entry point or
// one that is not a plain name, or a module that does not export it.
ostrel::Module LoadEffectModule(const std::string& path);

}  // namespace zqhost
