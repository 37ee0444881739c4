/*
 * Chooses the effect module's path: the environment variable decides whenever it is set, even to
 * an empty text, and otherwise the keyer's own folder does. Either way the result holds a path or
 * an error text. A rejected override ends in its error and does not fall back to the module beside
 * the keyer.
 */
#include "tools/frei0r/module_location.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "host/effect_identity.h"

namespace zqfrei0r {
namespace {

constexpr std::string_view kModuleSuffix = ".zqx";

// The value as it may be shown on a terminal: control characters become '?'.
std::string Printable(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return shown;
}

ModuleLocation Failure(std::string message) { return ModuleLocation{{}, std::move(message)}; }

std::string OverrideFault(std::string_view value, const char* fault) {
    return std::string(kModuleVariable) + "=\"" + Printable(value) + "\" " + fault;
}

// The canonical form of `path`, or an empty text with errno set.
std::string Canonical(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free.
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

ModuleLocation ModuleFromOverride(std::string_view value) {
    if (value.empty()) return Failure(OverrideFault(value, "is empty"));
    // realpath stops at the first NUL, so it would resolve a shorter path than the one given.
    if (value.find('\0') != std::string_view::npos) return Failure(OverrideFault(value, "holds a NUL character"));
    // PATH_MAX counts the terminating NUL: with 4096, at most 4095 bytes pass. The message quotes
    // only the first 64.
    if (value.size() >= PATH_MAX) return Failure(OverrideFault(value.substr(0, 64), "... is too long for a path"));
    if (value.front() != '/') return Failure(OverrideFault(value, "is not an absolute path"));
    const std::string canonical = Canonical(std::string(value));
    if (canonical.empty()) {
        return Failure(OverrideFault(value, "cannot be resolved: ") + std::strerror(errno));
    }
    struct stat status {};
    if (stat(canonical.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return Failure(OverrideFault(value, "does not name a regular file"));
    }
    // The suffix is tested after links are resolved: a link a.zqx to b.so is refused.
    if (!EndsWith(canonical, kModuleSuffix)) {
        return Failure(OverrideFault(value, "does not name a .zqx effect module"));
    }
    return ModuleLocation{canonical, {}};
}

ModuleLocation ModuleBesideKeyer() {
    Dl_info info{};
    // The address of a function in this code leads dladdr to the file that contains it.
    if (dladdr(reinterpret_cast<void*>(&ModuleBesideKeyer), &info) == 0 || info.dli_fname == nullptr) {
        return Failure("cannot tell which file the keyer was loaded from");
    }
    const std::string keyer = Canonical(info.dli_fname);
    if (keyer.empty()) return Failure("cannot resolve the keyer's own path \"" + Printable(info.dli_fname) + "\"");
    const std::string beside = (std::filesystem::path(keyer).parent_path() / zq::kModuleFileName).string();
    struct stat status {};
    if (stat(beside.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return ModuleLocation{beside, {}};
    return Failure("no effect module at \"" + Printable(beside) + "\"");
}

ModuleLocation LocateModule() {
    // secure_getenv: a program running with raised privileges never takes the path from its caller.
    const char* value = secure_getenv(kModuleVariable);
    return value != nullptr ? ModuleFromOverride(value) : ModuleBesideKeyer();
}

}  // namespace zqfrei0r
