// Outputs written as one unit: nothing is written under a final name until all of a batch is
// complete. Frames go to temporary files beside their final names, renamed onto them together at
// the end and removed on failure.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// Files written as one unit: each Reserve gives a temporary file beside its final name; Commit
// renames them all onto their final names; whatever is not committed is removed when the batch
// ends, so a failed run leaves every final name as it found it and no temporary behind.
class OutputBatch {
public:
    OutputBatch();
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

    // Creates an empty temporary file (exclusively, with the permissions a new file of the user
    // gets) in the folder of `finalName` and returns its name. Thread-safe. Throws FileError.
    std::string Reserve(const std::string& finalName);
    // Renames every temporary onto its final name, in the order reserved. When one cannot be
    // renamed, every earlier file already replaced is put back, and any new one removed where
    // there was none, before FileError is thrown. The earlier files replaced are let go at the end,
    // on up to `threads` threads.
    void Commit(std::size_t threads = 1);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> files_;  // temporary, final
    unsigned permissions_;
};

// The folder `fileName` lies in: "." for a bare name.
std::string FolderOf(const std::string& fileName);

// The error of an output that cannot be written: "cannot write 'NAME': WHY".
FileError CannotWrite(const std::string& finalName, const std::string& why);

}  // namespace zqhost
