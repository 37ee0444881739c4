// Where the frei0r plug-in finds the effect module it drives.
//
// By default the module is the file ZQFilterZadirOzereZod.zqx beside the keyer (the build tree's
// bin/, the installed tree's private folder PREFIX/lib/zadir-ozere-zod). The environment variable
// ZADIR_OZERE_ZOD_MODULE names another module instead; its value is taken only as a file path, never given to a shell
// or used as a format, and must name, by an absolute path, an existing regular file whose name ends in ".zqx". The
// module is then loaded by its canonical path, so the loader never searches its library paths for it.
#pragma once

#include <string>
#include <string_view>

namespace zqfrei0r {

inline constexpr char kModuleVariable[] = "ZADIR_OZERE_ZOD_MODULE";

// A module path, or why there is none.
struct ModuleLocation {
    std::string path;   // the canonical path to load; empty when `error` is set
    std::string error;  // one line for the user
};

// The module beside the keyer, or the one the environment names.
ModuleLocation LocateModule();

// Checks a value of ZADIR_OZERE_ZOD_MODULE and resolves it.
ModuleLocation ModuleFromOverride(std::string_view value);

// The module file in the folder the keyer was loaded from.
ModuleLocation ModuleBesideKeyer();

}  // namespace zqfrei0r
