// The hooks installed on the calling thread through RA_SetThreadHooks, for Rastra's own calls.
#pragma once

#include "RastraTesting.h"

namespace rastra {

// The calling thread's hooks, or null when none are installed.
const RastraHooks* CurrentThreadHooks();

}  // namespace rastra
