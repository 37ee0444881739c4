#include "tools/zqhost/image_files/image_library.h"

#include <dlfcn.h>

#include <filesystem>

#include "ostrel/program_path.h"

namespace zqhost {

namespace {

struct LoadResult {
    const ImageLibrary* library = nullptr;
    std::string error;
};

// What dlerror says, without the file name it starts with, which the message gives already.
std::string LoadError(const std::string& path) {
    const char* text = dlerror();
    std::string reason = text != nullptr ? text : "unknown error";
    const std::string prefix = path + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    return reason;
}

LoadResult LoadBesideProgram() {
    const std::string folder = ostrel::ProgramFolder();
    if (folder.empty()) return {nullptr, "cannot find the folder of zqhost to load " + std::string(kImageLibraryFile)};
    const std::string path = (std::filesystem::path(folder) / kImageLibraryFile).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return {nullptr, "cannot load the image library '" + path + "': " + LoadError(path)};
    }
    using Entry = const ImageLibrary* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, kImageLibraryEntry));
    const ImageLibrary* library = entry ? entry() : nullptr;
    if (library == nullptr) {
        dlclose(module);
        return {nullptr, "the image library '" + path + "' has no " + kImageLibraryEntry};
    }
    // Kept loaded until the program ends: sources it made may live as long.
    return {library, {}};
}

}  // namespace

const ImageLibrary& LoadedImageLibrary() {
    static const LoadResult loaded = LoadBesideProgram();
    if (loaded.library == nullptr) throw FileError(loaded.error);
    return *loaded.library;
}

}  // namespace zqhost
