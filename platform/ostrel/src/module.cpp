/*
 * Loads an effect module from exactly the file it is given, looks up its entry function and
 * unloads it again. Two sets of helpers with the same names cover Windows and the dlopen
 * platforms, so the class itself hardly depends on the system. A Module owns its handle alone:
 * moving passes it on and leaves null behind, and null means that there is nothing to close or
 * search. Function pointers taken from a module must not be used once it is unloaded.
 */
#include "ostrel/module.h"

#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ostrel {
namespace {

#if defined(_WIN32)

// MultiByteToWideChar treats a length of zero as an error, so empty text is answered before it is
// called.
std::wstring Widened(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    // Without an output buffer the call only measures, and the flag makes it fail on malformed
    // UTF-8 instead of replacing characters.
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) {
        throw ModuleError("cannot load module '" + utf8 + "': the path is not valid UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string LastErrorText() {
    // Read before anything else, because later system calls may overwrite the thread's error code.
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = length != 0 && text != nullptr ? std::string(text, length) : std::string();
    if (text != nullptr) {
        LocalFree(text);
    }
    // System messages end with a line break, which would split the exception text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message + (message.empty() ? "" : " ") + "(error " + std::to_string(code) + ")";
}

// The full path, so that a bare file name never goes through the DLL search path.
std::wstring FullPath(const std::string& path) {
    const std::wstring wide = Widened(path);
    // The measuring call counts the closing NUL and the second call does not: a path of 8
    // characters gives 9, then 8. The resize below drops the extra character.
    const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        throw ModuleError("cannot load module '" + path + "': " + LastErrorText());
    }
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    full.resize(written);
    return full;
}

void* OpenLibrary(const std::string& path) {
    // The module's own folder is searched first for the libraries it imports, as for the host's
    // plug-in folder.
    HMODULE handle = LoadLibraryExW(FullPath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) {
        throw ModuleError("cannot load module '" + path + "': " + LastErrorText());
    }
    return reinterpret_cast<void*>(handle);
}

void* FindSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

#else

// dlerror hands out its text once and then clears it, so this must directly follow the call that
// failed.
std::string LastErrorText() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown reason";
}

void* OpenLibrary(const std::string& path) {
    // A path without a slash would make dlopen search the library path; the host loads exactly the
    // file it was given.
    const std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved functions fail here rather than at their first call, and
    // RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
    void* handle = dlopen(exact.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw ModuleError("cannot load module '" + path + "': " + LastErrorText());
    }
    return handle;
}

void* FindSymbol(void* handle, const char* name) {
    // Clears any older error, so it cannot be taken for the result of this lookup.
    dlerror();
    return dlsym(handle, name);
}

void CloseLibrary(void* handle) { dlclose(handle); }

#endif

}  // namespace

Module::Module(const std::string& path, const std::string& entryName) : path_(path), handle_(OpenLibrary(path)) {
    void* entry = FindSymbol(handle_, entryName.c_str());
    if (entry == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the library is
        // closed here by hand.
        CloseLibrary(handle_);
        handle_ = nullptr;
        throw ModuleError("module '" + path + "' does not export " + entryName);
    }
    entry_ = reinterpret_cast<EffectMainFn>(entry);
}

Module::~Module() {
    if (handle_ != nullptr) {
        CloseLibrary(handle_);
    }
}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
    // Without this test, assigning a module to itself would close the library and keep its dead
    // handle.
    if (this != &other) {
        if (handle_ != nullptr) {
            CloseLibrary(handle_);
        }
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

// Null stands both for a name that is not exported and for a module that was moved from.
void* Module::ExportByName(const std::string& name) const {
    return handle_ != nullptr ? FindSymbol(handle_, name.c_str()) : nullptr;
}

void* Module::ExportByOrdinal(unsigned ordinal) const {
#if defined(_WIN32)
    // An ordinal is passed in place of the name, in the low word of the pointer.
    if (handle_ == nullptr || ordinal == 0 || ordinal > 0xFFFF) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(ordinal)));
#else
    (void)ordinal;
    // dlsym looks symbols up by name only, so there is no ordinal to search for.
    return nullptr;
#endif
}

}  // namespace ostrel
