// How zadir_ozere_zod.so finds and loads its keyer (keyer_entry_points.h): the file
// zadir-ozere-zod-keyer.so in the plug-in's own folder (the build tree), or else in the installed
// tree's private folder beside the frei0r folder (PREFIX/lib/zadir-ozere-zod for a plug-in in
// PREFIX/lib/frei0r-1), loaded by its absolute path once per process.
#pragma once

#include <string>
#include <vector>

#include "tools/frei0r/keyer_entry_points.h"

namespace zqfrei0r {

// The install's private folder, relative to the folder of the plug-in; CMake passes it from the
// layout that cmake/Install.cmake installs.
inline constexpr char kInstalledKeyerFolder[] = ZQ_FREI0R_MODULE_FOLDER;

// The paths the keyer is looked for at, in order, for a plug-in in `pluginFolder`.
std::vector<std::string> KeyerCandidates(const std::string& pluginFolder);

// The keyer's table, loaded on the first call; null when it cannot be found or loaded, which the
// first call reports on standard error, naming the paths it tried.
const KeyerEntryPoints* LoadedKeyer();

}  // namespace zqfrei0r
