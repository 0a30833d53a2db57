// Ctrl-C and SIGTERM for commands that run until told to stop.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace zotcom {

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP) in the calling thread. main calls it
// first, so every thread inherits the mask (the trace reader's, the driver's); commands that
// do not watch for the signals unblock them in the main thread, where they then end the
// process as usual.
void BlockStopSignals();
void UnblockStopSignals();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (so in every thread started after,
// the driver's included) and reads them from a signalfd on a thread of its own, which calls
// `on_signal` with the signal number: from a normal thread, so it may take locks and call
// ZOTMTMQWakeDispatch. Start before any other thread.
class SignalWatcher {
public:
    bool Start(std::function<void(int)> on_signal);
    // Ends the watcher thread; the signals stay blocked, so a late one is simply ignored.
    void Stop();
    ~SignalWatcher() { Stop(); }

private:
    int signal_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::function<void(int)> on_signal_;
};

}  // namespace zotcom
