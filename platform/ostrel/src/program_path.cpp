/*
 * Finds the running program's own path and folder, through the module file name on Windows and the
 * /proc/self/exe link elsewhere. Failure gives an empty string instead of an exception from the
 * lookup.
 */
#include "ostrel/program_path.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include "ostrel/wide_text.h"
#endif

namespace ostrel {

#if defined(_WIN32)

namespace {

// The running program's path as Windows gives it, in a buffer grown until it fits.
std::wstring WideProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A cut path returns the full buffer size, so only a smaller length proves that it fits;
        // otherwise the buffer doubles, from 260 to 520 and so on.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::string ProgramPath() { return Utf8FromWide(WideProgramPath()); }

std::string ProgramFolder() {
    const std::wstring wide = WideProgramPath();
    if (wide.empty()) return {};
    return std::filesystem::path(wide).parent_path().string();
}

#else

std::string ProgramPath() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.string();
}

// An empty program path has an empty parent, so a failed lookup stays empty here.
std::string ProgramFolder() { return std::filesystem::path(ProgramPath()).parent_path().string(); }

#endif

}  // namespace ostrel
