#include "tools/zqhost/driver/effect_module.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "tools/zqhost/module_files/module_file.h"
#include "tools/zqhost/module_files/property_list.h"

namespace zqhost {
namespace {

// Letters, digits and underscores, not starting with a digit: the names a module exports its
// functions under. Anything else in a module's list is refused before it reaches the loader or a
// message.
bool IsPlainName(const std::string& name) {
    const auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), plain);
}

std::string EntryNameOf(const std::string& path) {
    std::string problem;
    const auto list = ReadPropertyList(path, problem);
    if (!list) throw ostrel::ModuleError("cannot load module '" + path + "': " + problem);
    const DecodedPropertyList decoded = DecodePropertyList(*list);
    const auto name = EntryPointName(decoded);
    if (!name) {
        throw ostrel::ModuleError("module '" + path + "': its property list names no entry point" +
                                  (decoded.error.empty() ? "" : " (" + decoded.error + ")"));
    }
    if (!IsPlainName(*name)) {
        const auto* text = reinterpret_cast<const std::uint8_t*>(name->data());
        throw ostrel::ModuleError("module '" + path + "': its property list names the entry point \"" +
                                  EscapeText(std::span(text, name->size()), true) + "\", not a plain name");
    }
    return *name;
}

}  // namespace

ostrel::Module LoadEffectModule(const std::string& path) { return ostrel::Module(path, EntryNameOf(path)); }

}  // namespace zqhost
