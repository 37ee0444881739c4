// zqhost: a command-line host for Ostrel effect modules. It loads a module with the system loader
// and drives it through EffectMain exactly as the host application does.
#include <cstdio>
#include <cstring>

#include "tools/zqhost/commands/commands.h"
#include "tools/zqhost/commands/exit_codes.h"

namespace {

constexpr char kUsage[] =
    "usage: zqhost <command> [options]\n"
    "\n"
    "Drives an Ostrel effect module (.zqx) the way the host application does.\n"
    "\n"
    "commands:\n"
    "  render    key an image, an image sequence or a movie by a matte\n"
    "  validate  run the conformance battery on a module\n"
    "  info      show what a module declares: exports, property list, version resource\n"
    "  demo      key built-in frames and write the results as PNG files\n"
    "\n"
    "Run 'zqhost <command> --help' for a command's options.\n";

}  // namespace

// Picks the command by exact match of the first argument and returns that command's result as the
// exit code.
int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when an argument exists.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Asked-for help goes to stdout with kExitOk; a call without arguments gets the same text
        // on stderr with kExitUsage.
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? zqhost::kExitUsage : zqhost::kExitOk;
    }
    const char* command = argv[1];
    // Commands get only what follows their own name: 'zqhost render a b' has argc 4, so RunRender
    // gets 2 and a pointer to 'a'.
    if (std::strcmp(command, "render") == 0) return zqhost::RunRender(argc - 2, argv + 2);
    if (std::strcmp(command, "validate") == 0) return zqhost::RunValidate(argc - 2, argv + 2);
    if (std::strcmp(command, "info") == 0) return zqhost::RunInfo(argc - 2, argv + 2);
    if (std::strcmp(command, "demo") == 0) return zqhost::RunDemo(argc - 2, argv + 2);
    std::fprintf(stderr, "zqhost: unknown command '%s' (see zqhost --help)\n", command);
    return zqhost::kExitUsage;
}
