/*
 * Builds the default module path from the program's folder, leaving a bare relative name when that
 * folder is unknown.
 */
#include "tools/zqhost/driver/module_path.h"

#include <filesystem>

#include "host/effect_identity.h"
#include "ostrel/program_path.h"

namespace zqhost {

std::string DefaultModulePath() {
    const std::string folder = ostrel::ProgramFolder();
    if (folder.empty()) return zq::kModuleFileName;
    return (std::filesystem::path(folder) / zq::kModuleFileName).string();
}

}  // namespace zqhost
