#include "tools/zqhost/commands/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zqhost {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool Ignored(int signal) {
    struct sigaction action {};
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

void CloseIfOpen(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace

StopSignals::StopSignals() {
    sigemptyset(&watched_);
    for (const int signal : kStopSignals) {
        if (!Ignored(signal)) sigaddset(&watched_, signal);
    }
    pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
    signalFd_ = signalfd(-1, &watched_, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (signalFd_ >= 0 && wakeFd_ >= 0) {
        try {
            watcher_ = std::thread([this] { Watch(); });
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the signals act as they would without this object.
        }
    }
    CloseIfOpen(signalFd_);
    CloseIfOpen(wakeFd_);
    signalFd_ = wakeFd_ = -1;
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

StopSignals::~StopSignals() {
    if (!watcher_.joinable()) return;
    const std::uint64_t wake = 1;
    while (write(wakeFd_, &wake, sizeof wake) < 0 && errno == EINTR) {
    }
    watcher_.join();
    close(signalFd_);
    close(wakeFd_);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

// Sleeps until a watched signal arrives or the destructor raises the wake counter. A signal read
// here is taken off the process's pending ones; the first is kept as the request to stop.
void StopSignals::Watch() {
    pollfd waits[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[1].revents != 0) return;
        signalfd_siginfo info{};
        if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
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
