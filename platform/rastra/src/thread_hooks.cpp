#include "thread_hooks.h"

namespace rastra {
namespace {

// Each thread sees only the hooks it installed itself, so hosts that observe one call at a time
// on several threads do not see each other's calls.
thread_local const RastraHooks* installedHooks = nullptr;

}  // namespace

const RastraHooks* CurrentThreadHooks() { return installedHooks; }

}  // namespace rastra

extern "C" const RastraHooks* RA_SetThreadHooks(const RastraHooks* hooks) {
    const RastraHooks* previous = rastra::installedHooks;
    rastra::installedHooks = hooks;
    return previous;
}
