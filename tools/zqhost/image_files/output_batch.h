// Outputs written as one unit: nothing is written under a final name until all of a batch is
// complete. Frames go to temporary files beside their final names, renamed onto them together at
// the end and removed on failure.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// Files written as one unit: each Reserve gives a temporary file beside its final name; Commit
// renames them all onto their final names; whatever is not committed is removed when the batch
// ends, so a failed run leaves every final name as it found it and no temporary behind.
//
// Each temporary, and each earlier file's second name during a commit, is held under an flock
// while the batch lives, so that the first Reserve into a folder can sweep what a run ended by
// SIGKILL left there: zqhost's own hidden names whose lock nobody holds.
class OutputBatch {
public:
    // Tells of what a sweep found and kept (an earlier output no other name holds).
    using Notes = std::function<void(const std::string&)>;
    explicit OutputBatch(Notes notes = {});
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

    // Creates an empty temporary file (exclusively) in the folder of `finalName` and returns its
    // name. When `finalName` is a symbolic link, the temporary lies beside the file it points at,
    // and replaces that file. The new file gets the permissions of the file it replaces, or else
    // those a new file of the user gets. Thread-safe. Throws FileError.
    std::string Reserve(const std::string& finalName);
    // Checks that every temporary holds something and makes it and its folder durable (fsync);
    // then renames every temporary onto its final name, in the order reserved. When one cannot be
    // renamed, every earlier file already replaced is put back, and any new one removed where
    // there was none, before FileError is thrown. The earlier files replaced are let go at the end,
    // on up to `threads` threads.
    void Commit(std::size_t threads = 1);

    struct Reserved {
        std::string temporary;
        std::string final;  // the file replaced: the output's name with its links resolved
        std::string asked;  // the output's name as given, for messages
        unsigned mode = 0;
        int lock = -1;  // an open descriptor holding the temporary's flock, or -1
    };

private:
    void SweepOnce(const std::string& folder);

    std::mutex mutex_;
    std::vector<Reserved> files_;
    std::vector<std::string> sweptFolders_;
    unsigned permissions_;
    Notes notes_;
};

// The folder `fileName` lies in: "." for a bare name.
std::string FolderOf(const std::string& fileName);

// The error of an output that cannot be written: "cannot write 'NAME': WHY".
FileError CannotWrite(const std::string& finalName, const std::string& why);

}  // namespace zqhost
