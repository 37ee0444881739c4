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
#include "tools/zqhost/image_files/temporary_sweep.h"

namespace zqhost {

// Files written as one unit: each Reserve gives a temporary file beside its final name; Commit
// renames them all onto their final names; whatever is not committed is removed when the batch
// ends, so a failed run leaves every final name as it found it and no temporary behind.
//
// The first Reserve into a folder makes the batch's lock file there, held for the batch's life
// (one descriptor per folder), and then sweeps what runs ended by SIGKILL left there
// (temporary_sweep.h). The batch's temporaries, and the second names of earlier files during a
// commit, are named after that lock file, which the destructor removes after them (and keeps
// while anything named after it is left, for a later sweep).
class OutputBatch {
public:
    // Tells of what a sweep found and kept: an earlier output no other name holds, and files an
    // older zqhost may have left.
    using Notes = std::function<void(const std::string&)>;
    explicit OutputBatch(Notes notes = {});
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

    // Creates an empty temporary file (exclusively) in the folder of `finalName` and returns its
    // name, which ends in the final name (and so in its extension). When `finalName` is a symbolic
    // link, the temporary lies beside the file it points at, and replaces that file. The new file
    // gets the permissions of the file it replaces, or else those a new file of the user gets.
    // Thread-safe. Throws FileError.
    std::string Reserve(const std::string& finalName);
    // Checks that every temporary holds something and makes it and its folder durable (fsync);
    // then renames every temporary onto its final name, in the order reserved. When one cannot be
    // renamed, every earlier file already replaced is put back, and any new one removed where
    // there was none, before FileError is thrown. The earlier files replaced are let go at the end,
    // on up to `threads` threads.
    void Commit(std::size_t threads = 1);

    struct Reserved {
        std::string temporary;
        std::string earlier;  // where the file replaced is kept during the commit, beside the temporary
        std::string final;    // the file replaced: the output's name with its links resolved
        std::string asked;    // the output's name as given, for messages
        unsigned mode = 0;
    };

private:
    // The batch's lock file in one folder.
    struct HeldFolder {
        std::string key;  // the folder, its links resolved
        RunLock lock;
    };

    // The run's name in `folder`: its lock file made and the folder swept on the first call.
    std::string RunIn(const std::string& folder, const std::string& finalName);

    std::mutex mutex_;
    std::vector<Reserved> files_;
    std::vector<HeldFolder> folders_;
    std::size_t reserved_ = 0;  // temporaries reserved so far, which number them
    unsigned permissions_;
    Notes notes_;
};

// The folder `fileName` lies in: "." for a bare name.
std::string FolderOf(const std::string& fileName);

// The error of an output that cannot be written: "cannot write 'NAME': WHY".
FileError CannotWrite(const std::string& finalName, const std::string& why);

}  // namespace zqhost
