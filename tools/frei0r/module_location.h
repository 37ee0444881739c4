// Where the frei0r plug-in finds the effect module it drives.
//
// By default the module is the file ZQFilterZadirOzereZod.zqx in the folder the plug-in itself was
// loaded from (the build tree), or else in the installed tree's private folder beside the frei0r
// folder (PREFIX/lib/zadir-ozere-zod for a plug-in in PREFIX/lib/frei0r-1). The environment variable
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

// The module beside the plug-in, or the one the environment names.
ModuleLocation LocateModule();

// Checks a value of ZADIR_OZERE_ZOD_MODULE and resolves it.
ModuleLocation ModuleFromOverride(std::string_view value);

// The install's private folder, relative to the folder of the plug-in; CMake passes it from the
// layout that cmake/Install.cmake installs.
inline constexpr char kInstalledModuleFolder[] = ZQ_FREI0R_MODULE_FOLDER;

// The module file in the folder the plug-in was loaded from, or else in the installed private
// folder: the first of the two that is a regular file.
ModuleLocation ModuleForPlugin();

}  // namespace zqfrei0r
