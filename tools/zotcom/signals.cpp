/*
 * Turns the stop signals into ordinary function calls on a dedicated thread. Blocked signals stay
 * pending instead of ending the process, and a signalfd makes them readable, so the callback is
 * free of signal-handler limits. An eventfd is polled beside it so that Stop can end a wait that
 * has no timeout.
 */
#include "tools/zotcom/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace zotcom {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool SignalWatcher::Start(std::function<void(int)> on_signal) {
    sigset_t set = StopSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd_ < 0 || wake_fd_ < 0) return false;
    // Set before the thread starts, since the thread reads it without a lock.
    on_signal_ = std::move(on_signal);
    thread_ = std::thread([this] {
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
            signalfd_siginfo info;
            // The descriptor is non-blocking, so this empties the queue and ends when read fails
            // with EAGAIN.
            while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                on_signal_(static_cast<int>(info.ssi_signo));
            }
        }
    });
    return true;
}

void SignalWatcher::Stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t w = write(wake_fd_, &one, sizeof one);
        (void)w;  // written once; an eventfd does not fill up
        // Join before closing, or the thread could poll a closed or reused descriptor. Stop must
        // therefore not run inside on_signal_.
        thread_.join();
    }
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    signal_fd_ = wake_fd_ = -1;
}

}  // namespace zotcom
