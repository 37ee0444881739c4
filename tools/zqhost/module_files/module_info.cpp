/*
 * Fills a ModuleInfo from a path and picks the entry point name to look up.
 */
#include "tools/zqhost/module_files/module_info.h"

#include "host/effect_identity.h"
#include "tools/zqhost/module_files/module_file.h"
#include "tools/zqhost/module_files/property_list.h"

namespace zqhost {

ModuleInfo ReadModuleInfo(const std::string& path) {
    ModuleInfo info;
    info.path = path;
    std::string problem;
    if (const auto file = ReadFileBytes(path, problem)) {
        // Set before the platform's reader runs, so it stays true even when the bytes turn out not
        // to be a module.
        info.fileRead = true;
        ReadModuleFile(*file, info);
    } else {
        info.problems.push_back("cannot read " + path + ": " + problem);
    }
    return info;
}

std::string EntryPointToResolve(ModuleInfo& info) {
    if (info.propertyList) {
        // A list that is present but names no entry point is noted; a missing one adds nothing
        // here.
        if (auto name = EntryPointName(DecodePropertyList(*info.propertyList))) return *name;
        info.problems.push_back("the property list names no entry point; resolving " +
                                std::string(zq::kEntryPointName));
    }
    return zq::kEntryPointName;
}

}  // namespace zqhost
