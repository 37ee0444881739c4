/*
 * Answers the demo command with one line on stderr and exit code 1, whatever the arguments.
 */
#include <cstdio>

#include "tools/zqhost/commands.h"

namespace zqhost {

int RunDemo(int, char**) {
    std::fputs("zqhost: 'demo' is not available yet\n", stderr);
    return 1;
}

}  // namespace zqhost
