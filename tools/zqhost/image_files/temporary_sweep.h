// The hidden files a run of zqhost keeps beside its outputs, and the sweep of those a run ended at
// once (a second Ctrl-C, SIGKILL, a power cut) left behind.
//
// In every folder it writes into, a run makes a lock file of its own, ".zqhost-run-PID-RANDOM.lock",
// and holds an flock on it for as long as it lives. Its temporaries there are named after it,
// ".zqhost-run-PID-RANDOM.N.NAME", and so are the second names of earlier outputs kept during a
// commit, ".zqhost-run-PID-RANDOM.N-earlier.NAME" (NAME the output's own name, cut to fit). A later
// run removes a run's files only when that run's lock file is there and its lock is free, and then
// the lock file itself; no other name is ever removed, whatever it looks like.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zqhost {

// A run's lock file in one folder, created and locked by the constructor and removed by the
// destructor unless files named after it are left. It never throws: `error()` tells why there is
// none.
class RunLock {
public:
    // Creates a new lock file in `folder` and takes its lock; `permissions` are those of a new file.
    RunLock(const std::string& folder, unsigned permissions);
    ~RunLock();
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&&) = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // "PID-RANDOM", what the run's file names in this folder start with after ".zqhost-run-"; empty
    // when no lock file could be made.
    const std::string& run() const { return run_; }
    // Why no lock file could be made (an errno text), or empty.
    const std::string& error() const { return error_; }

private:
    std::string run_;
    std::string folder_;
    std::string path_;
    std::string error_;
    int fd_ = -1;
};

// The name (without folder) of the temporary number `number` of `run` for the output named
// `finalName` (a file name, without folder), or, when `earlier`, the second name under which the
// earlier file of that output is kept during a commit. Both are no longer than a file name may be.
std::string RunFileName(const std::string& run, std::size_t number, std::string_view finalName, bool earlier);

// Removes from `folder` the temporaries of every run but `ownRun` whose lock file is there and
// free, the second names of earlier outputs that the outputs' own names still hold, and then those
// runs' lock files. An earlier output held by no other name is kept (and so is its run's lock
// file), and `note` told of it. Files that an older zqhost may have left (".STEM.zqhost-XXXXXX.EXT",
// ".STEM.zqhost-XXXXXX.earlier.EXT") are never removed, only named through `note`.
void SweepAbandoned(const std::string& folder, const std::string& ownRun,
                    const std::function<void(const std::string&)>& note);

}  // namespace zqhost
