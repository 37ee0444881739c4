// An output that is one of the run's inputs would be destroyed by the run that reads it: the same
// file under the same name, another name, a link or a hard link, or one frame of a sequence whose
// names meet the plate's or the matte's. Such a command line is refused before anything is read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/zqhost/image_files/image_io.h"

namespace zqhost {

// Throws UsageError naming the first output of `frames` (under `output`, or `preview` when given)
// that is a file of `plate` or `matte`.
void CheckOutputsAreNotInputs(const FrameSource& plate, const FrameSource& matte,
                              const std::vector<std::int64_t>& frames, const FramePattern& output,
                              const std::optional<FramePattern>& preview);

}  // namespace zqhost
