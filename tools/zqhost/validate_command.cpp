/*
 * Prints a notice to stderr and returns 1, ignoring its arguments.
 */
#include <cstdio>

#include "tools/zqhost/commands.h"

namespace zqhost {

int RunValidate(int, char**) {
    std::fputs("zqhost: 'validate' is not available yet\n", stderr);
    return 1;
}

}  // namespace zqhost
