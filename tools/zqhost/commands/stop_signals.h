// The signals that ask a command to stop (SIGINT, SIGTERM, SIGHUP), turned from the end of the
// process into a request that the work can see, so that it stops between frames and cleans up:
// a render stopped this way leaves no temporary behind and every earlier output as it was.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

namespace zqhost {

class StopSignals {
public:
    // Blocks the signals in this thread, and so in every thread it starts from now on, and waits
    // for them on a thread of its own. Construct before any other thread is started. A signal that
    // the process ignores (as `nohup` or a shell's background job sets up) stays ignored. Should
    // the system give no descriptors or thread to wait with, nothing is blocked and the signals
    // end the process as they would without this object.
    StopSignals();
    // Wakes the watcher, which ends at once, and unblocks the signals again; one that arrived and
    // was not taken as a request is then delivered.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first of the signals that arrived, or 0. A second one ends the process at once, as the
    // signal would have without this object.
    int received() const { return received_.load(); }

    // Ends the process by `signal`, as if it had arrived without this object: the parent sees
    // the process killed by that signal. Call once the object is gone.
    [[noreturn]] static void EndBy(int signal);

private:
    void Watch();

    sigset_t watched_{};
    sigset_t previousMask_{};
    int signalFd_ = -1;  // reads the watched signals while they are blocked
    int wakeFd_ = -1;    // an event counter the destructor raises to end the watcher
    std::atomic<int> received_{0};
    std::thread watcher_;
};

}  // namespace zqhost
