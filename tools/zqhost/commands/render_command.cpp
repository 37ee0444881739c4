/*
 * Turns the arguments of the render command into options and passes them to RenderFrames, whose
 * result is the exit code.
 */
#include <cstdio>
#include <span>

#include "tools/zqhost/commands/cli.h"
#include "tools/zqhost/commands/commands.h"

#if ZQHOST_HAVE_IMAGE_IO
#include "tools/zqhost/commands/render_frames.h"
#endif

namespace zqhost {

int RunRender(int argc, char** argv) {
    const auto parsed = ParseRenderArguments(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    // Answered before the build is considered, so help and argument errors work without image I/O
    // too.
    if (!parsed.options) return AnswerWithoutOptions("render", parsed.help, parsed.error, kRenderUsage);
#if ZQHOST_HAVE_IMAGE_IO
    return RenderFrames(*parsed.options);
#else
    std::fputs("zqhost render: not available in this build: it has no image I/O (use the Linux build of zqhost)\n",
               stderr);
    return kExitNotAvailable;
#endif
}

}  // namespace zqhost
