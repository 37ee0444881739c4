// The subcommands of zqhost. Each takes the arguments after its own name and returns the
// process exit code.
#pragma once

namespace zqhost {

int RunRender(int argc, char** argv);
int RunValidate(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunDemo(int argc, char** argv);

}  // namespace zqhost
