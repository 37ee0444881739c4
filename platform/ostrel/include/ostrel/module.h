// Loads an effect module with the system loader, as the host application does: dlopen with
// RTLD_NOW | RTLD_LOCAL on Linux, LoadLibrary on Windows. A missing file or a missing entry point
// is reported by name, never dereferenced.
#pragma once

#include <stdexcept>
#include <string>

#include "host/effect_identity.h"
#include "host/effect_main.h"

namespace ostrel {

class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Module {
public:
    // Loads the module and resolves its entry point under `entryName`: the name the module's
    // property list gives (a host reads it first), EffectMain by default. Throws ModuleError naming
    // the path and the reason.
    explicit Module(const std::string& path, const std::string& entryName = zq::kEntryPointName);
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    EffectMainFn entry() const { return entry_; }
    const std::string& path() const { return path_; }
    // The address exported under `name`, or null.
    void* ExportByName(const std::string& name) const;
    // The address exported at `ordinal` (Windows), or null; on Linux always null.
    void* ExportByOrdinal(unsigned ordinal) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    EffectMainFn entry_ = nullptr;
};

}  // namespace ostrel
