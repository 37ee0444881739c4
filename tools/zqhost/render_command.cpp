/*
 * Reports on stderr that rendering is unavailable and returns 1, ignoring its arguments.
 */
#include <cstdio>

#include "tools/zqhost/commands.h"

namespace zqhost {

int RunRender(int, char**) {
    std::fputs("zqhost: 'render' is not available yet\n", stderr);
    return 1;
}

}  // namespace zqhost
