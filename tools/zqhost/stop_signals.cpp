#include "tools/zqhost/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

namespace zqhost {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How long the watcher waits for a signal before it looks whether it is to end.
constexpr long kWatchNanoseconds = 50'000'000;

bool Ignored(int signal) {
    struct sigaction action {};
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

StopSignals::StopSignals() {
    sigemptyset(&watched_);
    for (const int signal : kStopSignals) {
        if (!Ignored(signal)) sigaddset(&watched_, signal);
    }
    pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
    watcher_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
    closing_.store(true);
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void StopSignals::Watch() {
    const timespec interval{0, kWatchNanoseconds};
    while (!closing_.load()) {
        const int signal = sigtimedwait(&watched_, nullptr, &interval);
        if (signal < 0) continue;  // the interval passed (EAGAIN) or a handler ran (EINTR)
        int none = 0;
        if (!received_.compare_exchange_strong(none, signal)) EndBy(signal);
    }
}

void StopSignals::EndBy(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // Not reached: the default action of every stop signal ends the process.
    _exit(128 + signal);
}

}  // namespace zqhost
