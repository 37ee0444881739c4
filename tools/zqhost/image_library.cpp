/*
 * Loads the image library from the folder of the running executable and hands out the ImageLibrary
 * it returns. LoadBesideProgram opens the file by its full path and calls its entry function, and
 * LoadedImageLibrary keeps the outcome. Failures travel as text in LoadResult and become a
 * FileError when the library is asked for.
 */
#include "tools/zqhost/image_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace zqhost {

namespace {

struct LoadResult {
    const ImageLibrary* library = nullptr;
    std::string error;
};

std::string ProgramFolder() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string();
}

LoadResult LoadBesideProgram() {
    const std::string folder = ProgramFolder();
    if (folder.empty()) return {nullptr, "cannot find the folder of zqhost to load " + std::string(kImageLibraryFile)};
    const std::string path = (std::filesystem::path(folder) / kImageLibraryFile).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        return {nullptr, "cannot load the image library '" + path + "': " + (reason ? reason : "unknown error")};
    }
    using Entry = const ImageLibrary* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, kImageLibraryEntry));
    const ImageLibrary* library = entry ? entry() : nullptr;
    if (library == nullptr) {
        // Nothing from the module has been kept at this point, so it can be unloaded.
        dlclose(module);
        return {nullptr, "the image library '" + path + "' has no " + kImageLibraryEntry};
    }
    // Kept loaded until the program ends: sources it made may live as long.
    return {library, {}};
}

}  // namespace

const ImageLibrary& LoadedImageLibrary() {
    // Initialised once even with several threads; a failed load is kept too, so later calls throw
    // the same error without trying again.
    static const LoadResult loaded = LoadBesideProgram();
    if (loaded.library == nullptr) throw FileError(loaded.error);
    return *loaded.library;
}

}  // namespace zqhost
