#include "tools/frei0r/keyer_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "tools/frei0r/fault_report.h"

namespace zqfrei0r {
namespace {

// The text as it may be shown on a terminal: control characters become '?'.
std::string Printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text;
}

bool IsRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The folder of the file this code was loaded from, resolved; empty with `error` set otherwise.
std::string PluginFolder(std::string& error) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadedKeyer), &info) == 0 || info.dli_fname == nullptr) {
        error = "cannot tell which file the plug-in was loaded from";
        return {};
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr), &std::free);
    if (!resolved) {
        error = "cannot resolve the plug-in's own path \"" + Printable(info.dli_fname) + "\"";
        return {};
    }
    return std::filesystem::path(resolved.get()).parent_path().string();
}

std::string TriedPaths(const std::vector<std::string>& candidates) {
    std::string tried;
    for (const std::string& path : candidates) tried += (tried.empty() ? "\"" : " nor at \"") + Printable(path) + "\"";
    return tried;
}

// Loads the keyer at `path`; null with `error` set when it cannot be loaded or is of another build.
const KeyerEntryPoints* OpenKeyer(const std::string& path, std::string& error) {
    // Never closed: instances and the static texts they hand out live as long as the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = "cannot load the keyer: " + Printable(why != nullptr ? why : path);
        return nullptr;
    }
    const auto entry = reinterpret_cast<KeyerEntryFunction>(dlsym(handle, kKeyerEntryName));
    const KeyerEntryPoints* table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || table->version != kKeyerTableVersion) {
        error = "\"" + Printable(path) + "\" is the keyer of another build of the plug-in";
        return nullptr;
    }
    return table;
}

// Keeps the plug-in loaded for the rest of the process, so that what it found (and said) stays
// with it: a host that closes the plug-in and opens it again (melt does, for one render) neither
// reloads the keyer nor repeats its report. The keyer it loaded is never unloaded either.
void PinPlugin() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadedKeyer), &info) == 0 || info.dli_fname == nullptr) return;
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

const KeyerEntryPoints* FindAndOpenKeyer(std::string& error) {
    const std::string folder = PluginFolder(error);
    if (folder.empty()) return nullptr;
    PinPlugin();
    const std::vector<std::string> candidates = KeyerCandidates(folder);
    for (const std::string& path : candidates) {
        if (IsRegularFile(path)) return OpenKeyer(path, error);
    }
    error = std::string("no ") + kKeyerFileName + " (which loads the effect module beside it) at " +
            TriedPaths(candidates) + "; install the whole tree, not the plug-in alone";
    return nullptr;
}

}  // namespace

std::vector<std::string> KeyerCandidates(const std::string& pluginFolder) {
    const std::filesystem::path folder(pluginFolder);
    return {(folder / kKeyerFileName).string(),
            (folder / kInstalledKeyerFolder / kKeyerFileName).lexically_normal().string()};
}

const KeyerEntryPoints* LoadedKeyer() {
    static std::once_flag loaded;
    static const KeyerEntryPoints* keyer = nullptr;
    std::call_once(loaded, [] {
        std::string error;
        try {
            keyer = FindAndOpenKeyer(error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (keyer == nullptr) Report(error + "; nothing is keyed");
    });
    return keyer;
}

}  // namespace zqfrei0r
