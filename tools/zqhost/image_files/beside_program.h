// Optional parts of zqhost that live in modules of their own beside the program, loaded only when
// a file needs them, from the folder of the running program (never from a search path).
#pragma once

#include <string>

namespace zqhost {

struct LoadedPart {
    const void* part = nullptr;  // what the module's entry returned; null when it could not be loaded
    std::string error;           // why not, one line
};

// Calls the module's entry at `symbol` as what it is, a function without arguments returning a
// `const Part*` (a call through a pointer of another function type is undefined).
template <typename Part>
const void* CallEntry(void* symbol) {
    return reinterpret_cast<const Part* (*)()>(symbol)();
}

// Loads `file` from zqhost's folder and calls its `entry` through `callEntry` (CallEntry<Part>).
// `what` names the part in messages ("image library"). The module stays loaded until the program
// ends: what it made may live as long.
LoadedPart LoadBesideProgram(const char* file, const char* entry, const char* what, const void* (*callEntry)(void*));

}  // namespace zqhost
