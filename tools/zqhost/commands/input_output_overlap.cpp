/*
 * Refuses a render whose output or preview would overwrite one of its own inputs. It collects the
 * identity of each plate and matte file that exists, then looks up every name to be written among
 * them, and throws UsageError at the first match. The check reads the file system as it stands, so
 * it has to run before any output is created.
 */
#include "tools/zqhost/commands/input_output_overlap.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>

#include "tools/zqhost/commands/render_frames.h"

namespace zqhost {

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Device and inode identify the file itself, so a relative path, a symbolic link or a hard link to
// an input is recognised under its other name. A name that cannot be looked up gives nothing.
std::optional<FileId> IdOf(const std::string& name) {
    struct stat status {};
    if (stat(name.c_str(), &status) != 0) return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

// Every file the source reads for `frames`, by identity, with the label that names it.
void AddInputs(std::map<FileId, std::string>& inputs, const FrameSource& source, const char* role,
               const std::vector<std::int64_t>& frames) {
    const bool oneFile = source.kind() != FrameSource::Kind::Sequence;
    for (const std::int64_t frame : frames) {
        if (const auto id = IdOf(source.FileName(frame))) {
            // The first label stays: a file used as both plate and matte is reported as the plate.
            inputs.emplace(*id, std::string("the ") + role + " " + Quoted(source.FileName(frame)));
        }
        if (oneFile) return;
    }
}

void CheckNames(const std::map<FileId, std::string>& inputs, const FramePattern& names, const char* what,
                const std::vector<std::int64_t>& frames) {
    for (const std::int64_t frame : frames) {
        const std::string name = names.NameOf(frame);
        const auto id = IdOf(name);
        // A name with no file behind it yet cannot be an input.
        if (!id) continue;
        const auto input = inputs.find(*id);
        if (input != inputs.end()) {
            throw UsageError(std::string(what) + " " + Quoted(name) + " is " + input->second +
                             ": writing it would destroy an input (choose another name)");
        }
        // Without a frame number in the pattern, each frame has the same name, so one look is
        // enough.
        if (!names.IsSequence()) return;
    }
}

}  // namespace

void CheckOutputsAreNotInputs(const FrameSource& plate, const FrameSource& matte,
                              const std::vector<std::int64_t>& frames, const FramePattern& output,
                              const std::optional<FramePattern>& preview) {
    std::map<FileId, std::string> inputs;
    AddInputs(inputs, plate, "plate", frames);
    AddInputs(inputs, matte, "matte", frames);
    CheckNames(inputs, output, "OUTPUT", frames);
    if (preview) CheckNames(inputs, *preview, "the preview", frames);
}

}  // namespace zqhost
