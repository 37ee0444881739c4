/*
 * Opens a module by its full path in the program's folder, looks up its entry and returns what the
 * entry gives, or a one-line reason for the failure.
 */
#include "tools/zqhost/image_files/beside_program.h"

#include <dlfcn.h>

#include <filesystem>

#include "ostrel/program_path.h"

namespace zqhost {

namespace {

// What dlerror says, without the file name it starts with, which the message gives already.
std::string LoadError(const std::string& path) {
    // Reading dlerror also clears it, so the text is fetched once and kept.
    const char* text = dlerror();
    std::string reason = text != nullptr ? text : "unknown error";
    const std::string prefix = path + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    return reason;
}

}  // namespace

LoadedPart LoadBesideProgram(const char* file, const char* entry, const char* what, const void* (*callEntry)(void*)) {
    const std::string folder = ostrel::ProgramFolder();
    if (folder.empty()) return {nullptr, "cannot find the folder of zqhost to load " + std::string(file)};
    const std::string path = (std::filesystem::path(folder) / file).string();
    // RTLD_NOW makes unresolved functions fail here rather than at a later call, and RTLD_LOCAL
    // keeps the module's symbols from serving modules loaded afterwards.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return {nullptr, "cannot load the " + std::string(what) + " '" + path + "': " + LoadError(path)};
    }
    void* function = dlsym(module, entry);
    const void* part = function != nullptr ? callEntry(function) : nullptr;
    // A missing symbol and an entry that returns null end alike, and nothing from the module is
    // kept, so it can be closed.
    if (part == nullptr) {
        dlclose(module);
        return {nullptr, "the " + std::string(what) + " '" + path + "' has no " + entry};
    }
    return {part, {}};
}

}  // namespace zqhost
