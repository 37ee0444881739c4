// `zqhost render` with image I/O: opens the plate and the matte, checks before anything is
// rendered that every frame is there and the output can be written, renders the frames on
// --jobs threads, each with records of its own, and writes them as one batch.
#pragma once

#include <stdexcept>
#include <string_view>

#include "tools/zqhost/commands/cli.h"

namespace zqhost {

// The command line asks for something that cannot be done with these inputs.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Renders as `options` say and returns the exit code; failures are reported on stderr in one
// line prefixed with "zqhost render: ".
int RenderFrames(const RenderOptions& options);

// Reports the exception being handled in one line, "zqhost COMMAND: message", and returns its
// exit code. Call only inside a catch block.
int ReportFailure(std::string_view command);

}  // namespace zqhost
